// The worker threads of the process-wide services, and the one call that stops them all.
//
// The services (host-to-IP manager, connectivity watcher, clock checker, ...) run worker threads
// for the life of the process. Those threads must not outlive the objects and the code they use:
// when the library unloads (process exit or dlclose), ShutdownServices() asks every worker to
// stop and waits for it, bounded, before the services are destroyed.
//
// A thread whose work is done parks: the tracker's next Start runs on it instead of making a new
// thread (a login hands several short jobs to workers). A parked thread sleeps without a time-out
// tick and ends after kParkedIdleMs without work, or at once when a stop is requested; threads
// that ended are joined (so none is left running library code after the wait). A thread keeps
// its own CServiceWorkers alive (shared ownership) while it runs or parks, so a worker that
// overran the bounded wait still finds its tracker. Workers poll StopRequested() between their
// steps and wait on StopFd() wherever they would otherwise block for long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <list>
#include <string>
#include <mutex>
#include <thread>

#include "platform/message_loop.h"

namespace ky {

class CServiceWorkers : public std::enable_shared_from_this<CServiceWorkers> {
public:
    // How long a thread stays parked without work before it ends, unless the tracker says.
    static constexpr std::uint32_t kParkedIdleMs = 5000;

    // A new tracker, known to ShutdownServices() for as long as it lives. Its threads carry
    // `threadName` ("ky-" and the service, at most platform::kMaxThreadNameLength bytes; cut
    // when longer), so that an integrator sees whose threads they are. A thread whose work is
    // done parks for `parkedIdleMs` (kParkedIdleMs unless told); 0 ends it at once, for work that
    // comes once or seldom, so no thread is kept (and woken again at exit) for nothing.
    static std::shared_ptr<CServiceWorkers> Create(const char* threadName,
                                                   std::uint32_t parkedIdleMs = kParkedIdleMs);

    ~CServiceWorkers();
    CServiceWorkers(const CServiceWorkers&) = delete;
    CServiceWorkers& operator=(const CServiceWorkers&) = delete;

    // Runs `fn` on a parked thread of this tracker, else on a new one; `fn` is counted until it
    // returns. False (and `fn` never runs) once a stop was requested or when no thread can start.
    // Any thread.
    bool Start(std::function<void()> fn);

    // True once RequestStop() ran. Any thread.
    bool StopRequested() const;
    // A descriptor that turns readable when a stop is requested (for poll), or -1 when none
    // could be made; then workers rely on their own time-outs.
    int StopFd() const { return m_stopFd; }

    // Asks every worker to stop. Idempotent. Any thread.
    void RequestStop();
    // Waits until no worker runs or `deadline` passed; true when none runs. Does not stop them.
    // Once a stop was requested it also waits for the threads themselves to end (a parked one
    // ends at once), and joins them.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline);
    // RequestStop, then WaitIdle for at most `ms`.
    bool StopAndWait(std::uint32_t ms);

    // Functions running now (parked threads are not counted).
    int RunningCount() const;

    // Tests: threads parked now, and threads ever made by this tracker.
    int ParkedCountForTesting() const;
    int ThreadsMadeForTesting() const;
    // Tests: the idle time after which a thread parked from now on ends.
    void SetParkedIdleForTesting(std::chrono::milliseconds idle);

private:
    struct Worker {
        std::thread thread;
        std::function<void()> job;      // handed over by Start to a parked thread
        std::condition_variable wake;   // a parked thread waits here
        bool parked = false;
        bool done = false;              // the thread left its loop: joinable at once
    };

    CServiceWorkers(const char* threadName, std::uint32_t parkedIdleMs);
    // The loop of one thread: its first job, then the jobs handed to it while parked.
    void RunWorker(Worker& worker, std::function<void()> first);
    // Joins the threads that ended. REQUIRES: m_lock not held.
    void ReapFinished();

    friend void ShutdownServices();

    // Links of the process-wide list of trackers (guarded by that list's lock).
    CServiceWorkers* m_prev = nullptr;
    CServiceWorkers* m_next = nullptr;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::list<Worker> m_workers;
    int m_running = 0;   // functions running
    int m_parked = 0;    // threads parked, waiting for work
    int m_live = 0;      // threads not yet done
    int m_made = 0;
    std::chrono::milliseconds m_parkedIdle{kParkedIdleMs};
    bool m_stop = false;
    int m_stopFd = -1;
    std::string m_threadName;
};

// Upper bound of the wait for the workers when the library unloads, in milliseconds.
constexpr std::uint32_t kServiceShutdownWaitMs = 3000;

// Stops every worker of every live tracker and waits for all of them, for at most
// kServiceShutdownWaitMs in total. Idempotent; the services are unusable for new work afterwards.
// Runs by itself at process exit or dlclose (from a static object made when the first worker
// starts, so it runs before the services and what their workers use are destroyed); the
// library's unload path may call it earlier.
void ShutdownServices();

// Work handed to the thread a service belongs to (its owner thread): the thread that made the
// COwnerTasks, or the one that calls Bind later. Tasks run on the owner thread while it pumps, in
// the order they were handed over; a task handed over on the owner thread itself runs at once.
// Once the owner's loop is gone (Unbind, the thread ended) tasks are dropped unrun: they are
// destroyed, on whichever thread finds them dropped. Any thread may call Run and RunAndWait.
class COwnerTasks {
public:
    enum class Binding { kCallingThread, kLater };
    explicit COwnerTasks(Binding binding = Binding::kCallingThread);
    ~COwnerTasks();
    COwnerTasks(const COwnerTasks&) = delete;
    COwnerTasks& operator=(const COwnerTasks&) = delete;

    // Binds to the calling thread, which starts running what was handed over before. Once only.
    bool Bind();
    // Owner thread: drops what waits and refuses every later task.
    void Unbind();

    // False when the task was dropped (it never runs).
    bool Run(std::function<void()> task);
    // Runs `task` on the owner thread and waits until it has run. False when it was dropped.
    // REQUIRES: the caller holds no lock the owner thread's tasks take.
    bool RunAndWait(const std::function<void()>& task);

    bool IsOwnerThread() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The services' thread: the owner of the process-wide services' windows, timers and HTTPS
// clients, so that they serve account objects on any number of owner threads and depend on none
// of those threads staying alive or pumping. Started on first use as a service worker (unloading
// stops and joins it); it sleeps in its message loop until work arrives. After ShutdownServices
// its tasks are dropped.
COwnerTasks& ServiceThreadTasks();

// The process-wide instance of a service, made once on the services' thread (which is then its
// owner thread) and kept for the life of the process: never destroyed, since workers and other
// threads may still reach it while the process exits. When the services' thread is gone or
// cannot start, the calling thread makes it. `slot` is the service's own static.
template <class T>
T& ServiceInstance(std::atomic<T*>& slot) {
    if (T* made = slot.load(std::memory_order_acquire)) return *made;
    // Made by one thread only: the services' thread runs the requests one after the other.
    ServiceThreadTasks().RunAndWait([&slot] {
        if (!slot.load(std::memory_order_relaxed)) slot.store(new T, std::memory_order_release);
    });
    if (T* made = slot.load(std::memory_order_acquire)) return *made;
    T* made = new T;
    T* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *expected;
}

}  // namespace ky
