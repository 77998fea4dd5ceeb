/*
 * Builds the JSON request that logs a user in with a third-party type, ID, token and signature;
 * the answer is handled by CKyUserCmdLoginBase.
 */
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
    // Only the token and the signature are listed; thirdType and thirdID are treated in the trace
    // like ordinary fields.
    static const char* const kSecrets[] = {"thirdToken", "thirdSig", nullptr};
    CTextObject body;
    body.Set("timeStamp", std::to_string(static_cast<std::int32_t>(platform::GetTickCount())));
    AddEnvelope(m_commonParams, m_nCmdID, m_stat.flowID, body);
    body.Set("thirdType", m_strThirdType);
    body.Set("thirdID", m_strThirdID);
    body.Set("thirdToken", m_strThirdToken);
    body.Set("thirdSig", m_strThirdSig);
    m_strJson = body.Styled();
    KY_TRACE("m_strJson: %s", body.Styled(kSecrets).c_str());
}

}  // namespace ky
