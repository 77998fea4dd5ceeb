/*
 * Builds the JSON request that logs a user in with a session that already exists; the answer is
 * handled by CKyUserCmdLoginBase.
 */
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
    CTextObject body;
    AddEnvelope(m_commonParams, m_nCmdID, m_stat.flowID, body);
    // Goes out as signed decimal text: an ID of 1234 becomes "1234", and one of 2^63 or more
    // becomes negative.
    body.Set("userID", std::to_string(static_cast<std::int64_t>(m_ullUserID)));
    body.Set("sessionID", m_strSessionID);
    body.Set("sessionType", std::to_string(m_nSessionType));
    body.Set("sessionFromBusinesstype", std::to_string(m_nSessionFromBusinessType));
    m_strJson = body.Styled();
    KY_TRACE("m_strJson: %s", body.Styled(kSecrets).c_str());
}

}  // namespace ky
