// CKyUserStat: the statistics reporter. Every request of the component hands it one StatRecord
// per attempt; it posts them in batches of at most 20 to the statistics service, one batch in
// flight, requeues a failed batch for a retry five minutes later and drops records whose first
// post lies more than an hour back. At most kMaxPending records wait: beyond that the oldest
// are dropped (with a trace line), so a statistics host that stays away costs bounded memory.
//
// One per process (GetInstance), owned by the services' thread: its hidden window and its HTTPS
// client live there, so account objects on any thread share it. SendBatchStat and
// SetCommonRequestParams may be called from any thread; everything else runs on the owner thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "account/KyUserRecords.h"
#include "net/KyHttpsClient.h"
#include "platform/message_loop.h"
#include "platform/owned_window.h"

namespace ky {

// One attempt of one request, as the statistics service receives it.
struct StatRecord {
    std::string reqCommand;
    int errorCode = 0;
    int respTime = 0;       // ms from posting this attempt to its outcome
    int totalRespTime = 0;  // ms from the start of the whole request to this outcome
    int retryNum = 0;       // 1 for the first attempt
    std::string domain;
    std::string serverIp;   // empty when the name was resolved normally
    std::string extParam;
    std::int64_t flowID = 0;
    bool reqFinal = true;
    std::int64_t nFirstSendTimeStamp = 0;  // set by the reporter; not sent
    std::uint64_t userID = 0;
    int resendNum = 1;      // number of the batch post that carries the record
    int pingTime = 0;
};

class CKyUserStat final : public CKyHttpsClientEvent {
public:
    static constexpr platform::UINT WM_SEND_STAT = 3031;
    static constexpr std::uintptr_t TIMER_RESEND_STAT = 3027;
    static constexpr std::uint32_t kResendDelayMs = 300000;
    static constexpr std::size_t kMaxBatch = 20;
    static constexpr std::size_t kMaxPending = 1000;
    static constexpr std::int64_t kRecordLifetime = 3600;  // seconds after the first post
    static constexpr int kTimeoutSeconds = 10;
    static constexpr const char* kPath = "/loginstat";

    // The process-wide reporter, created on first use.
    static CKyUserStat& GetInstance();

    // Binds the reporter to the calling thread. Tests may construct their own.
    CKyUserStat();
    ~CKyUserStat();
    CKyUserStat(const CKyUserStat&) = delete;
    CKyUserStat& operator=(const CKyUserStat&) = delete;

    // Queues copies of `records` (the caller's list is left as it is) and asks for a send.
    // Any thread.
    void SendBatchStat(const std::list<StatRecord>& records);

    // The engine's parameters, written into every batch from the next one on. Any thread.
    void SetCommonRequestParams(const CommonRequestParams& params);

    // The outcome of the batch in flight. Owner thread.
    void OnResponse(const char* pData, int nLen) override;
    void OnBufOverFlow(const char* pData, int nLen) override;
    void OnHttpError(int nHttpStatusCode) override;
    void OnNetError(int nErrorCode) override;

    // Seconds since 1970 when the library was loaded, and when the machine started.
    static std::int64_t ProcStartTime();
    static std::int64_t SysStartTime();

    // Tests.
    bool IsSendingForTesting() const { return m_bSending; }
    std::size_t PendingCountForTesting();
    platform::HWND WindowForTesting() const { return m_hWnd; }

private:
    void SendStatInternal();
    void HandleError();
    // Drops the oldest waiting records beyond kMaxPending; how many. REQUIRES: m_lock held.
    std::size_t TrimPending();
    void OnTimer();
    bool OnWindowMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam);

    CKyHttpsClient m_httpsClient;
    int m_nRequestId = 0;
    std::atomic<bool> m_bSending{false};  // written on the owner thread only
    std::mutex m_lock;  // guards m_commonParams, m_lstPending and m_lstSending
    CommonRequestParams m_commonParams;
    std::list<StatRecord> m_lstPending;
    std::list<StatRecord> m_lstSending;
    platform::OwnedWindow m_hWnd{this, &CKyUserStat::OnWindowMessage};
};

}  // namespace ky
