// Threads and events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ky::platform {

// Starts a detached thread running `fn`. False (and `fn` never runs) when it cannot start; the
// last error (GetLastError) then holds the reason. An exception leaving `fn` ends only the thread.
bool StartDetachedThread(std::function<void()> fn);

// Id of the calling thread, stable for its life.
std::uint64_t CurrentThreadId();

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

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
// name become '_') holding one futex word; holders keep a shared lock on it.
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
};

}  // namespace ky::platform
