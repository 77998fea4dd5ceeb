#include "protocol/KyUserCmdKeyLogin.h"

#include "module/KyTrace.h"

namespace ky {

CKyUserCmdKeyLogin::CKyUserCmdKeyLogin(int nCmdID, CKyUserProtocol* pProtocol,
                                       const CommonRequestParams& params)
    : CKyUserCmdLoginBase(nCmdID, pProtocol, params) {
    SetCommand("loginkey");
}

void CKyUserCmdKeyLogin::MakeCmdJsonData() {
    static const char* const kSecrets[] = {"loginKey", nullptr};
    Json::Value body(Json::objectValue);
    AddEnvelope(m_commonParams, m_nCmdID, m_stat.flowID, body);
    // The service takes the numeric user ID under userName.
    body["userName"] = std::to_string(static_cast<std::int64_t>(m_ullUserID));
    body["loginKey"] = m_strLoginKey;
    m_strJson = WriteStyledJson(body);
    KY_TRACE("m_strJson: %s", MaskedForTrace(body, kSecrets).c_str());
}

}  // namespace ky
