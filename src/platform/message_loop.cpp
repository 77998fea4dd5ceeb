#include "platform/message_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kyaccount/ky_host.h"
#include "platform/clock.h"
#include "platform/loop_internal.h"

namespace ky::platform {
namespace {

// epoll tags: the two loop descriptors, then one id per socket watch.
constexpr std::uint64_t kTagWake = 0;
constexpr std::uint64_t kTagTimer = 1;
constexpr std::uint64_t kFirstWatchId = 2;
constexpr std::uint32_t kMaxPeriod = 0x7FFFFFFFu;

std::uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Tick counts wrap; a deadline is reached when it is at most 2^31 ms behind `now`.
bool Reached(std::uint32_t now, std::uint32_t due) {
    return static_cast<std::int32_t>(now - due) >= 0;
}

struct Message {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    std::uint64_t seq;
};

struct Window {
    explicit Window(WindowHandler h) : handler(std::move(h)) {}
    WindowHandler handler;
};

struct Timer {
    std::uint32_t period;
    std::uint32_t due;
};

struct Watch {
    int fd;
    std::uint64_t id;
    std::function<void(short)> onReady;
};

class Loop : public std::enable_shared_from_this<Loop> {
public:
    ~Loop() {
        if (epfd >= 0) close(epfd);
        if (wakefd >= 0) close(wakefd);
        if (timerfd >= 0) close(timerfd);
    }

    bool Init() {
        wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        epfd = epoll_create1(EPOLL_CLOEXEC);
        if (wakefd < 0 || timerfd < 0 || epfd < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTagWake;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) return false;
        ev.data.u64 = kTagTimer;
        return epoll_ctl(epfd, EPOLL_CTL_ADD, timerfd, &ev) == 0;
    }

    // REQUIRES: mu held. One eventfd write until the owner drains it (wake-ups coalesce).
    void SignalLocked() {
        if (signalled || dead) return;
        signalled = true;
        const std::uint64_t one = 1;
        ssize_t rc;
        do {
            rc = write(wakefd, &one, sizeof one);
        } while (rc < 0 && errno == EINTR);
    }

    int epfd = -1;
    int wakefd = -1;
    int timerfd = -1;
    bool timerArmed = false;     // owner thread only: timerfd set for armedDue (tick count)
    std::uint32_t armedDue = 0;

    // Shared with posting threads, guarded by mu.
    std::mutex mu;
    std::deque<Message> queue;
    std::uint64_t nextSeq = 1;
    bool signalled = false;
    bool dead = false;

    // Owner thread only.
    std::unordered_map<HWND, std::shared_ptr<Window>> windows;
    std::map<std::pair<HWND, std::uintptr_t>, Timer> timers;
    std::unordered_map<int, std::shared_ptr<Watch>> watchByFd;
    std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> watchById;
    std::uint64_t nextWatchId = kFirstWatchId;
    std::deque<std::function<void()>> afterPass[2];  // what RunAfterPass queued, by its order
};

// Which loop owns each live window, and every live loop. A plain mutex: a reader-preferring
// rwlock would let a stream of posts starve DestroyWindow. Lock order: registry, then a loop's mu.
struct Registry {
    std::mutex mu;
    std::unordered_map<HWND, std::shared_ptr<Loop>> windows;
    std::unordered_set<std::shared_ptr<Loop>> loops;
};

Registry& Reg() {
    static Registry* reg = new Registry;  // never destroyed: detached threads may post at exit
    return *reg;
}

std::atomic<HWND> g_nextHandle{0x10000};

void DestroyLoop(const std::shared_ptr<Loop>& loop);

struct LoopHolder {
    std::shared_ptr<Loop> loop;
    bool failed = false;
    ~LoopHolder();
};

thread_local bool t_loopGone = false;  // trivially destructible: readable during thread exit
// The calling thread's loop however it is held; trivially destructible, so reading it never
// creates t_holder (whose destructor keeps the library loaded until the thread ends).
thread_local Loop* t_loop = nullptr;
thread_local LoopHolder t_holder;

LoopHolder::~LoopHolder() {
    t_loopGone = true;
    t_loop = nullptr;
    if (loop) DestroyLoop(loop);
}

std::shared_ptr<Loop> MakeLoop() {
    auto loop = std::make_shared<Loop>();
    if (!loop->Init()) return nullptr;
    std::lock_guard<std::mutex> lock(Reg().mu);
    Reg().loops.insert(loop);
    return loop;
}

// The calling thread's loop, created on first use. Null once the thread is exiting or when the
// descriptors cannot be created.
Loop* CurrentLoop() {
    if (t_loop) return t_loop;
    if (t_loopGone) return nullptr;
    LoopHolder& h = t_holder;
    if (h.failed) return nullptr;
    try {
        h.loop = MakeLoop();
    } catch (...) {
        return nullptr;
    }
    if (!h.loop) {
        h.failed = true;
        return nullptr;
    }
    t_loop = h.loop.get();
    return t_loop;
}

// The calling thread's loop if it has one: calls that only act on windows the thread already
// owns must not create a loop (an unload path destroying windows from another thread would
// otherwise leave a loop behind on that thread).
Loop* ExistingLoop() { return t_loopGone ? nullptr : t_loop; }

// Runs at thread exit: nothing can post to the loop afterwards; handlers of windows left alive
// are released (their destructors see no loop on this thread any more).
void DestroyLoop(const std::shared_ptr<Loop>& loop) {
    {
        std::lock_guard<std::mutex> lock(Reg().mu);
        for (auto& [hwnd, w] : loop->windows) Reg().windows.erase(hwnd);
        Reg().loops.erase(loop);
    }
    std::deque<Message> dropped;
    {
        std::lock_guard<std::mutex> lock(loop->mu);
        loop->dead = true;
        dropped.swap(loop->queue);
    }
    auto windows = std::move(loop->windows);
    auto watches = std::move(loop->watchById);
    loop->windows.clear();
    loop->timers.clear();
    loop->watchByFd.clear();
    windows.clear();
    watches.clear();
}

// Arms the timerfd for the soonest timer (real clock only); a deadline already armed is left as
// it is, so a pass with no timer change costs no system call.
void RearmTimerFd(Loop& loop) {
    if (!internal::RealClockActive() || loop.timers.empty()) {
        if (!loop.timerArmed) return;
        itimerspec off{};
        timerfd_settime(loop.timerfd, 0, &off, nullptr);
        loop.timerArmed = false;
        return;
    }
    const std::uint32_t now = GetTickCount();
    std::int64_t soonest = INT64_MAX;
    for (const auto& [key, t] : loop.timers)
        soonest = std::min<std::int64_t>(soonest, static_cast<std::int32_t>(t.due - now));
    const std::uint32_t due = now + static_cast<std::uint32_t>(soonest > 0 ? soonest : 0);
    if (loop.timerArmed && loop.armedDue == due && soonest > 0) return;
    itimerspec when{};
    if (soonest <= 0) {
        when.it_value.tv_nsec = 1;  // due already: readable at once
    } else {
        when.it_value.tv_sec = static_cast<time_t>(soonest / 1000);
        when.it_value.tv_nsec = static_cast<long>(soonest % 1000) * 1000000L;
    }
    timerfd_settime(loop.timerfd, 0, &when, nullptr);
    loop.timerArmed = true;
    loop.armedDue = due;
}

std::shared_ptr<Window> FindWindow(Loop& loop, HWND hwnd) {
    auto it = loop.windows.find(hwnd);
    return it == loop.windows.end() ? nullptr : it->second;
}

// A handler that throws loses its own message only: the rest of the pass (later messages, due
// timers, the timer re-arm) still runs, and nothing reaches the host's pump.
template <typename Call>
void Deliver(const Call& call) {
    try {
        call();
    } catch (...) {
    }
}

thread_local int t_passDepth = 0;  // passes running on this thread (nested pumps count)

// One pass over the loop. `events` come from the epoll_wait that preceded it.
int RunPass(Loop& loop, const epoll_event* events, int count) {
    int delivered = 0;
    struct Depth {
        Depth() { ++t_passDepth; }
        ~Depth() { --t_passDepth; }
    } depth;

    // Drain the wake-up before taking the queue: a post after this point signals again. Only
    // what epoll reported is read; one that turned ready since is reported by the next wait.
    std::uint64_t drained;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kTagWake) {
            while (read(loop.wakefd, &drained, sizeof drained) < 0 && errno == EINTR) {
            }
        } else if (tag == kTagTimer) {
            while (read(loop.timerfd, &drained, sizeof drained) < 0 && errno == EINTR) {
            }
            loop.timerArmed = false;  // it fired: the next re-arm sets it again
        }
    }
    std::uint64_t lastSeq;
    {
        std::lock_guard<std::mutex> lock(loop.mu);
        loop.signalled = false;
        lastSeq = loop.nextSeq - 1;
    }

    for (int i = 0; i < count; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag < kFirstWatchId) continue;
        auto it = loop.watchById.find(tag);
        if (it == loop.watchById.end()) continue;  // removed or replaced earlier in this pass
        std::shared_ptr<Watch> watch = it->second;
        ++delivered;
        Deliver([&] { watch->onReady(static_cast<short>(events[i].events & 0xFFFFu)); });
    }

    for (;;) {
        Message m;
        {
            std::lock_guard<std::mutex> lock(loop.mu);
            if (loop.queue.empty() || loop.queue.front().seq > lastSeq) break;
            m = loop.queue.front();
            loop.queue.pop_front();
        }
        std::shared_ptr<Window> w = FindWindow(loop, m.hwnd);
        if (!w) continue;
        ++delivered;
        Deliver([&] { w->handler(m.msg, m.wParam, m.lParam); });
    }

    if (!loop.timers.empty()) {
        const std::uint32_t now = GetTickCount();
        std::vector<std::pair<HWND, std::uintptr_t>> due;
        for (const auto& [key, t] : loop.timers)
            if (Reached(now, t.due)) due.push_back(key);
        for (const auto& key : due) {
            // Earlier handlers may have killed, re-armed or destroyed.
            auto it = loop.timers.find(key);
            if (it == loop.timers.end() || !Reached(now, it->second.due)) continue;
            Timer& t = it->second;
            const std::uint32_t next = t.due + t.period;
            t.due = Reached(now, next) ? now + t.period : next;
            std::shared_ptr<Window> w = FindWindow(loop, key.first);
            if (!w) continue;
            ++delivered;
            Deliver([&] { w->handler(WM_TIMER, key.second, 0); });
        }
    }

    RearmTimerFd(loop);
    // Still inside the pass: what these queue runs before the pass returns too.
    for (;;) {
        auto& queue = loop.afterPass[0].empty() ? loop.afterPass[1] : loop.afterPass[0];
        if (queue.empty()) break;
        std::function<void()> fn = std::move(queue.front());
        queue.pop_front();
        Deliver(fn);
    }
    return delivered;
}

}  // namespace

void internal::WakeAllLoops() {
    std::lock_guard<std::mutex> lock(Reg().mu);
    for (const auto& loop : Reg().loops) {
        std::lock_guard<std::mutex> q(loop->mu);
        loop->SignalLocked();
    }
}

HWND CreateHiddenWindow(WindowHandler handler) {
    if (!handler) return 0;
    Loop* loop = CurrentLoop();
    if (!loop) return 0;
    try {
        const HWND hwnd = g_nextHandle.fetch_add(1, std::memory_order_relaxed);
        loop->windows.emplace(hwnd, std::make_shared<Window>(std::move(handler)));
        try {
            std::lock_guard<std::mutex> lock(Reg().mu);
            Reg().windows.emplace(hwnd, loop->shared_from_this());
        } catch (...) {
            loop->windows.erase(hwnd);
            return 0;
        }
        return hwnd;
    } catch (...) {
        return 0;
    }
}

bool DestroyWindow(HWND hwnd) {
    Loop* loop = ExistingLoop();
    if (!loop) return false;
    auto it = loop->windows.find(hwnd);
    if (it == loop->windows.end()) return false;  // not ours, or gone
    {
        std::lock_guard<std::mutex> lock(Reg().mu);
        Reg().windows.erase(hwnd);
    }
    {
        std::lock_guard<std::mutex> lock(loop->mu);
        std::erase_if(loop->queue, [hwnd](const Message& m) { return m.hwnd == hwnd; });
    }
    auto first = loop->timers.lower_bound({hwnd, 0});
    auto last = first;
    while (last != loop->timers.end() && last->first.first == hwnd) ++last;
    loop->timers.erase(first, last);
    // A handler running right now keeps its own reference until it returns.
    std::shared_ptr<Window> w = std::move(it->second);
    loop->windows.erase(it);
    w.reset();
    return true;
}

bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    try {
        std::lock_guard<std::mutex> lock(Reg().mu);
        auto it = Reg().windows.find(hwnd);
        if (it == Reg().windows.end()) return false;
        Loop& loop = *it->second;
        std::lock_guard<std::mutex> q(loop.mu);
        if (loop.dead) return false;
        loop.queue.push_back(Message{hwnd, msg, wParam, lParam, loop.nextSeq++});
        loop.SignalLocked();
        return true;
    } catch (...) {
        return false;
    }
}

bool SetTimer(HWND hwnd, std::uintptr_t id, std::uint32_t elapseMs) {
    Loop* loop = ExistingLoop();
    if (!loop || loop->windows.find(hwnd) == loop->windows.end()) return false;
    const std::uint32_t period = std::clamp<std::uint32_t>(elapseMs, 1, kMaxPeriod);
    try {
        loop->timers[{hwnd, id}] = Timer{period, GetTickCount() + period};
    } catch (...) {
        return false;
    }
    RearmTimerFd(*loop);
    return true;
}

bool KillTimer(HWND hwnd, std::uintptr_t id) {
    Loop* loop = ExistingLoop();
    if (!loop || loop->timers.erase({hwnd, id}) == 0) return false;
    RearmTimerFd(*loop);
    return true;
}

bool IsWindow(HWND hwnd) {
    if (hwnd == 0) return false;
    std::lock_guard<std::mutex> lock(Reg().mu);
    return Reg().windows.count(hwnd) != 0;
}

int PumpMessages(std::uint32_t timeoutMs) {
    Loop* loop = CurrentLoop();
    if (!loop) return 0;
    const std::uint64_t start = MonotonicMs();
    epoll_event events[64];
    bool first = true;
    for (;;) {
        int waitMs = 0;
        if (!first) {
            const std::uint64_t elapsed = MonotonicMs() - start;
            if (elapsed >= timeoutMs) return 0;
            waitMs = static_cast<int>(std::min<std::uint64_t>(timeoutMs - elapsed, INT_MAX));
        }
        first = false;
        int n = epoll_wait(loop->epfd, events, 64, waitMs);
        if (n < 0) {
            if (errno != EINTR) return 0;
            n = 0;
        }
        const int delivered = RunPass(*loop, events, n);
        if (delivered > 0 || timeoutMs == 0) return delivered;
    }
}

bool InsidePass() { return t_passDepth > 0; }

void RunAfterPass(std::function<void()> fn, AfterPass order) {
    if (!fn) return;
    Loop* loop = ExistingLoop();
    if (loop && t_passDepth > 0) {
        try {
            loop->afterPass[order == AfterPass::kFirst ? 0 : 1].push_back(std::move(fn));
            return;
        } catch (...) {
            // No room to keep it: it runs now.
        }
    }
    Deliver(fn);
}

bool PostMessageAtPassEnd(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Loop* loop = ExistingLoop();
    if (loop && t_passDepth > 0 && loop->windows.count(hwnd) != 0) {
        try {
            loop->afterPass[0].push_back([hwnd, msg, wParam, lParam] {
                Loop* current = ExistingLoop();
                if (!current) return;
                if (std::shared_ptr<Window> w = FindWindow(*current, hwnd))
                    w->handler(msg, wParam, lParam);
            });
            return true;
        } catch (...) {
            // No room to keep it: posted as any other.
        }
    }
    return PostMessage(hwnd, msg, wParam, lParam);
}

int GetMessageFd() {
    Loop* loop = CurrentLoop();
    return loop ? loop->epfd : -1;
}

bool BeginThreadLoop() {
    if (t_loop || t_loopGone) return false;
    try {
        std::shared_ptr<Loop> loop = MakeLoop();  // the registry holds it until EndThreadLoop
        if (!loop) return false;
        t_loop = loop.get();
        return true;
    } catch (...) {
        return false;
    }
}

void EndThreadLoop() {
    if (!t_loop || t_loopGone) return;
    std::shared_ptr<Loop> loop = t_loop->shared_from_this();
    t_loop = nullptr;
    t_loopGone = true;  // as at a thread's end: what the windows' handlers release sees no loop
    DestroyLoop(loop);
}

bool WatchSocket(int fd, short events, std::function<void(short revents)> onReady) {
    if (events == 0) {
        UnwatchSocket(fd);
        return true;
    }
    Loop* loop = CurrentLoop();
    if (!loop || fd < 0 || !onReady) return false;
    try {
        auto watch = std::make_shared<Watch>(Watch{fd, loop->nextWatchId++, std::move(onReady)});
        epoll_event ev{};
        ev.events = static_cast<std::uint32_t>(events) & (EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDHUP);
        ev.data.u64 = watch->id;
        auto old = loop->watchByFd.find(fd);
        const bool known = old != loop->watchByFd.end();
        // The kernel drops a registration by itself when the socket is closed; our tables may
        // still list it, or not list one that a reused descriptor number inherited.
        int rc = epoll_ctl(loop->epfd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
        if (rc != 0 && errno == (known ? ENOENT : EEXIST))
            rc = epoll_ctl(loop->epfd, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
        if (rc != 0) return false;
        if (known) {
            loop->watchById.erase(old->second->id);
            old->second = watch;
        } else {
            loop->watchByFd.emplace(fd, watch);
        }
        loop->watchById.emplace(watch->id, std::move(watch));
        return true;
    } catch (...) {
        return false;
    }
}

void UnwatchSocket(int fd) {
    Loop* loop = CurrentLoop();
    if (!loop) return;
    auto it = loop->watchByFd.find(fd);
    if (it == loop->watchByFd.end()) return;
    epoll_ctl(loop->epfd, EPOLL_CTL_DEL, fd, nullptr);
    loop->watchById.erase(it->second->id);
    loop->watchByFd.erase(it);
}

}  // namespace ky::platform

extern "C" {

KYACCOUNT_API int KyAccount_PumpMessages(uint32_t timeout_ms) {
    try {
        return ky::platform::PumpMessages(timeout_ms);
    } catch (...) {
        return 0;
    }
}

KYACCOUNT_API int KyAccount_GetMessageFd(void) { return ky::platform::GetMessageFd(); }

}  // extern "C"
