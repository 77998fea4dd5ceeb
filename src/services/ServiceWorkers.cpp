#include "services/ServiceWorkers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"

namespace ky {

namespace {

// A list threaded through the trackers themselves: no allocation and no destructor, so it is
// valid at any point of an unload, and nothing of it is left behind once the library is gone.
struct Registry {
    std::mutex lock;
    CServiceWorkers* head = nullptr;
};
static_assert(std::is_trivially_destructible_v<Registry>);
constinit Registry g_registry;

// Destroyed by the library's unload (exit or dlclose) like every static object, in reverse
// order of construction: so before anything that existed when the first worker started.
struct ShutdownAtUnload {
    ~ShutdownAtUnload() { ShutdownServices(); }
};

void RegisterShutdownAtExit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // What workers reach besides their own state must exist before the guard does.
        platform::CurrentEnv();
        platform::CurrentClock();
        static ShutdownAtUnload guard;
    });
}

}  // namespace

std::shared_ptr<CServiceWorkers> CServiceWorkers::Create() {
    return std::shared_ptr<CServiceWorkers>(new CServiceWorkers);
}

CServiceWorkers::CServiceWorkers() : m_stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::lock_guard<std::mutex> guard(g_registry.lock);
    m_next = g_registry.head;
    if (m_next) m_next->m_prev = this;
    g_registry.head = this;
}

CServiceWorkers::~CServiceWorkers() {
    {
        std::lock_guard<std::mutex> guard(g_registry.lock);
        if (m_prev)
            m_prev->m_next = m_next;
        else
            g_registry.head = m_next;
        if (m_next) m_next->m_prev = m_prev;
    }
    // The last owner may be a worker itself (it holds a reference while it runs).
    for (Worker& worker : m_workers) {
        if (!worker.thread.joinable()) continue;
        if (worker.done && worker.thread.get_id() != std::this_thread::get_id())
            worker.thread.join();
        else
            worker.thread.detach();
    }
    if (m_stopFd >= 0) close(m_stopFd);
}

void CServiceWorkers::ReapFinished() {
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            auto next = std::next(it);
            if (it->done && it->thread.get_id() != std::this_thread::get_id())
                finished.splice(finished.end(), m_workers, it);
            it = next;
        }
    }
    for (Worker& worker : finished)
        if (worker.thread.joinable()) worker.thread.join();
}

bool CServiceWorkers::Start(std::function<void()> fn) {
    RegisterShutdownAtExit();
    ReapFinished();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop) return false;
    auto self = shared_from_this();
    auto& worker = m_workers.emplace_back();
    try {
        worker.thread = std::thread([self, &worker, fn = std::move(fn)]() mutable {
            try {
                fn();
            } catch (...) {
                // A worker's failure ends that worker only.
            }
            fn = nullptr;  // the work's own references go before the thread counts as done
            std::lock_guard<std::mutex> done(self->m_lock);
            worker.done = true;
            --self->m_running;
            self->m_changed.notify_all();
        });
    } catch (...) {
        m_workers.pop_back();
        return false;
    }
    ++m_running;
    return true;
}

bool CServiceWorkers::StopRequested() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stop;
}

void CServiceWorkers::RequestStop() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop) return;
    m_stop = true;
    if (m_stopFd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m_stopFd, &one, sizeof one);
    }
    m_changed.notify_all();
}

bool CServiceWorkers::WaitIdle(std::chrono::steady_clock::time_point deadline) {
    bool idle;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        idle = m_changed.wait_until(guard, deadline, [this] { return m_running == 0; });
    }
    ReapFinished();
    return idle;
}

bool CServiceWorkers::StopAndWait(std::uint32_t ms) {
    RequestStop();
    return WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

int CServiceWorkers::RunningCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}

void ShutdownServices() {
    std::vector<std::shared_ptr<CServiceWorkers>> live;
    {
        std::lock_guard<std::mutex> guard(g_registry.lock);
        for (CServiceWorkers* tracker = g_registry.head; tracker; tracker = tracker->m_next)
            // A tracker on its way out (no owner left) has no worker either.
            if (auto owned = tracker->weak_from_this().lock()) live.push_back(std::move(owned));
    }
    // Signal all first so the workers wind down in parallel, then wait under one deadline.
    for (auto& tracker : live) tracker->RequestStop();
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceShutdownWaitMs);
    for (auto& tracker : live) tracker->WaitIdle(deadline);
}

}  // namespace ky
