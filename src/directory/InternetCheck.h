// CInternetCheck: whether the machine is offline, so a transport failure can be reported as
// "offline" at once instead of being retried.
//
// A worker asks the two connectivity queries once at start and again whenever the system tells
// of a change to links, addresses or routes (Env::WatchConnectivity), so a change is seen within
// milliseconds and an idle process does not wake; without such notices it polls every 50 ms.
// A second worker sleeps on the named stop event: when any holder of its name signals it, both
// end and the state keeps its last value. Both also end at once when the library unloads.
//
// One per process (GetInstance), owned by the services' thread, whose hidden window writes the
// "Online" / "Offline" trace line at the 500 ms state tick that follows a change. Start and the
// state may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/message_loop.h"
#include "platform/owned_window.h"
#include "platform/thread.h"

namespace ky {

class CServiceWorkers;

class CInternetCheck {
public:
    static constexpr std::uintptr_t TIMER_CHECK_STATE = 3028;
    static constexpr platform::UINT WM_NET_STATE_CHANGED = platform::WM_USER + 3028;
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
    // (the stop event could not be made, or a worker could not start). Any thread.
    int Start();

    // 0 not polled yet, 1 online, 2 offline. Any thread, no lock.
    int GetNetState() const { return m_state->m_nNetState.load(std::memory_order_relaxed); }
    bool IsOffline() const { return GetNetState() == kStateOffline; }

    // Tests: puts a state in place of the worker's reading.
    void SetNetStateForTesting(int state);
    // Tests: waits up to `ms` for the workers to end; true when they did.
    bool WaitForWorkerForTesting(std::uint32_t ms);
    // Tests: how often the worker asked the two queries.
    int QueryCountForTesting() const { return m_state->queries.load(std::memory_order_relaxed); }
    // Tests: the workers' tracker, which lives exactly as long as one of them still runs or the
    // watcher exists.
    std::weak_ptr<CServiceWorkers> WorkersForTesting() const { return m_workers; }

private:
    // Shared with the workers, so they never touch a destroyed watcher.
    struct State {
        std::mutex lock;  // serialises writers of m_nNetState
        std::atomic<int> m_nNetState{kStateUnknown};
        std::atomic<int> queries{0};
        // Ends the named event's waiter when the query worker ends.
        platform::WaitCanceller cancelEventWait;
    };

    static void CheckThread(const std::shared_ptr<State>& state,
                            const std::shared_ptr<CServiceWorkers>& workers, platform::HWND hwnd);
    static void StopEventThread(const std::shared_ptr<State>& state,
                                const std::shared_ptr<platform::NamedEvent>& stopEvent,
                                const std::shared_ptr<CServiceWorkers>& workers);
    static void Query(State& state, platform::HWND hwnd);
    void CheckState();
    bool OnWindowMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam);

    std::string m_strStopEventName;
    std::shared_ptr<State> m_state;
    int m_nReportedState = kStateOnline;  // owner thread only
    bool m_bTickArmed = false;            // owner thread only
    std::mutex m_startLock;               // guards the two below
    std::shared_ptr<platform::NamedEvent> m_hStopEvent;
    bool m_bThreadStarted = false;
    std::shared_ptr<CServiceWorkers> m_workers;
    platform::OwnedWindow m_hWnd{this, &CInternetCheck::OnWindowMessage};
};

}  // namespace ky
