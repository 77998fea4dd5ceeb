#include "directory/InternetCheck.h"

#include <chrono>

#include "module/KyTrace.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/thread.h"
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
      m_workers(CServiceWorkers::Create()) {}

CInternetCheck::~CInternetCheck() {
    m_hWnd.Destroy();
    // Stops the worker without signalling the named event, which sibling processes share.
    m_workers->StopAndWait(kServiceShutdownWaitMs);
}

int CInternetCheck::Start() {
    std::lock_guard<std::mutex> guard(m_startLock);
    if (m_hStopEvent) return -1;
    platform::SetLastError(0);
    std::unique_ptr<platform::NamedEvent> event = platform::NamedEvent::Create(m_strStopEventName, false);
    if (!event) return LastErrorOrFailure();
    m_hStopEvent = std::move(event);

    // The timer belongs to the owner thread.
    m_owner.Run([this] {
        if (m_hWnd) platform::SetTimer(m_hWnd, TIMER_CHECK_STATE, kTraceStatePeriodMs);
    });

    if (!m_bThreadStarted) {
        auto state = m_state;
        auto stopEvent = m_hStopEvent;
        auto workers = m_workers;
        platform::SetLastError(0);
        if (!m_workers->Start([state, stopEvent, workers] { CheckThread(state, stopEvent, workers); }))
            return LastErrorOrFailure();
        m_bThreadStarted = true;
    }
    return 0;
}

void CInternetCheck::CheckThread(const std::shared_ptr<State>& state,
                                 const std::shared_ptr<platform::NamedEvent>& stopEvent,
                                 const std::shared_ptr<CServiceWorkers>& workers) {
    while (!workers->StopRequested()) {
        if (stopEvent->Wait(kPollPeriodMs)) {
            stopEvent->Reset();
            return;
        }
        platform::Env* env = platform::CurrentEnv();
        bool connected = env->IsInternetConnected();
        bool alive = env->IsNetworkAlive();
        std::lock_guard<std::mutex> guard(state->lock);
        state->m_nNetState.store(connected || alive ? kStateOnline : kStateOffline,
                                 std::memory_order_relaxed);
    }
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
    if (msg != platform::WM_TIMER) return false;
    if (wParam == TIMER_CHECK_STATE) CheckState();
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
