// Threads and events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ky::platform {

// Starts a detached thread running `fn`. False (and `fn` never runs) when it cannot start.
bool StartDetachedThread(std::function<void()> fn);

// Id of the calling thread, stable for its life.
std::uint64_t CurrentThreadId();

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// A manual-reset event with a machine-wide name: another process opening the same name and
// calling Set() wakes this process's waiters. Unnamed events (empty name) are process-local.
class NamedEvent {
public:
    // Creates or opens the event. `initialState` applies only when it did not exist yet.
    // Returns nullptr on failure.
    static std::unique_ptr<NamedEvent> Create(const std::string& name, bool initialState);
    // Opens an existing event; nullptr when none exists.
    static std::unique_ptr<NamedEvent> Open(const std::string& name);

    virtual ~NamedEvent() = default;
    virtual void Set() = 0;
    virtual void Reset() = 0;
    // True when signalled within `timeoutMs` of real time (kInfinite waits forever).
    virtual bool Wait(std::uint32_t timeoutMs) = 0;
};

}  // namespace ky::platform
