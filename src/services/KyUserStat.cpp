#include "services/KyUserStat.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "data/KyJson.h"
#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "platform/thread.h"
#include "platform/clock.h"
#include "protocol/KyOutcome.h"
#include "services/ServiceWorkers.h"

namespace ky {

namespace {

constexpr const char* kJsonHeader = "Content-Type:application/json;charset=UTF-8";

// Taken while the library loads; read from the system directly, as the platform clock may not be
// initialised yet at that point.
const std::int64_t g_procStartTime =
    std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();

std::string Dec(long long value) { return std::to_string(value); }

}  // namespace

std::int64_t CKyUserStat::ProcStartTime() { return g_procStartTime; }

// Derives the boot time as current time minus uptime: at 1,700,000,000 s with 3,600,999 ms of
// ticks it is 1,699,996,400. The static fixes the first result, so later clock adjustments do not
// make records of one process disagree.
std::int64_t CKyUserStat::SysStartTime() {
    static const std::int64_t sysStart =
        platform::GetSystemTime() - static_cast<std::int64_t>(platform::GetTickCount() / 1000);
    return sysStart;
}

CKyUserStat& CKyUserStat::GetInstance() {
    static std::atomic<CKyUserStat*> instance{nullptr};
    return ServiceInstance(instance);
}

CKyUserStat::CKyUserStat() : m_httpsClient(this) {
    m_httpsClient.SetTimeout(kTimeoutSeconds, kTimeoutSeconds);
}

// The window goes first, while the lists, the lock and the client that its handler uses still
// exist.
CKyUserStat::~CKyUserStat() {
    m_hWnd.Destroy();
}

// A batch carries the parameters in force when it is built, not those at the time its records were
// queued.
void CKyUserStat::SetCommonRequestParams(const CommonRequestParams& params) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_commonParams = params;
}

void CKyUserStat::SendBatchStat(const std::list<StatRecord>& records) {
    KY_TRACE("SendBatchStat");
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lstPending.insert(m_lstPending.end(), records.begin(), records.end());
        dropped = TrimPending();
    }
    if (dropped != 0)
        KY_TRACE("queue full (%d), %d oldest records dropped", static_cast<int>(kMaxPending),
                 static_cast<int>(dropped));
    // The services' thread is woken once the caller's pass is done: the wake-up costs the
    // caller more than the rest of the hand-off, and the records wait for nothing else.
    const platform::HWND hWnd = m_hWnd;
    platform::RunAfterPass([hWnd] { platform::PostMessage(hWnd, WM_SEND_STAT, 0, 0); });
}

void CKyUserStat::SendStatInternal() {
    // This send also takes the records that were waiting for a resend, so a timer still armed
    // would only cause a redundant wake-up.
    platform::KillTimer(m_hWnd, TIMER_RESEND_STAT);
    // The styled text of the batch object (its members in key order, every value a text),
    // written straight out: the same bytes as the document tree through WriteStyledJson.
    static constexpr std::string_view kTop = "   ", kItem = "         ";
    std::string body;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The normal end of a drain: each response posts another wake-up, and the last one arrives
        // here with nothing left.
        if (m_lstPending.empty()) {
            KY_TRACE("no stat to send");
            m_bSending = false;
            return;
        }
        m_bSending = true;
        // Only an estimate that saves reallocations, not a limit: a batch of three records
        // reserves 640 + 3 * 560 = 2320 bytes, and longer text simply makes the string grow.
        body.reserve(640 + 560 * std::min(kMaxBatch, m_lstPending.size()));
        body += '{';
        AppendStyledTextMember(body, kTop, "appName", "PC-" + m_commonParams.appName, true);
        AppendStyledTextMember(body, kTop, "businessType", Dec(m_commonParams.businessType), false);
        AppendStyledTextMember(body, kTop, "clientVersion", m_commonParams.clientVersion, false);
        AppendStyledTextMember(body, kTop, "peerID", m_commonParams.peerID, false);
        AppendStyledTextMember(body, kTop, "platformVersion", Dec(m_commonParams.platformVersion),
                               false);
        AppendStyledTextMember(body, kTop, "protocolVersion", Dec(m_commonParams.protocolVersion),
                               false);
        AppendStyledTextMember(body, kTop, "sdkVersion", Dec(m_commonParams.sdkVersion), false);
        body += ",\n   \"statList\" : [";
        const std::string procStart = Dec(ProcStartTime());
        const std::string sysStart = Dec(SysStartTime());
        // Records beyond kMaxBatch stay pending; the wake-up posted by OnResponse picks them up in
        // the next batch.
        for (std::size_t n = 0; n < kMaxBatch && !m_lstPending.empty(); ++n) {
            StatRecord& record = m_lstPending.front();
            const std::int64_t now = platform::GetSystemTime();
            body += n == 0 ? "\n      {" : ",\n      {";
            AppendStyledTextMember(body, kItem, "domain", record.domain, true);
            AppendStyledTextMember(body, kItem, "errorCode", Dec(record.errorCode), false);
            AppendStyledTextMember(body, kItem, "extParam", record.extParam, false);
            AppendStyledTextMember(body, kItem, "flowID", Dec(record.flowID), false);
            AppendStyledTextMember(body, kItem, "pingTime", Dec(record.pingTime), false);
            AppendStyledTextMember(body, kItem, "procStartTime", procStart, false);
            AppendStyledTextMember(body, kItem, "reqCommand", record.reqCommand, false);
            AppendStyledTextMember(body, kItem, "reqFinal", record.reqFinal ? "1" : "0", false);
            AppendStyledTextMember(body, kItem, "resendNum", Dec(record.resendNum), false);
            AppendStyledTextMember(body, kItem, "respTime", Dec(record.respTime), false);
            AppendStyledTextMember(body, kItem, "retryNum", Dec(record.retryNum), false);
            AppendStyledTextMember(body, kItem, "serverIp", record.serverIp, false);
            AppendStyledTextMember(body, kItem, "statSendTime", Dec(now), false);
            AppendStyledTextMember(body, kItem, "sysStartTime", sysStart, false);
            AppendStyledTextMember(body, kItem, "totalRespTime", Dec(record.totalRespTime), false);
            AppendStyledTextMember(body, kItem, "userID",
                                   Dec(static_cast<long long>(record.userID)), false);
            body += "\n      }";
            // Zero marks a record that was never sent. The stamp is set once and kept across
            // resends, so HandleError measures age from the first attempt, whereas statSendTime is
            // new in every attempt.
            if (record.nFirstSendTimeStamp == 0) {
                record.nFirstSendTimeStamp = now;
                KY_TRACE("nFirstSendTimeStamp: %lld", static_cast<long long>(now));
            }
            // Relinks the list node without copying the record and brings the next one to the
            // front. It must come last in the loop body, after the record has been written out and
            // stamped.
            m_lstSending.splice(m_lstSending.end(), m_lstPending, m_lstPending.begin());
        }
        body += "\n   ]\n}\n";
    }
    m_nRequestId = static_cast<int>(NextCommandId());
    KY_TRACE("strJson: %s", body.c_str());
    const std::string url = GetSettings().statHost.Url(false, kPath);
    // A post that cannot start would leave the batch in flight for ever: it fails like any other.
    if (!m_httpsClient.Post(m_nRequestId, url, kJsonHeader, body)) HandleError();
}

// Any response that arrives here counts as delivery: its text is only traced, cut at the first NUL
// or at nLen. The next batch is requested by message, so it starts from the window's handler and
// not inside the client's callback.
void CKyUserStat::OnResponse(const char* pData, int nLen) {
    std::string text = pData && nLen > 0 ? std::string(pData, strnlen(pData, nLen)) : std::string();
    KY_TRACE("strRecvData: %s", text.c_str());
    m_bSending = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lstSending.clear();
    }
    platform::PostMessage(m_hWnd, WM_SEND_STAT, 0, 0);
}

// An oversized answer is handled as a failed send, so the batch is queued again.
void CKyUserStat::OnBufOverFlow(const char*, int) {
    KY_TRACE("OnBufOverFlow");
    HandleError();
}

void CKyUserStat::OnHttpError(int nHttpStatusCode) {
    KY_TRACE("nHttpStatusCode: %d", nHttpStatusCode);
    HandleError();
}

void CKyUserStat::OnNetError(int nErrorCode) {
    KY_TRACE("nErrorCode: %d", nErrorCode);
    HandleError();
}

void CKyUserStat::HandleError() {
    KY_TRACE("HandleError, set resend timer");
    const std::int64_t now = platform::GetSystemTime();
    KY_TRACE("nCurTime: %lld", static_cast<long long>(now));
    bool waiting;
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (StatRecord& record : m_lstSending) {
            KY_TRACE("nFirstSendTimeStamp: %lld",
                     static_cast<long long>(record.nFirstSendTimeStamp));
            if (now - record.nFirstSendTimeStamp > kRecordLifetime) {
                KY_TRACE("timeout, drop data");
                continue;
            }
            KY_TRACE("not timeout, move data");
            ++record.resendNum;
            m_lstPending.push_front(record);
        }
        m_lstSending.clear();
        m_bSending = false;
        dropped = TrimPending();
        waiting = !m_lstPending.empty();
    }
    if (dropped != 0)
        KY_TRACE("queue full (%d), %d oldest records dropped", static_cast<int>(kMaxPending),
                 static_cast<int>(dropped));
    // The message loop's own lock is never taken while ours is held.
    if (waiting) platform::SetTimer(m_hWnd, TIMER_RESEND_STAT, kResendDelayMs);
}

std::size_t CKyUserStat::TrimPending() {
    // The front holds the oldest: what failed before, then what arrived first.
    std::size_t dropped = 0;
    for (; m_lstPending.size() > kMaxPending; ++dropped) m_lstPending.pop_front();
    return dropped;
}

// Killing the timer makes it fire once per failure. Posting the message instead of sending
// directly keeps the m_bSending check in OnWindowMessage in force.
void CKyUserStat::OnTimer() {
    KY_TRACE("OnTimer resend stat");
    platform::KillTimer(m_hWnd, TIMER_RESEND_STAT);
    platform::PostMessage(m_hWnd, WM_SEND_STAT, 0, 0);
}

bool CKyUserStat::OnWindowMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM) {
    if (msg == WM_SEND_STAT) {
        // A wake-up during a running request can be dropped without losing records: OnResponse
        // posts a new one, and HandleError arms the timer if anything is pending.
        if (!m_bSending) SendStatInternal();
        return true;
    }
    if (msg == platform::WM_TIMER) {
        if (wParam == TIMER_RESEND_STAT) OnTimer();
        return true;
    }
    return false;
}

// Leaves out the batch in flight, which sits in m_lstSending.
std::size_t CKyUserStat::PendingCountForTesting() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lstPending.size();
}

}  // namespace ky
