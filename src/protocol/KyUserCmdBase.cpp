/*
 * Posts one JSON command to the login servers in list order until one attempt is not reported as
 * failed or no server is left. Each failure callback records the attempt and then either resends
 * to the next server or tells the protocol object. The records are handed over together, if needed
 * after a worker thread has pinged the servers that failed. m_bNeedCheckServer decides who posts
 * the command's removal: the reporting path when it is clear, the hand-off of the records when it
 * is set. Statistics must go out before the report, because the report may destroy the command.
 */
#include "protocol/KyUserCmdBase.h"

#include <arpa/inet.h>

#include <cstring>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "directory/HostIPManager.h"
#include "directory/InternetCheck.h"
#include "directory/KyUserPortalManager.h"
#include "module/KyTrace.h"
#include "net/AsynHttps.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/message_loop.h"
#include "protocol/KyOutcome.h"
#include "protocol/KyUserProtocol.h"
#include "services/ServiceWorkers.h"
#include "services/TimeChecker.h"

namespace ky {

namespace {

// Only a count, with no other data published through it, so relaxed ordering is enough.
std::atomic<std::size_t> g_liveCommands{0};

constexpr const char* kJsonHeader = "Content-Type:application/json;charset=UTF-8";
constexpr int kNetStateOffline = 2;
constexpr int kCurlPeerFailedVerification = 60;
constexpr int kCurlCACertBad = 77;
constexpr int kConnectTimeoutPinned = 25;
constexpr int kConnectTimeoutResolved = 10;
constexpr std::uint32_t kPingTimeoutMs = 1000;
// Equal to the echo's time limit, so a server that did not reply is recorded like the slowest
// possible one; 0 is kept for "no echo was made".
constexpr int kPingNoReply = 1000;

// The server checks' threads, known to the library's unload, which waits for them (bounded)
// before the services they use go away. Never destroyed: a check may outlive every command.
CServiceWorkers& CheckWorkers() {
    // The heap-held pointer is never released, so the reference returned here stays valid inside
    // the worker closures that capture it.
    static std::shared_ptr<CServiceWorkers>* workers =
        new std::shared_ptr<CServiceWorkers>(CServiceWorkers::Create("ky-server-check"));
    return **workers;
}

}  // namespace

// Shared by a command and its server-check thread; the thread owns nothing else.
struct CKyUserCmdBase::CheckState {
    // Guards both flags. The worker sets `done`, the command's destructor sets `abandon`.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abandon = false;  // the command is going away: skip the remaining echoes
};

CKyUserCmdBase::CKyUserCmdBase(int nCmdID, CKyUserProtocol* pProtocol,
                               const CommonRequestParams& params)
    : m_pProtocol(pProtocol), m_nCmdID(nCmdID), m_httpsClient(this), m_commonParams(params) {
    // Start of totalRespTime, which therefore spans all attempts; respTime is measured from
    // m_dwSendTick instead.
    m_dwCreateTick = platform::GetTickCount();
    g_liveCommands.fetch_add(1, std::memory_order_relaxed);
}

std::size_t CKyUserCmdBase::LiveCountForTesting() {
    return g_liveCommands.load(std::memory_order_relaxed);
}

// Needed before SendCmd, which builds the address from m_strUrlPath. The name comes without a
// slash ("abc" gives "/abc") and must not be null.
void CKyUserCmdBase::SetCommand(const char* szCommand) {
    m_strUrlPath = std::string("/") + szCommand;
    m_stat.reqCommand = szCommand;
    m_stat.flowID = platform::GetSystemTime();
}

// Clears the shared alive flag for a ReportAndRemove that may still be on the stack, then blocks
// until a running server check has finished. The wait releases the mutex, so the worker can see
// `abandon` and skip the echoes it has not begun; one already under way is waited for.
CKyUserCmdBase::~CKyUserCmdBase() {
    g_liveCommands.fetch_sub(1, std::memory_order_relaxed);
    *m_pAlive = false;
    if (m_check) {
        std::unique_lock<std::mutex> lock(m_check->mutex);
        m_check->abandon = true;
        m_check->cv.wait(lock, [this] { return m_check->done; });
    }
}

// Numbers are stored as JSON text, not as JSON numbers: a sequence number of 7 becomes "7".
void CKyUserCmdBase::AddEnvelope(const CommonRequestParams& params, int nSequenceNo,
                                 std::int64_t llFlowID, CTextObject& body) {
    body.Set("sequenceNo", std::to_string(nSequenceNo));
    body.Set("protocolVersion", std::to_string(params.protocolVersion));
    body.Set("platformVersion", std::to_string(params.platformVersion));
    body.Set("isCompressed", std::to_string(params.isCompressed));
    body.Set("businessType", std::to_string(params.businessType));
    body.Set("clientVersion", params.clientVersion);
    body.Set("appName", "PC-" + params.appName);
    body.Set("sdkVersion", std::to_string(params.sdkVersion));
    body.Set("peerID", params.peerID);
    body.Set("devicesign", params.devicesign);
    body.Set("flowID", std::to_string(llFlowID));
}

std::string CKyUserCmdBase::MaskedForTrace(const Json::Value& body,
                                           const char* const* secretNames) {
    Json::Value copy = body;
    // The list ends with a null pointer, and a null list masks nothing. Only top-level members are
    // covered, and isMember comes first because indexing a missing member would add it.
    for (const char* const* name = secretNames; name && *name; ++name)
        if (copy.isMember(*name)) copy[*name] = "***";
    return WriteStyledJson(copy);
}

std::string CKyUserCmdBase::MaskedAnswer(const std::string& text,
                                         const char* const* secretNames) {
    Json::Value root;
    // Text that cannot be masked is replaced by its size, so no part of it reaches the trace.
    if (!ParseJsonAnswer(text, root) || !root.isObject())
        return "(" + std::to_string(text.size()) + " bytes, not a JSON object)";
    return MaskedForTrace(root, secretNames);
}

std::string CKyUserCmdBase::AnswerForTrace(const std::string& text) {
    static const char* const kAnswerSecrets[] = {"loginKey", "secureKey", "sessionID", nullptr};
    return MaskedAnswer(text, kAnswerSecrets);
}

void CKyUserCmdBase::ReadErrorRecord(CJsonReader& reader, ErrorRecord& record) {
    record.errorCode = reader.Int("errorCode");
    record.errorDesc = reader.String("errorDesc");
    record.errorDescUrl = reader.String("errorDescUrl");
    record.errorIsRetry = reader.Int("errorIsRetry");
}

bool CKyUserCmdBase::SendCmd() {
    // The body is built once and reused for each resend, so all servers get the same text.
    if (m_strJson.empty()) MakeCmdJsonData();
    m_httpsClient.m_nId = m_nCmdID;
    if (!GetCurLoginServerInfo()) return false;
    KY_TRACE("m_strCurServerHost: %s m_strCurServerPort: %s m_strCurServerIP: %s",
             m_strCurServerHost.c_str(),
             m_strCurServerPort.empty() ? "443" : m_strCurServerPort.c_str(),
             m_strCurServerIP.c_str());
    // A port other than the scheme's default is part of the address, as in the pin.
    const std::string url = MakeServerUrl(m_strCurServerHost, m_strCurServerPort, m_strUrlPath);
    // Taken after the server was chosen and just before the post, so respTime covers this attempt
    // alone.
    m_dwSendTick = platform::GetTickCount();
    return m_httpsClient.Post(m_nCmdID, url, kJsonHeader, m_strJson);
}

// Moves m_nCurServerIndex forward to the first server with a usable address and prepares the HTTP
// client for it. With 3 servers, index 1 and server 1 unusable, it settles on index 2; if that is
// unusable too, the index becomes 3 and the result is false. An empty list gives false at once.
bool CKyUserCmdBase::GetCurLoginServerInfo() {
    KY_TRACE("m_nCurServerIndex: %d", m_nCurServerIndex);
    CKyUserPortalManager& portal = CKyUserPortalManager::GetInstance();
    for (;;) {
        if (m_nCurServerIndex < 0 || m_nCurServerIndex >= portal.GetLoginServerInfoNum()) {
            KY_TRACE("No more Server");
            return false;
        }
        const ServerInfo info = portal.GetLoginServerInfo(m_nCurServerIndex);
        std::string ip;
        if (!CHostIPManager::GetInstance().AddressFor(info.strHost, info.strIP, ip)) {
            ++m_nCurServerIndex;  // checked and unusable: skipped, no try counted
            continue;
        }
        m_strCurServerIP = ip;
        m_strCurServerHost = info.strHost;
        m_strCurServerPort = info.strPort;
        const int timeout = info.strIP.empty() ? kConnectTimeoutResolved : kConnectTimeoutPinned;
        // A client that is still busy keeps the timeouts it already has.
        if (!m_httpsClient.IsBusy()) m_httpsClient.SetTimeout(timeout, timeout);
        if (!ip.empty()) m_httpsClient.AddResolve(info.strHost, info.strPort, ip);
        return true;
    }
}

bool CKyUserCmdBase::IsLoginServerAvailable() {
    // Asks about the server after the current one: with 3 servers, index 1 gives true and index 2
    // gives false. It does not check that the next one has a usable address, so a resend can still
    // find nothing to send to.
    return m_nCurServerIndex + 1 < CKyUserPortalManager::GetInstance().GetLoginServerInfoNum();
}

void CKyUserCmdBase::OnBufOverFlow(const char* pData, int nLen) {
    KY_TRACE("m_nTryNum %d", m_nTryNum);
    HandleDataError();
}

// m_bNeedCheckServer is left as it was, so a network error on an earlier server still leads to a
// check when this failure ends the command.
void CKyUserCmdBase::OnHttpError(int nHttpStatusCode) {
    KY_TRACE("m_nTryNum %d, nHttpStatusCode: %d", m_nTryNum, nHttpStatusCode);
    if (IsLoginServerAvailable()) {
        KY_TRACE("reSend");
        Resend(FailKind::Http, nHttpStatusCode, nHttpStatusCode);
        return;
    }
    KY_TRACE("OnHttpError");
    SendStat(nHttpStatusCode, true);
    FinishFailure(FailKind::Http, nHttpStatusCode, nHttpStatusCode);
}

void CKyUserCmdBase::OnNetError(int nErrorCode) {
    KY_TRACE("m_nTryNum %d, nErrorCode: %d", m_nTryNum, nErrorCode);
    int code = 0;
    // These three causes lie on this machine, so another server would not help: the command ends
    // without a resend or server check. A certificate error (60) with a correct clock is not one
    // of them; it becomes 1160 and moves on to the next server.
    if (CInternetCheck::GetInstance().GetNetState() == kNetStateOffline) {
        KY_TRACE("Offline");
        code = kOutcomeOffline;
    } else if (nErrorCode == kCurlPeerFailedVerification &&
               !CTimeChecker::GetInstance().IsLocalTimeCorrect()) {
        code = kOutcomeClockWrong;
    } else if (nErrorCode == kCurlCACertBad && !IsCACertFileExist()) {
        code = kOutcomeNoCABundle;
    }
    if (code != 0) {
        m_bNeedCheckServer = false;
        SendStat(code, true);
        FinishFailure(FailKind::Net, code, nErrorCode);
        return;
    }
    m_bNeedCheckServer = true;
    // The offset code is for the statistics only; the protocol object receives the plain transport
    // code, for example 7 where the record says 1107.
    code = kOutcomeTransportBase + nErrorCode;
    if (IsLoginServerAvailable()) {
        KY_TRACE("reSend");
        Resend(FailKind::Net, code, nErrorCode);
        return;
    }
    KY_TRACE("OnNetError");
    SendStat(code, true);
    FinishFailure(FailKind::Net, code, nErrorCode);
}

void CKyUserCmdBase::HandleDataError() {
    KY_TRACE("m_nTryNum %d", m_nTryNum);
    if (IsLoginServerAvailable()) {
        KY_TRACE("reSend");
        Resend(FailKind::Data, kOutcomeBadAnswer, kOutcomeBadAnswer);
        return;
    }
    KY_TRACE("OnDataError");
    SendStat(kOutcomeBadAnswer, true);
    FinishFailure(FailKind::Data, kOutcomeBadAnswer, kOutcomeBadAnswer);
}

void CKyUserCmdBase::Resend(FailKind kind, int nStatCode, int nNotifyCode) {
    // Must come before the index and try count move, since the record takes its server and retry
    // number from them.
    SendStat(nStatCode, false);
    ++m_nCurServerIndex;
    ++m_nTryNum;
    if (SendCmd()) return;
    // Nothing was sent: the attempt just recorded is the last one of the command.
    KY_TRACE("resend failed, finish with %d", nStatCode);
    // The record was stored as not final because a resend was expected, so it is corrected before
    // the hand-off.
    if (!m_lstStat.empty()) m_lstStat.back().reqFinal = true;
    ReleaseStat();
    FinishFailure(kind, nStatCode, nNotifyCode);
}

void CKyUserCmdBase::FinishFailure(FailKind kind, int nStatCode, int nNotifyCode) {
    ReportAndRemove([kind, nNotifyCode](CKyUserProtocol& protocol, int id) {
        // Data errors share the network notification, so the protocol object sees them as code
        // 1200.
        if (kind == FailKind::Http)
            protocol.NotifyCmdHttpError(id, nNotifyCode);
        else
            protocol.NotifyCmdNetError(id, nNotifyCode);
    });
}

void CKyUserCmdBase::ReportAndRemove(const std::function<void(CKyUserProtocol&, int)>& report) {
    // The report may delete this command. The local copy keeps the flag readable afterwards, and
    // no member may be touched once it reads false.
    const std::shared_ptr<bool> alive = m_pAlive;
    if (m_pProtocol) report(*m_pProtocol, m_nCmdID);
    if (!*alive) return;  // the engine went away with the account object
    if (!m_bNeedCheckServer) PostRemove();
}

void CKyUserCmdBase::PostRemove() {
    // Posted rather than carried out here, so the command is not removed in the middle of its own
    // callback.
    if (m_pProtocol) platform::PostMessage(m_pProtocol->GetWindow(), WM_REMOVE_CMD, 0, m_nCmdID);
}

std::string CKyUserCmdBase::AnswerText(const char* pData, int nLen) {
    if (!pData || nLen <= 0) return std::string();
    // Stops at the first NUL or after nLen bytes, so the buffer need not be terminated.
    return std::string(pData, strnlen(pData, static_cast<std::size_t>(nLen)));
}

void CKyUserCmdBase::SendStat(int nErrorCode, bool bFinal) {
    const std::uint32_t now = platform::GetTickCount();
    m_stat.errorCode = nErrorCode;
    // Unsigned subtraction stays right when the 32-bit tick wraps: 5 minus 0xFFFFFFFB gives 10.
    m_stat.respTime = static_cast<int>(now - m_dwSendTick);
    m_stat.totalRespTime = static_cast<int>(now - m_dwCreateTick);
    m_stat.retryNum = m_nTryNum + 1;
    m_stat.domain = m_strCurServerHost;
    m_stat.serverIp = m_strCurServerIP;
    m_stat.reqFinal = bFinal;
    // For a cause on this machine the earlier attempts say nothing about the servers, so only this
    // last record is kept.
    if (nErrorCode == kOutcomeOffline || nErrorCode == kOutcomeClockWrong ||
        nErrorCode == kOutcomeNoCABundle)
        m_lstStat.clear();
    m_lstStat.push_back(m_stat);
    if (bFinal) ReleaseStat();
}

// The hand-off of the final records is the last step of SendStat, and traces as such.
void CKyUserCmdBase::ReleaseStat() {
    static constexpr const char* kSendStat = "CKyUserCmdBase::SendStat";
    if (!m_bNeedCheckServer) {
        KY_TRACE_AS(kSendStat, "no need to check server");
        CKyUserStat::GetInstance().SendBatchStat(m_lstStat);
        return;
    }
    KY_TRACE_AS(kSendStat, "need to check server, create thread");
    auto state = std::make_shared<CheckState>();
    const platform::HWND engineWindow = m_pProtocol ? m_pProtocol->GetWindow() : 0;
    const int id = m_nCmdID;
    // The worker gets copies of the records, window and id and never touches the command itself.
    // It can therefore write ping times without a lock on the command.
    std::list<StatRecord> records = m_lstStat;
    CServiceWorkers& workers = CheckWorkers();
    const bool started = workers.Start([state, engineWindow, id, records, &workers]() mutable {
        // Marks the check done however the work ends: the command's destructor waits for it.
        struct Done {
            // Declared first in the worker, so its destructor runs after the records are sent and
            // the removal is posted.
            CheckState& state;
            ~Done() {
                std::lock_guard<std::mutex> lock(state.mutex);
                state.done = true;
                state.cv.notify_all();
            }
        } done{*state};
        for (StatRecord& record : records) {
            // Only transport failures with a known address are pinged, that is codes 1101 to 1199:
            // 1107 is, while 404, 1100 and 1200 are not.
            if (record.errorCode <= kOutcomeTransportBase || record.errorCode >= kOutcomeBadAnswer ||
                record.serverIp.empty())
                continue;
            if (workers.StopRequested()) break;
            {
                // The lock is not held during the echo, so the destructor can set `abandon`
                // meanwhile.
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->abandon) break;
            }
            try {
                record.pingTime = PingServer(record.serverIp, workers.StopFd());
            } catch (...) {
                record.pingTime = kPingNoReply;  // a failed echo is no reply; the records still go
            }
        }
        // Also reached when the loop was broken off; records not yet pinged go out as they are.
        CKyUserStat::GetInstance().SendBatchStat(records);
        if (engineWindow) platform::PostMessage(engineWindow, WM_REMOVE_CMD, 0, id);
    });
    // m_check is set only when a worker runs. Otherwise nobody would set `done`, and the
    // destructor would wait forever.
    if (started) {
        m_check = std::move(state);
        return;
    }
    KY_TRACE_AS(kSendStat, "create thread failed, send stat, remove cmd");
    CKyUserStat::GetInstance().SendBatchStat(m_lstStat);
    // ReportAndRemove leaves the removal to the check, so it has to be posted here when no thread
    // started.
    PostRemove();
}

// Returns the round-trip time, kPingNoReply when an echo failed, or 0 when none was made. Text
// that is not a dotted IPv4 address, such as "::1", also gives 0.
int CKyUserCmdBase::PingServer(const std::string& strIp, int stopFd) {
    in_addr addr{};
    if (inet_pton(AF_INET, strIp.c_str(), &addr) != 1) return 0;
    const int rtt = platform::CurrentEnv()->IcmpEchoUntil(strIp, kPingTimeoutMs, stopFd);
    if (rtt >= 0) return rtt;
    return rtt == platform::kIcmpNoEcho ? 0 : kPingNoReply;
}

}  // namespace ky
