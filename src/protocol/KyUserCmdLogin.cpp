#include "protocol/KyUserCmdLogin.h"

#include "module/KyTrace.h"
#include "platform/clock.h"

namespace ky {

CKyUserCmdLogin::CKyUserCmdLogin(int nCmdID, CKyUserProtocol* pProtocol,
                                 const CommonRequestParams& params)
    : CKyUserCmdLoginBase(nCmdID, pProtocol, params) {
    SetCommand("login");
}

void CKyUserCmdLogin::MakeCmdJsonData() {
    // The verification key stands for the picture session: as secret as the password.
    static const char* const kSecrets[] = {"passWord", "verifyKey", nullptr};
    Json::Value body(Json::objectValue);
    body["timeStamp"] = std::to_string(static_cast<std::int32_t>(platform::GetTickCount()));
    AddEnvelope(m_commonParams, m_nCmdID, m_stat.flowID, body);
    body["userName"] = m_strUserName;
    body["passWord"] = m_strPassword;
    body["verifyCode"] = m_strVerifyCode;
    body["verifyKey"] = m_strVerifyKey;
    body["isMd5Pwd"] = m_bMd5Pwd ? "1" : "0";
    m_strJson = WriteStyledJson(body);
    KY_TRACE("m_strJson: %s", MaskedForTrace(body, kSecrets).c_str());
}

}  // namespace ky
