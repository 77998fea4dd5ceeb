#include "channel/KyMessageChannelManager.h"

#include <utility>

#include "account/KyUserRecords.h"
#include "data/KyDataManager.h"
#include "directory/HostIPManager.h"
#include "module/KyTrace.h"
#include "platform/clock.h"
#include "protocol/KyOutcome.h"
#include "protocol/KyUserProtocol.h"

namespace ky {

namespace {

constexpr char kHeader[] = "Content-Type:application/json;charset=UTF-8";
// Past this age the 32-bit tick count no longer measures the time since an answer.
constexpr std::uint32_t kMaxTimeStampAgeMs = 24u * 24 * 3600 * 1000;

ChannelMessage OwnMessage(const char* type, std::int32_t nSequence, std::string strData) {
    ChannelMessage msg;
    msg.strType = type;
    msg.nSequence = nSequence;
    msg.llCreateTime = platform::GetSystemTime();
    msg.strData = std::move(strData);
    return msg;
}

}  // namespace

CKyMessageChannelManager::CKyMessageChannelManager(CKyUserProtocol* pProtocol)
    : m_pProtocol(pProtocol), m_httpsClient(this), m_vecServerHost(GetSettings().channelHosts) {}

// Methods that raise events hold their own copy of this pointer, so the flag can still be read
// once the object is gone.
CKyMessageChannelManager::~CKyMessageChannelManager() { *m_pAlive = false; }

CKyUserProtocolEvent* CKyMessageChannelManager::Sink() const {
    return m_pProtocol ? m_pProtocol->GetEvent() : nullptr;
}

void CKyMessageChannelManager::Start(const ChannelLoginInfo& info, std::uint64_t ullUserID,
                                     const std::string& strSecureKey, int nVersion) {
    KY_TRACE("ullUserID: %lld, nVersion: %d", static_cast<long long>(ullUserID), nVersion);
    m_loginInfo = info;
    m_ullUserID = ullUserID;
    m_strSecureKey = strSecureKey;
    m_nVersion = nVersion;
    m_nErrorNum = 0;
    m_nCurServerNum = 0;
    m_strBase64Message.clear();
    if (!m_bHostsForTesting) m_vecServerHost = GetSettings().channelHosts;
    // A user without a stored sequence starts from 0, not from the previous user's.
    int nLastSequence = 0;
    if (CKyDataManager::GetInstance().GetLastSequence(ullUserID, nLastSequence) != 0)
        nLastSequence = 0;
    m_nLastSequence = nLastSequence;
    if (!m_httpsClient.IsBusy()) m_httpsClient.SetTimeout(kTimeoutSeconds, kTimeoutSeconds);
    m_bStarted = true;
    ++m_nSession;
    if (m_httpsClient.IsBusy()) m_bStaleTransfer = true;
}

void CKyMessageChannelManager::Stop() {
    KY_TRACE("ullUserID: %lld", static_cast<long long>(m_ullUserID));
    m_loginInfo = ChannelLoginInfo();
    m_ullUserID = 0;
    m_strSecureKey.clear();
    m_nVersion = 0;
    m_bStarted = false;
    ++m_nSession;
    if (m_httpsClient.IsBusy()) m_bStaleTransfer = true;
}

bool CKyMessageChannelManager::Ping() {
    m_nSequence += 2;
    m_lstMessage.push_front(OwnMessage("ping", m_nSequence, std::string()));
    TrimQueue();
    return Post();
}

bool CKyMessageChannelManager::AddMessage(ChannelMessage& msg, bool bUrgent) {
    msg.nSequence = ++m_nSequence;
    KY_TRACE("strType: %s, nSequence: %d, bUrgent: %d", msg.strType.c_str(), msg.nSequence,
             bUrgent ? 1 : 0);
    msg.bPriority = bUrgent;
    if (bUrgent) {
        m_lstMessage.push_front(msg);
        TrimQueue();
        return Post();
    }
    m_lstMessage.push_back(msg);
    TrimQueue();
    if (m_lstMessage.size() < kMaxBatch) return true;
    return Post();
}

void CKyMessageChannelManager::TrimQueue() {
    while (m_lstMessage.size() > kMaxQueue) {
        // Sequence numbers grow as messages are queued: the lowest is the oldest.
        auto victim = m_lstMessage.begin();
        for (auto it = m_lstMessage.begin(); it != m_lstMessage.end(); ++it)
            if (it->bPriority < victim->bPriority ||
                (it->bPriority == victim->bPriority && it->nSequence < victim->nSequence))
                victim = it;
        KY_TRACE("queue full (%d), message %d (%s) dropped", static_cast<int>(kMaxQueue),
                 victim->nSequence, victim->strType.c_str());
        m_lstMessage.erase(victim);
    }
}

bool CKyMessageChannelManager::QueueHoldsAck() const {
    for (const ChannelMessage& m : m_lstMessage)
        if (m.bPriority && m.strType == "ack") return true;
    return false;
}

std::uint64_t CKyMessageChannelManager::GetServerTimeStamp() const {
    KY_TRACE("m_ullTimeStamp: %lld", static_cast<long long>(m_ullTimeStamp));
    if (m_ullTimeStamp == 0) return 0;
    // Advanced by the monotonic tick count, which no change of the local clock moves; the
    // system time only tells when the tick count can no longer measure the age.
    const std::uint32_t dwAge = platform::GetTickCount() - m_dwTimeStampTick;
    const std::int64_t llLocalAge = platform::GetSystemTime() - m_llTimeStampLocal;
    if (dwAge >= kMaxTimeStampAgeMs || llLocalAge >= std::int64_t{kMaxTimeStampAgeMs / 1000}) {
        KY_TRACE("server time too old to advance");
        return 0;
    }
    const std::uint64_t ullNow = m_ullTimeStamp + dwAge / 1000;
    if (ullNow < m_ullTimeStamp) return m_ullTimeStamp;  // a time stamp at the top of the range
    KY_TRACE("advanced by %u ms: %lld", dwAge, static_cast<long long>(ullNow));
    return ullNow;
}

bool CKyMessageChannelManager::PostBeforeEnd() {
    if (!m_httpsClient.IsBusy() && m_bStarted && !m_lstMessage.empty()) {
        KY_TRACE("%d messages queued: a post before the session ends",
                 static_cast<int>(m_lstMessage.size()));
        Post();
    }
    return m_httpsClient.IsBusy();
}

bool CKyMessageChannelManager::Post() {
    if (m_lstMessage.empty()) return false;
    if (!m_bStarted) {
        // Queued messages go out with the next session's first post.
        KY_TRACE("channel stopped, %d messages wait", static_cast<int>(m_lstMessage.size()));
        return false;
    }
    if (m_httpsClient.IsBusy()) {
        // The running transfer keeps its body for the next host; the queue waits for it.
        KY_TRACE("client busy, %d messages wait", static_cast<int>(m_lstMessage.size()));
        m_bPostWaiting = true;
        return false;
    }
    std::list<ChannelMessage> taken;
    auto end = m_lstMessage.begin();
    // With 13 messages queued, end stops after the tenth; splice moves those nodes without
    // copying, and 3 stay behind for a later post.
    for (std::size_t i = 0; i < kMaxBatch && end != m_lstMessage.end(); ++i) ++end;
    taken.splice(taken.begin(), m_lstMessage, m_lstMessage.begin(), end);
    m_dwBuildTick = platform::GetTickCount();
    std::string strBody;
    if (!MakeBase64Message(taken, strBody)) return false;  // cannot ever be encrypted: dropped
    m_strBase64Message = std::move(strBody);
    m_nCurServerNum = 0;
    // After a successful start the taken messages end with this call and exist only in the
    // encrypted body, so a later failure cannot requeue them.
    if (SendBase64Message()) return true;
    m_lstMessage.splice(m_lstMessage.begin(), taken);
    m_strBase64Message.clear();
    return false;
}

bool CKyMessageChannelManager::MakeBase64Message(const std::list<ChannelMessage>& taken,
                                                 std::string& strBody) {
    // The last sequence and the session values are fixed in the body here; a resend to another
    // host reuses the text unchanged.
    const std::string strJson = BuildChannelRequestJson(m_loginInfo, m_nLastSequence, taken);
    if (!EncryptChannelText(ChannelKeyFromText(m_strSecureKey), strJson, strBody)) {
        KY_TRACE("encrypt fail");
        return false;
    }
    KY_TRACE("wstrBase64Message: %s", strBody.c_str());
    return true;
}

bool CKyMessageChannelManager::SendBase64Message() {
    m_strRequestParam = ChannelRequestParam(m_ullUserID, m_nVersion);
    if (m_strBase64Message.empty()) return false;
    // With no hosts configured even index 0 is out of range, so the send fails and Post puts its
    // batch back.
    if (m_nCurServerNum < 0 || static_cast<std::size_t>(m_nCurServerNum) >= m_vecServerHost.size())
        return false;
    const Endpoint& host = m_vecServerHost[static_cast<std::size_t>(m_nCurServerNum)];
    m_strCurServerHost = host.host;
    const std::string strPostUrl = host.Url(false, "/" + m_strRequestParam);
    // Cleared first so that a lookup that writes nothing cannot leave the previous host's address
    // in the statistics.
    m_strCurServerIP.clear();
    CHostIPManager::GetInstance().GetHostIP(m_strCurServerHost, m_strCurServerIP);
    m_dwSendTick = platform::GetTickCount();
    KY_TRACE("wstrRequestParam: %s", m_strRequestParam.c_str());
    KY_TRACE("m_strCurServerHost: %s", m_strCurServerHost.c_str());
    KY_TRACE("wstrPostUrl: %s", strPostUrl.c_str());
    KY_TRACE("wstrCurServerIP: %s", m_strCurServerIP.c_str());
    KY_TRACE("wstrJsonMessage: %s", m_strBase64Message.c_str());
    if (!m_httpsClient.Post(m_httpsClient.m_nId, strPostUrl, kHeader, m_strBase64Message))
        return false;
    m_bStaleTransfer = false;
    return true;
}

bool CKyMessageChannelManager::TransferEnded() {
    if (!m_pProtocol) return true;
    const std::shared_ptr<bool> alive = m_pAlive;
    m_pProtocol->OnChannelTransferEnded();
    return *alive;
}

// Each callback calls this first. One outcome uses up the mark, so the next transfer is judged
// afresh.
bool CKyMessageChannelManager::CurrentSessionAnswer() {
    if (!m_bStaleTransfer) return true;
    m_bStaleTransfer = false;
    // The session that posted it ended (logout, kick-out, a new login): nothing is delivered,
    // nothing re-posted; the service sends undelivered messages again after the stored sequence.
    KY_TRACE("answer of an ended session dropped");
    m_strBase64Message.clear();
    PostWaiting();
    return false;
}

void CKyMessageChannelManager::OnResponse(const char* pData, int nLen) {
    KY_TRACE("nRecvDataSize %d", nLen);
    if (!TransferEnded() || !CurrentSessionAnswer()) return;
    std::string strPlain;
    int nDecodedLen = 0;
    const ChannelDecode decoded =
        DecryptChannelBody(ChannelKeyFromText(m_strSecureKey), pData, nLen, strPlain, &nDecodedLen);
    if (decoded == ChannelDecode::kBase64Error) {
        KY_TRACE("base64 decode fail");
        HandleError(kOutcomeBadAnswer);
        return;
    }
    KY_TRACE("nRecvBufLen %d", nDecodedLen);
    if (decoded == ChannelDecode::kDecryptError) {
        KY_TRACE("aes decrypt fail");
        HandleError(kOutcomeBadAnswer);
        return;
    }
    ChannelAnswer answer;
    if (!ParseChannelAnswer(strPlain, answer)) {
        KY_TRACE("not json error");
        HandleError(kOutcomeBadAnswer);
        return;
    }
    m_nErrorNum = 0;
    m_nCurServerNum = 0;
    m_strBase64Message.clear();
    m_vecAckSequence.clear();
    m_ullTimeStamp = answer.ullTimeStamp;
    m_dwTimeStampTick = platform::GetTickCount();
    m_llTimeStampLocal = platform::GetSystemTime();
    KY_TRACE("nErrorCode: %d", answer.nErrorCode);
    KY_TRACE("m_ullTimeStamp: %lld", static_cast<long long>(m_ullTimeStamp));
    // Measured before the acknowledgements are posted, which restart the send tick.
    if (answer.nErrorCode != 200) ReportStat(answer.nErrorCode);

    const std::uint64_t ullUserID = m_ullUserID;
    const std::uint32_t nSession = m_nSession;
    bool bStore = false;
    std::int32_t nStore = 0;
    bool bAlive = true;
    bool bUserInfoAsked = false;
    for (const ChannelIncoming& msg : answer.messages) {
        // A message that ended the session leaves the rest for the next session.
        if (m_nSession != nSession) break;
        if (msg.nSequence != -1) {
            m_nLastSequence = msg.nSequence;
            bStore = true;
            nStore = msg.nSequence;
        }
        if (msg.bNeedAck) m_vecAckSequence.push_back(msg.nSequence);
        if (msg.strType == "update_info" && std::exchange(bUserInfoAsked, true)) {
            KY_TRACE("update_info already asked for in this answer");
            continue;
        }
        if (!ParseMessage(msg)) {
            bAlive = false;
            break;
        }
    }
    // Once per answer: the stored value is the last one received. The fsync'd write runs
    // behind the answer; the table changes at once.
    if (bStore) CKyDataManager::GetInstance().SaveLastSequenceDeferred(ullUserID, nStore);
    if (!bAlive) return;
    if (!m_vecAckSequence.empty()) SendAck();
    PostWaiting();
    // Acknowledgements beyond one post do not wait for the next poll.
    if (!m_httpsClient.IsBusy() && QueueHoldsAck()) Post();
}

bool CKyMessageChannelManager::ParseMessage(const ChannelIncoming& msg) {
    KY_TRACE("strType: %s", msg.strType.c_str());
    CKyUserProtocolEvent* pSink = Sink();
    if (msg.strType == "ack") return true;
    if ((msg.strType == "kickout" || msg.strType == "session_timeout") &&
        !msg.strSessionID.empty() && msg.strSessionID != m_loginInfo.strSessionID) {
        // Meant for an earlier session (or another client of the user): this one goes on.
        KY_TRACE("%s for another session ignored", msg.strType.c_str());
        return true;
    }
    if (!pSink) return true;
    const std::shared_ptr<bool> alive = m_pAlive;
    if (msg.strType == "kickout")
        pSink->OnKickOut(msg.strSessionID);
    else if (msg.strType == "session_timeout")
        pSink->OnSessionTimeout(msg.strSessionID);
    else if (msg.strType == "update_info")
        pSink->OnUpdateUserInfo(msg.ullUserID);
    else
        pSink->OnChannelMessage(msg.strType, WriteStyledJson(msg.data));
    return *alive;
}

void CKyMessageChannelManager::SendAck() {
    for (const std::int32_t s : m_vecAckSequence) {
        m_lstMessage.push_front(OwnMessage("ack", ++m_nSequence, ChannelAckData(s)));
        m_lstMessage.front().bPriority = true;
    }
    m_vecAckSequence.clear();
    TrimQueue();
    if (!m_lstMessage.empty()) Post();
}

void CKyMessageChannelManager::PostWaiting() {
    if (!m_bPostWaiting || m_httpsClient.IsBusy()) return;
    // Cleared before Post, which sets it again when a busy client refuses.
    m_bPostWaiting = false;
    if (!m_lstMessage.empty()) Post();
}

void CKyMessageChannelManager::HandleError(int nErrorCode) {
    KY_TRACE("nErrorCode: %d", nErrorCode);
    // With three hosts the index runs 0, 1, 2; the third failure makes it 3, which ends the cycle.
    // The error code does not affect the choice.
    ++m_nCurServerNum;
    KY_TRACE("m_nCurServerNum: %d", m_nCurServerNum);
    if (static_cast<std::size_t>(m_nCurServerNum) < m_vecServerHost.size()) {
        KY_TRACE("resend message to another server");
        if (SendBase64Message()) return;
        // Not even the next host could be tried: the body is dropped like a failed cycle.
    }
    ++m_nErrorNum;
    m_nCurServerNum = 0;
    m_strBase64Message.clear();
    KY_TRACE("m_nErrorNum: %d", m_nErrorNum);
    // Testing for equality raises the event once per run of failures: a fourth cycle counts 4 and
    // stays silent. A good answer or Start resets the count.
    if (m_nErrorNum == kFallLineCycles) {
        KY_TRACE("fall line");
        if (CKyUserProtocolEvent* pSink = Sink()) {
            const std::shared_ptr<bool> alive = m_pAlive;
            pSink->OnChannelFallLine();
            if (!*alive) return;
        }
    }
    PostWaiting();
}

void CKyMessageChannelManager::OnBufOverFlow(const char*, int) {
    KY_TRACE("OnBufOverFlow");
    if (!TransferEnded() || !CurrentSessionAnswer()) return;
    HandleError(kOutcomeBadAnswer);
}

void CKyMessageChannelManager::OnHttpError(int nHttpStatusCode) {
    KY_TRACE("OnHttpError %d", nHttpStatusCode);
    if (!TransferEnded() || !CurrentSessionAnswer()) return;
    HandleError(nHttpStatusCode);
}

void CKyMessageChannelManager::OnNetError(int nErrorCode) {
    KY_TRACE("OnNetError %d", nErrorCode);
    if (!TransferEnded() || !CurrentSessionAnswer()) return;
    HandleError(kOutcomeTransportBase + nErrorCode);
}

void CKyMessageChannelManager::ReportStat(int nErrorCode) {
    const std::uint32_t now = platform::GetTickCount();
    StatRecord record;
    record.reqCommand = "ping";
    record.errorCode = nErrorCode;
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32. This span covers the last host only; the next one covers everything since the batch was
    // taken, failed hosts included.
    record.respTime = static_cast<int>(now - m_dwSendTick);
    record.totalRespTime = static_cast<int>(now - m_dwBuildTick);
    record.retryNum = m_nCurServerNum + 1;
    record.domain = m_strCurServerHost;
    record.serverIp = m_strCurServerIP;
    record.flowID = platform::GetSystemTime();
    record.reqFinal = true;
    record.userID = m_ullUserID;
    if (nErrorCode == kOutcomeOffline) m_lstStat.clear();
    m_lstStat.push_back(record);
    CKyUserStat::GetInstance().SendBatchStat(m_lstStat);
    m_lstStat.clear();
}

}  // namespace ky
