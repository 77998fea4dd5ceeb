#include "services/ServiceWorkers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <type_traits>
#include <vector>

#include "data/KyEvpAlgorithms.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "platform/thread.h"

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
        KeepEvpAlgorithms();
        static ShutdownAtUnload guard;
    });
}

}  // namespace

std::shared_ptr<CServiceWorkers> CServiceWorkers::Create(const char* threadName,
                                                         std::uint32_t parkedIdleMs) {
    return std::shared_ptr<CServiceWorkers>(new CServiceWorkers(threadName, parkedIdleMs));
}

CServiceWorkers::CServiceWorkers(const char* threadName, std::uint32_t parkedIdleMs)
    : m_parkedIdle(parkedIdleMs),
      m_stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_threadName(threadName ? threadName : "") {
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
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_stop) return false;
    // The newest threads first, so that the older ones of a burst idle out.
    for (auto it = m_workers.rbegin(); it != m_workers.rend(); ++it) {
        if (!it->parked) continue;
        it->parked = false;
        --m_parked;
        it->job = std::move(fn);
        ++m_running;
        // Woken once the lock is free, so it does not wake only to wait for it. The worker
        // stays: with a job handed over it neither times out nor ends.
        std::condition_variable& wake = it->wake;
        guard.unlock();
        wake.notify_one();
        return true;
    }
    auto self = shared_from_this();
    auto& worker = m_workers.emplace_back();
    try {
        worker.thread = std::thread([self, &worker, fn = std::move(fn)]() mutable {
            self->RunWorker(worker, std::move(fn));
        });
    } catch (...) {
        m_workers.pop_back();
        return false;
    }
    ++m_running;
    ++m_live;
    ++m_made;
    return true;
}

void CServiceWorkers::RunWorker(Worker& worker, std::function<void()> job) {
    platform::SetCurrentThreadName(m_threadName.c_str());
    std::unique_lock<std::mutex> guard(m_lock, std::defer_lock);
    for (;;) {
        try {
            job();
        } catch (...) {
            // A worker's failure ends that function only.
        }
        job = nullptr;  // the work's own references go before it counts as done
        guard.lock();
        --m_running;
        m_changed.notify_all();
        if (m_stop || m_parkedIdle.count() == 0) break;
        worker.parked = true;
        ++m_parked;
        // One wait, no tick: Start hands work over, RequestStop or the idle time-out ends it.
        worker.wake.wait_for(guard, m_parkedIdle,
                             [&] { return worker.job != nullptr || m_stop; });
        if (!worker.job) {
            if (worker.parked) {
                worker.parked = false;
                --m_parked;
            }
            break;
        }
        job = std::move(worker.job);  // counted as running by Start
        worker.job = nullptr;
        guard.unlock();
    }
    worker.done = true;
    --m_live;
    m_changed.notify_all();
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
    for (Worker& worker : m_workers)
        if (worker.parked) worker.wake.notify_one();
    m_changed.notify_all();
}

bool CServiceWorkers::WaitIdle(std::chrono::steady_clock::time_point deadline) {
    bool idle;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        idle = m_changed.wait_until(guard, deadline,
                                    [this] { return m_running == 0 && (!m_stop || m_live == 0); });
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

int CServiceWorkers::ParkedCountForTesting() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_parked;
}

int CServiceWorkers::ThreadsMadeForTesting() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_made;
}

void CServiceWorkers::SetParkedIdleForTesting(std::chrono::milliseconds idle) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_parkedIdle = idle;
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

// ---- work handed to an owner thread ----

namespace {

constexpr platform::UINT WM_RUN_TASKS = platform::WM_USER + 3100;

}  // namespace

struct COwnerTasks::State {
    std::mutex lock;
    std::deque<std::function<void()>> queue;
    platform::HWND hwnd = 0;
    bool bound = false;
    bool gone = false;
    bool wakePosted = false;
    std::atomic<std::uint64_t> owner{0};

    // Refuses every later task and destroys the waiting ones (outside the lock: a task's
    // captures may hand work over again, or signal a waiter).
    void DropAll() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> guard(lock);
            gone = true;
            dropped.swap(queue);
        }
    }

    // Owner thread: the tasks handed over before this pass started.
    void RunQueued() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> guard(lock);
            wakePosted = false;
            batch.swap(queue);
        }
        while (!batch.empty()) {
            std::function<void()> task = std::move(batch.front());
            batch.pop_front();
            RunOne(task);
        }
    }

    static void RunOne(std::function<void()>& task) {
        try {
            task();
        } catch (...) {
            // A task that throws loses only itself.
        }
        task = nullptr;  // its captures go now: a waiter is released as soon as it ran
    }
};

COwnerTasks::COwnerTasks(Binding binding) : m_state(std::make_shared<State>()) {
    if (binding == Binding::kCallingThread) Bind();
}

COwnerTasks::~COwnerTasks() {
    if (IsOwnerThread())
        Unbind();
    else
        m_state->DropAll();
}

bool COwnerTasks::Bind() {
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (m_state->bound || m_state->gone) return false;
    }
    // When the window goes (Unbind, or its thread's end), what still waits is dropped.
    struct DropOnRelease {
        explicit DropOnRelease(std::shared_ptr<State> s) : state(std::move(s)) {}
        ~DropOnRelease() { state->DropAll(); }
        std::shared_ptr<State> state;
    };
    auto release = std::make_shared<DropOnRelease>(m_state);
    const platform::HWND hwnd = platform::CreateHiddenWindow(
        [release](platform::UINT msg, platform::WPARAM, platform::LPARAM) {
            if (msg != WM_RUN_TASKS) return false;
            release->state->RunQueued();
            return true;
        });
    if (!hwnd) {
        release.reset();
        return false;
    }
    bool post;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->hwnd = hwnd;
        m_state->bound = true;
        m_state->owner.store(platform::CurrentThreadId(), std::memory_order_release);
        post = !m_state->queue.empty();
        m_state->wakePosted = post;
    }
    if (post) platform::PostMessage(hwnd, WM_RUN_TASKS, 0, 0);
    return true;
}

void COwnerTasks::Unbind() {
    platform::HWND hwnd = 0;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (IsOwnerThread()) hwnd = m_state->hwnd;
        m_state->hwnd = 0;
    }
    if (hwnd) platform::DestroyWindow(hwnd);
    m_state->DropAll();
}

bool COwnerTasks::IsOwnerThread() const {
    return m_state->owner.load(std::memory_order_acquire) == platform::CurrentThreadId();
}

bool COwnerTasks::Run(std::function<void()> task) {
    if (IsOwnerThread()) {
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            if (m_state->gone) return false;
        }
        State::RunOne(task);
        return true;
    }
    platform::HWND wake = 0;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (m_state->gone) return false;
        m_state->queue.push_back(std::move(task));
        if (m_state->bound && !m_state->wakePosted) {
            m_state->wakePosted = true;
            wake = m_state->hwnd;
        }
    }
    // The window is gone only with its thread's loop: then nothing here can ever run.
    if (wake && !platform::PostMessage(wake, WM_RUN_TASKS, 0, 0)) {
        m_state->DropAll();
        return false;
    }
    return true;
}

bool COwnerTasks::RunAndWait(const std::function<void()>& task) {
    if (IsOwnerThread()) return Run(task);
    struct Completion {
        std::mutex lock;
        std::condition_variable finished;
        bool ran = false;
        bool done = false;
    };
    // Signals the waiter when the task is destroyed: after it ran, or dropped unrun.
    struct Signal {
        explicit Signal(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
        std::shared_ptr<Completion> completion;
        ~Signal() {
            std::lock_guard<std::mutex> guard(completion->lock);
            completion->done = true;
            completion->finished.notify_all();
        }
    };
    auto completion = std::make_shared<Completion>();
    auto signal = std::make_shared<Signal>(completion);
    Run([&task, signal] {
        task();
        std::lock_guard<std::mutex> guard(signal->completion->lock);
        signal->completion->ran = true;
    });
    signal.reset();
    std::unique_lock<std::mutex> guard(completion->lock);
    completion->finished.wait(guard, [&] { return completion->done; });
    return completion->ran;
}

COwnerTasks& ServiceThreadTasks() {
    // Both live for the process: workers and other threads may reach them while it exits.
    static COwnerTasks* const tasks = [] {
        auto* made = new COwnerTasks(COwnerTasks::Binding::kLater);
        auto workers = CServiceWorkers::Create("ky-services");
        const bool started = workers->Start([made, workers] {
            if (!platform::BeginThreadLoop()) {
                made->Unbind();
                return;
            }
            bool stop = false;
            const int stopFd = workers->StopFd();
            if (stopFd >= 0) platform::WatchSocket(stopFd, POLLIN, [&stop](short) { stop = true; });
            if (made->Bind()) {
                // Asleep until work, a timer or the stop descriptor; without a descriptor the
                // stop is noticed within a second.
                const std::uint32_t wait = stopFd >= 0 ? 0xFFFFFFFFu : 1000u;
                while (!stop && !workers->StopRequested()) platform::PumpMessages(wait);
            }
            if (stopFd >= 0) platform::UnwatchSocket(stopFd);
            made->Unbind();
            platform::EndThreadLoop();
        });
        if (!started) made->Unbind();
        return made;
    }();
    return *tasks;
}

}  // namespace ky
