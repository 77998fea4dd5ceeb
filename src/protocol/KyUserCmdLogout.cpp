#include "protocol/KyUserCmdLogout.h"

#include "directory/KyUserPortalManager.h"
#include "module/KyTrace.h"
#include "protocol/KyOutcome.h"
#include "protocol/KyUserProtocol.h"

namespace ky {

CKyUserCmdLogout::CKyUserCmdLogout(int nCmdID, CKyUserProtocol* pProtocol,
                                   const CommonRequestParams& params)
    : CKyUserCmdBase(nCmdID, pProtocol, params) {
    SetCommand("logout");
}

void CKyUserCmdLogout::MakeCmdJsonData() {
    static const char* const kSecrets[] = {"sessionID", nullptr};
    CTextObject body;
    AddEnvelope(m_commonParams, m_nCmdID, m_stat.flowID, body);
    body.Set("userID", std::to_string(static_cast<std::int64_t>(m_ullUserID)));
    body.Set("sessionID", m_strSessionID);
    m_strJson = body.Styled();
    KY_TRACE("m_strJson: %s", body.Styled(kSecrets).c_str());
}

bool CKyUserCmdLogout::ParseAnswer(const std::string& text, ErrorRecord& record) {
    Json::Value root;
    if (!ParseJsonAnswer(text, root)) return false;
    CJsonReader r(root);
    ReadErrorRecord(r, record);
    // Asked after the record has been read, since a member of an unreadable type shows up only
    // while reading.
    return r.Usable();
}

void CKyUserCmdLogout::OnResponse(const char* pData, int nLen) {
    const std::string text = AnswerText(pData, nLen);
    KY_TRACE("strRecvData: %s", AnswerForTrace(text).c_str());
    ErrorRecord record;
    if (!ParseAnswer(text, record)) {
        HandleDataError();
        return;
    }
    // A refused logout also passes here, with the server's nonzero code.
    SendStat(record.errorCode, true);
    ReportAndRemove([&](CKyUserProtocol& protocol, int id) { protocol.NotifyLogoutResult(id, record); });
}

void CKyUserCmdLogout::FinishFailure(FailKind, int nStatCode, int) {
    KY_TRACE("logout failed: %d", nStatCode);
    ErrorRecord record;
    record.errorCode = nStatCode;
    ReportAndRemove([&](CKyUserProtocol& protocol, int id) { protocol.NotifyLogoutResult(id, record); });
}

bool CKyUserCmdLogout::CanSend() {
    return CKyUserPortalManager::GetInstance().GetLoginServerInfoNum() > 0;
}

void CKyUserCmdLogout::SendOrReport() {
    if (SendCmd()) return;
    constexpr int kCouldNotConnect = 7;
    // Nothing was attempted: no statistics record, as for a logout refused at once.
    KY_TRACE("no login server could be tried");
    FinishFailure(FailKind::Net, kOutcomeTransportBase + kCouldNotConnect, kCouldNotConnect);
}

}  // namespace ky
