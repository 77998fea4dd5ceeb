/*
 * Builds the JSON request for a login by name and password, with the verification code and key
 * sent along even when they are empty; the answer is handled by CKyUserCmdLoginBase.
 */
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
    CTextObject body;
    // The tick count is cut to a signed 32-bit number, so 3000000000 is sent as "-1294967296".
    body.Set("timeStamp", std::to_string(static_cast<std::int32_t>(platform::GetTickCount())));
    AddEnvelope(m_commonParams, m_nCmdID, m_stat.flowID, body);
    body.Set("userName", m_strUserName);
    body.Set("passWord", m_strPassword);
    body.Set("verifyCode", m_strVerifyCode);
    body.Set("verifyKey", m_strVerifyKey);
    body.Set("isMd5Pwd", m_bMd5Pwd ? "1" : "0");
    m_strJson = body.Styled();
    KY_TRACE("m_strJson: %s", body.Styled(kSecrets).c_str());
}

}  // namespace ky
