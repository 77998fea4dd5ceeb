// Threads and events.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ky::platform {

// Starts a detached thread named `name` (see SetCurrentThreadName) running `fn`. False (and
// `fn` never runs) when it cannot start; the last error (GetLastError) then holds the reason. An
// exception leaving `fn` ends only the thread.
bool StartDetachedThread(const char* name, std::function<void()> fn);

// The most a thread name holds (the kernel's limit, without the terminator).
constexpr std::size_t kMaxThreadNameLength = 15;
// Names the calling thread, as `top -H`, `ps -L` and debuggers show it: "ky-" and the part of
// the library that runs there. Cut to kMaxThreadNameLength bytes.
void SetCurrentThreadName(const char* name);
// The calling thread's name.
std::string CurrentThreadName();

// Id of the calling thread, stable for its life.
std::uint64_t CurrentThreadId();

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Ends waits early from inside the process: a wait given a canceller returns once Cancel() ran,
// however long its time-out. Once cancelled it stays so. Any thread.
class WaitCanceller {
public:
    void Cancel();
    bool Cancelled() const { return m_word.load(std::memory_order_acquire) != 0; }
    // The futex word waits watch next to their event's (process-private).
    std::atomic<std::uint32_t>& Word() { return m_word; }

private:
    std::atomic<std::uint32_t> m_word{0};
};

// A manual-reset event with a name shared by the processes of one user (a logon session's
// scope): another process opening the same name and calling Set() wakes this process's waiters.
// Unnamed events (empty name) are process-local.
//
// As on Windows, a named event exists while some process holds it: once every holder closed it
// or ended, the next Create starts afresh with its `initialState`. Set() releases every thread
// waiting at that moment, even when Reset() follows at once. Any thread may call every method;
// the object must outlive the calls made on it.
//
// Linux carrier: a POSIX shared-memory object "/<name>.<uid>" (mode 0600; '/' and '\' in the
// name become '_') holding one futex word; holders keep a shared lock on it. The last holder
// removes the object's name, on closing the event or when its process ends (or the library
// unloads) with the event still open, so nothing is left behind in /dev/shm.
class NamedEvent {
public:
    // Creates or opens the event. `initialState` applies only when it did not exist yet.
    // Returns nullptr on failure (GetLastError holds the reason).
    static std::unique_ptr<NamedEvent> Create(const std::string& name, bool initialState);
    // Opens an existing event; nullptr when none exists (last error 2).
    static std::unique_ptr<NamedEvent> Open(const std::string& name);
    // Removes the name's leftover object (tests, tools); holders keep a working event.
    static bool RemoveName(const std::string& name);

    virtual ~NamedEvent() = default;
    virtual void Set() = 0;
    virtual void Reset() = 0;
    // True when signalled within `timeoutMs` of real time (kInfinite waits forever).
    virtual bool Wait(std::uint32_t timeoutMs) = 0;
    // As Wait, but false as soon as `cancel` is cancelled (at once when it already is). Sleeps
    // on both words at once (futex_waitv); on kernels without it, checks `cancel` every 250 ms.
    virtual bool Wait(std::uint32_t timeoutMs, WaitCanceller& cancel) = 0;
};

}  // namespace ky::platform
