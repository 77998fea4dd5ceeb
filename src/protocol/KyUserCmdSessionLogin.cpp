#include "protocol/KyUserCmdSessionLogin.h"

#include "module/KyTrace.h"

namespace ky {

CKyUserCmdSessionLogin::CKyUserCmdSessionLogin(int nCmdID, CKyUserProtocol* pProtocol,
                                               const CommonRequestParams& params)
    : CKyUserCmdLoginBase(nCmdID, pProtocol, params) {
    SetCommand("sessionlogin");
}

void CKyUserCmdSessionLogin::MakeCmdJsonData() {
    static const char* const kSecrets[] = {"sessionID", nullptr};
    Json::Value body(Json::objectValue);
    AddEnvelope(m_commonParams, m_nCmdID, m_stat.flowID, body);
    body["userID"] = std::to_string(static_cast<std::int64_t>(m_ullUserID));
    body["sessionID"] = m_strSessionID;
    body["sessionType"] = std::to_string(m_nSessionType);
    body["sessionFromBusinesstype"] = std::to_string(m_nSessionFromBusinessType);
    m_strJson = WriteStyledJson(body);
    KY_TRACE("m_strJson: %s", MaskedForTrace(body, kSecrets).c_str());
}

}  // namespace ky
