#include "directory/InternetCheck.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "module/KyTrace.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "services/ServiceWorkers.h"

namespace ky {

namespace {

// The caller of Start reads 0 as success, so a failure without a system error still says so.
int LastErrorOrFailure() {
    int error = platform::GetLastError();
    return error != 0 ? error : platform::kErrInvalidHandle;
}

}  // namespace

CInternetCheck& CInternetCheck::GetInstance() {
    static std::atomic<CInternetCheck*> instance{nullptr};
    return ServiceInstance(instance);
}

CInternetCheck::CInternetCheck(std::string stopEventName)
    : m_strStopEventName(std::move(stopEventName)),
      m_state(std::make_shared<State>()),
      m_workers(CServiceWorkers::Create("ky-net-watch")) {}

CInternetCheck::~CInternetCheck() {
    m_hWnd.Destroy();
    // Stops the workers without signalling the named event, which sibling processes share.
    m_workers->StopAndWait(kServiceShutdownWaitMs);
}

int CInternetCheck::Start() {
    std::lock_guard<std::mutex> guard(m_startLock);
    if (m_hStopEvent) return -1;
    platform::SetLastError(0);
    std::unique_ptr<platform::NamedEvent> event = platform::NamedEvent::Create(m_strStopEventName, false);
    if (!event) return LastErrorOrFailure();
    m_hStopEvent = std::move(event);

    if (!m_bThreadStarted) {
        auto state = m_state;
        auto stopEvent = m_hStopEvent;
        auto workers = m_workers;
        const platform::HWND hwnd = m_hWnd;
        platform::SetLastError(0);
        if (!m_workers->Start([state, workers, hwnd] { CheckThread(state, workers, hwnd); }))
            return LastErrorOrFailure();
        m_bThreadStarted = true;
        if (!m_workers->Start([state, stopEvent, workers] {
                StopEventThread(state, stopEvent, workers);
            }))
            return LastErrorOrFailure();
    }
    return 0;
}

void CInternetCheck::Query(State& state, platform::HWND hwnd) {
    platform::Env* env = platform::CurrentEnv();
    const bool connected = env->IsInternetConnected();
    const bool alive = env->IsNetworkAlive();
    const int now = connected || alive ? kStateOnline : kStateOffline;
    state.queries.fetch_add(1, std::memory_order_relaxed);
    int before;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        before = state.m_nNetState.exchange(now, std::memory_order_relaxed);
    }
    // The owner thread writes the trace line; it hears only of changes.
    if (before != now && hwnd) platform::PostMessage(hwnd, WM_NET_STATE_CHANGED, 0, 0);
}

void CInternetCheck::CheckThread(const std::shared_ptr<State>& state,
                                 const std::shared_ptr<CServiceWorkers>& workers,
                                 platform::HWND hwnd) {
    // The named event's waiter ends with this worker, whatever ended it.
    struct EndEventWait {
        State& state;
        ~EndEventWait() { state.cancelEventWait.Cancel(); }
    } endEventWait{*state};

    std::unique_ptr<platform::ConnectivityWatch> watch = platform::CurrentEnv()->WatchConnectivity();
    Query(*state, hwnd);
    while (!workers->StopRequested()) {
        pollfd fds[2] = {{workers->StopFd(), POLLIN, 0}, {watch ? watch->Fd() : -1, POLLIN, 0}};
        // Asleep until a change is told or the stop descriptor turns readable; without notices
        // (or without a stop descriptor) the queries are polled.
        const int timeout = watch && fds[0].fd >= 0 ? -1 : static_cast<int>(kPollPeriodMs);
        const int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (fds[0].revents != 0 || workers->StopRequested()) return;
        if (ready > 0 && fds[1].revents != 0) {
            if (!watch->Drain()) watch.reset();  // broken: poll from now on
        } else if (watch) {
            continue;  // interrupted; nothing changed
        }
        Query(*state, hwnd);
    }
}

void CInternetCheck::StopEventThread(const std::shared_ptr<State>& state,
                                     const std::shared_ptr<platform::NamedEvent>& stopEvent,
                                     const std::shared_ptr<CServiceWorkers>& workers) {
    if (!stopEvent->Wait(platform::kInfinite, state->cancelEventWait)) return;
    // Signalled by a holder of the name: the watcher stops for good and keeps its last state.
    stopEvent->Reset();
    workers->RequestStop();
}

void CInternetCheck::CheckState() {
    int state = GetNetState();
    if (state == kStateOnline && m_nReportedState != kStateOnline) {
        KY_TRACE("Online");
        m_nReportedState = kStateOnline;
    } else if (state == kStateOffline && m_nReportedState != kStateOffline) {
        KY_TRACE("Offline");
        m_nReportedState = kStateOffline;
    }
}

bool CInternetCheck::OnWindowMessage(platform::UINT msg, platform::WPARAM wParam,
                                     platform::LPARAM) {
    if (msg == WM_NET_STATE_CHANGED) {
        // The state tick runs only while a change waits to be traced, so an idle process sleeps.
        if (!m_bTickArmed) m_bTickArmed = platform::SetTimer(m_hWnd, TIMER_CHECK_STATE, kTraceStatePeriodMs);
        return true;
    }
    if (msg != platform::WM_TIMER) return false;
    if (wParam == TIMER_CHECK_STATE) {
        platform::KillTimer(m_hWnd, TIMER_CHECK_STATE);
        m_bTickArmed = false;
        CheckState();
    }
    return true;
}

void CInternetCheck::SetNetStateForTesting(int state) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->m_nNetState.store(state, std::memory_order_relaxed);
}

bool CInternetCheck::WaitForWorkerForTesting(std::uint32_t ms) {
    return m_workers->WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

}  // namespace ky
