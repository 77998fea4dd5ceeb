// CInternetCheck: whether the machine is offline, polled every 50 ms on a worker thread, so a
// transport failure can be reported as "offline" at once instead of being retried.
//
// One per process (GetInstance), owned by the services' thread, whose hidden window receives the
// 500 ms state-trace timer; Start and the state may be used from any thread. The worker stops
// when the named stop event is signalled (by any holder of its name) or when the library unloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/message_loop.h"
#include "platform/owned_window.h"
#include "services/ServiceWorkers.h"

namespace ky {

namespace platform {
class NamedEvent;
}

class CInternetCheck {
public:
    static constexpr std::uintptr_t TIMER_CHECK_STATE = 3028;
    static constexpr std::uint32_t kTraceStatePeriodMs = 500;
    static constexpr std::uint32_t kPollPeriodMs = 50;
    static constexpr const char* kStopEventName = "KyAccount_InternetCheck_Stop";

    enum { kStateUnknown = 0, kStateOnline = 1, kStateOffline = 2 };

    // The process-wide watcher, created on first use.
    static CInternetCheck& GetInstance();

    // Binds the watcher to the calling thread (its owner). Tests pass their own event name.
    explicit CInternetCheck(std::string stopEventName = kStopEventName);
    ~CInternetCheck();
    CInternetCheck(const CInternetCheck&) = delete;
    CInternetCheck& operator=(const CInternetCheck&) = delete;

    // 0 when started; -1 when already started; otherwise the system error that stopped it
    // (the stop event could not be made, or the worker could not start). Any thread.
    int Start();

    // 0 not polled yet, 1 online, 2 offline. Any thread, no lock.
    int GetNetState() const { return m_state->m_nNetState.load(std::memory_order_relaxed); }
    bool IsOffline() const { return GetNetState() == kStateOffline; }

    // Tests: puts a state in place of the worker's reading.
    void SetNetStateForTesting(int state);
    // Tests: waits up to `ms` for the worker to end; true when it did.
    bool WaitForWorkerForTesting(std::uint32_t ms);

private:
    // Shared with the worker, so it never touches a destroyed watcher.
    struct State {
        std::mutex lock;  // serialises writers of m_nNetState
        std::atomic<int> m_nNetState{kStateUnknown};
    };

    static void CheckThread(const std::shared_ptr<State>& state,
                            const std::shared_ptr<platform::NamedEvent>& stopEvent,
                            const std::shared_ptr<CServiceWorkers>& workers);
    void CheckState();
    bool OnWindowMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam);

    std::string m_strStopEventName;
    std::shared_ptr<State> m_state;
    int m_nReportedState = kStateOnline;  // owner thread only
    std::mutex m_startLock;               // guards the two below
    std::shared_ptr<platform::NamedEvent> m_hStopEvent;
    bool m_bThreadStarted = false;
    std::shared_ptr<CServiceWorkers> m_workers;
    COwnerTasks m_owner;
    platform::OwnedWindow m_hWnd{this, &CInternetCheck::OnWindowMessage};
};

}  // namespace ky
