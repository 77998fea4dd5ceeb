#include "services/KyUserStat.h"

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

CKyUserStat::~CKyUserStat() {
    m_hWnd.Destroy();
}

void CKyUserStat::SetCommonRequestParams(const CommonRequestParams& params) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_commonParams = params;
}

void CKyUserStat::SendBatchStat(const std::list<StatRecord>& records) {
    KY_TRACE("SendBatchStat");
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lstPending.insert(m_lstPending.end(), records.begin(), records.end());
    }
    platform::PostMessage(m_hWnd, WM_SEND_STAT, 0, 0);
}

void CKyUserStat::SendStatInternal() {
    platform::KillTimer(m_hWnd, TIMER_RESEND_STAT);
    Json::Value root(Json::objectValue);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_lstPending.empty()) {
            KY_TRACE("no stat to send");
            m_bSending = false;
            return;
        }
        m_bSending = true;
        root["appName"] = "PC-" + m_commonParams.appName;
        root["businessType"] = Dec(m_commonParams.businessType);
        root["clientVersion"] = m_commonParams.clientVersion;
        root["peerID"] = m_commonParams.peerID;
        root["platformVersion"] = Dec(m_commonParams.platformVersion);
        root["protocolVersion"] = Dec(m_commonParams.protocolVersion);
        root["sdkVersion"] = Dec(m_commonParams.sdkVersion);
        Json::Value& list = root["statList"];
        list = Json::Value(Json::arrayValue);
        const std::int64_t procStart = ProcStartTime();
        const std::int64_t sysStart = SysStartTime();
        for (std::size_t n = 0; n < kMaxBatch && !m_lstPending.empty(); ++n) {
            StatRecord& record = m_lstPending.front();
            const std::int64_t now = platform::GetSystemTime();
            Json::Value item(Json::objectValue);
            item["domain"] = record.domain;
            item["errorCode"] = Dec(record.errorCode);
            item["extParam"] = record.extParam;
            item["flowID"] = Dec(record.flowID);
            item["pingTime"] = Dec(record.pingTime);
            item["procStartTime"] = Dec(procStart);
            item["reqCommand"] = record.reqCommand;
            item["reqFinal"] = record.reqFinal ? "1" : "0";
            item["resendNum"] = Dec(record.resendNum);
            item["respTime"] = Dec(record.respTime);
            item["retryNum"] = Dec(record.retryNum);
            item["serverIp"] = record.serverIp;
            item["statSendTime"] = Dec(now);
            item["sysStartTime"] = Dec(sysStart);
            item["totalRespTime"] = Dec(record.totalRespTime);
            item["userID"] = Dec(static_cast<long long>(record.userID));
            list.append(std::move(item));
            if (record.nFirstSendTimeStamp == 0) {
                record.nFirstSendTimeStamp = now;
                KY_TRACE("nFirstSendTimeStamp: %lld", static_cast<long long>(now));
            }
            m_lstSending.splice(m_lstSending.end(), m_lstPending, m_lstPending.begin());
        }
    }
    const std::string body = WriteStyledJson(root);
    m_nRequestId = static_cast<int>(NextCommandId());
    KY_TRACE("strJson: %s", body.c_str());
    const std::string url = GetSettings().statHost.Url(false, kPath);
    // A post that cannot start would leave the batch in flight for ever: it fails like any other.
    if (!m_httpsClient.Post(m_nRequestId, url, kJsonHeader, body)) HandleError();
}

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
        waiting = !m_lstPending.empty();
    }
    // The message loop's own lock is never taken while ours is held.
    if (waiting) platform::SetTimer(m_hWnd, TIMER_RESEND_STAT, kResendDelayMs);
}

void CKyUserStat::OnTimer() {
    KY_TRACE("OnTimer resend stat");
    platform::KillTimer(m_hWnd, TIMER_RESEND_STAT);
    platform::PostMessage(m_hWnd, WM_SEND_STAT, 0, 0);
}

bool CKyUserStat::OnWindowMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM) {
    if (msg == WM_SEND_STAT) {
        if (!m_bSending) SendStatInternal();
        return true;
    }
    if (msg == platform::WM_TIMER) {
        if (wParam == TIMER_RESEND_STAT) OnTimer();
        return true;
    }
    return false;
}

std::size_t CKyUserStat::PendingCountForTesting() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lstPending.size();
}

}  // namespace ky
