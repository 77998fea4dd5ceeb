#include "protocol/KyUserCmdTokenLogin.h"

#include "module/KyTrace.h"
#include "platform/clock.h"

namespace ky {

CKyUserCmdTokenLogin::CKyUserCmdTokenLogin(int nCmdID, CKyUserProtocol* pProtocol,
                                           const CommonRequestParams& params)
    : CKyUserCmdLoginBase(nCmdID, pProtocol, params) {
    SetCommand("unionlogin");
}

void CKyUserCmdTokenLogin::MakeCmdJsonData() {
    static const char* const kSecrets[] = {"thirdToken", "thirdSig", nullptr};
    Json::Value body(Json::objectValue);
    body["timeStamp"] = std::to_string(static_cast<std::int32_t>(platform::GetTickCount()));
    AddEnvelope(m_commonParams, m_nCmdID, m_stat.flowID, body);
    body["thirdType"] = m_strThirdType;
    body["thirdID"] = m_strThirdID;
    body["thirdToken"] = m_strThirdToken;
    body["thirdSig"] = m_strThirdSig;
    m_strJson = WriteStyledJson(body);
    KY_TRACE("m_strJson: %s", MaskedForTrace(body, kSecrets).c_str());
}

}  // namespace ky
