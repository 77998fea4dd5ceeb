// CTimeChecker: whether the local clock is roughly right, judged against Daytime (RFC 867)
// servers, so a rejected server certificate can be reported as a clock problem.
//
// One per process (GetInstance), owned by the services' thread, whose hidden window receives the
// hourly timer; Start hands its work there, so account objects on any thread may call it. Each
// check runs on its own short-lived thread and writes the verdict under the checker's lock; users
// read it under the same lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "module/KySettings.h"
#include "platform/message_loop.h"
#include "platform/owned_window.h"
#include "services/ServiceWorkers.h"

namespace ky {

class CTimeChecker {
public:
    static constexpr std::uintptr_t TIMER_CHECK_TIME = 3030;
    static constexpr std::uint32_t kCheckPeriodMs = 3600000;
    static constexpr std::uint16_t kDaytimePort = 13;
    static constexpr std::uint32_t kConnectWaitMs = 5000;
    static constexpr std::uint32_t kReceiveWaitMs = 5000;
    static constexpr int kMaxReplyBytes = 128;
    static constexpr std::int64_t kTolerance = 2592000;  // 30 days, in seconds

    // UTC date and time as a server states it.
    struct NetTime {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    };

    // The process-wide checker, created on first use.
    static CTimeChecker& GetInstance();

    // Binds the checker to the calling thread (its owner). Tests may construct their own.
    CTimeChecker();
    ~CTimeChecker();
    CTimeChecker(const CTimeChecker&) = delete;
    CTimeChecker& operator=(const CTimeChecker&) = delete;

    // Adds the time servers from the settings and, on the first call or when servers were added,
    // runs one check now; the hourly one is armed once. Runs on the owner thread: at once when
    // called there, else handed over (the caller does not wait). Any thread.
    void Start();

    // The verdict, read under the lock: true until a check judged otherwise. Any thread.
    bool IsLocalTimeCorrect();
    // The servers' time minus the local time in seconds, as the last check that got a reply
    // measured it. False (`llOffset` untouched) before any such check. Any thread.
    bool GetMeasuredOffset(std::int64_t& llOffset);

    // Reads a daytime line by the positions of its first two "-" and first two ":". False when
    // a separator is missing or the fields do not form a valid date and time.
    static bool ParseServerTime(const std::string& reply, NetTime& out);
    // True when `net` lies strictly within 30 days of `localTime` (seconds since 1970), or in
    // the same UTC year.
    static bool IsTimeCorrect(const NetTime& net, std::int64_t localTime);
    // Seconds since 1970-01-01 UTC of a valid date and time.
    static std::int64_t ToUnixTime(const NetTime& t);
    static NetTime FromUnixTime(std::int64_t secs);

    // One Daytime query (port 13 unless the endpoint names one): at most 5 s to connect, 5 s
    // for the reply, one receive of at most 128 bytes. `stopFd` (optional) aborts the waits
    // when it turns readable. Blocking.
    static bool GetServerTime(const Endpoint& server, std::string& reply, int stopFd = -1);

    // Tests.
    void SetLocalTimeCorrectForTesting(bool correct);
    // Sets the measured offset; `measured` false forgets it.
    void SetMeasuredOffsetForTesting(bool measured, std::int64_t llOffset = 0);
    bool WaitForChecksForTesting(std::uint32_t ms);
    std::shared_ptr<CServiceWorkers> WorkersForTesting() const { return m_workers; }

private:
    struct State {
        std::mutex lock;
        bool m_bLocalTimeCorrect = true;
        bool bOffsetMeasured = false;
        std::int64_t llOffset = 0;
    };
    using ServerList = std::vector<Endpoint>;

    static void CheckTimeInternal(const std::shared_ptr<State>& state,
                                  const std::shared_ptr<const ServerList>& servers,
                                  const std::shared_ptr<CServiceWorkers>& workers);
    static bool ResolveHostAddress(const std::string& host, std::string& ip, int stopFd = -1);
    void StartOnOwner();
    void StartCheckThread();
    bool OnWindowMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam);

    std::shared_ptr<State> m_state;
    // Replaced, never changed in place: a running check keeps the list it started with.
    std::shared_ptr<const ServerList> m_lstTimeServer;
    std::shared_ptr<CServiceWorkers> m_workers;
    bool m_bStarted = false;  // owner thread only
    COwnerTasks m_owner;
    platform::OwnedWindow m_hWnd{this, &CTimeChecker::OnWindowMessage};
};

}  // namespace ky
