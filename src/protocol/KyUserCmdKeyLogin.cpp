/*
 * Builds the JSON request that logs a user in by numeric ID and login key; the answer is handled
 * by CKyUserCmdLoginBase.
 */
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
    CTextObject body;
    AddEnvelope(m_commonParams, m_nCmdID, m_stat.flowID, body);
    // The service takes the numeric user ID under userName.
    body.Set("userName", std::to_string(static_cast<std::int64_t>(m_ullUserID)));
    body.Set("loginKey", m_strLoginKey);
    m_strJson = body.Styled();
    // The trace gets its own text, styled with kSecrets, because m_strJson carries the login key
    // as it is.
    KY_TRACE("m_strJson: %s", body.Styled(kSecrets).c_str());
}

}  // namespace ky
