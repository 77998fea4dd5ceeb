// Owner-thread message loop with hidden "windows".
//
// A window is bound to the thread that created it; its handler runs only on that thread, and
// only while that thread pumps (PumpMessages / KyAccount_PumpMessages, or the host polls
// GetMessageFd and then pumps). Each thread gets its loop on first use; it ends with the thread,
// and windows still alive then are destroyed with it (posting to them returns false).
//
// Ordering:
// - PostMessage may be called from any thread. Every thread's loop has one queue: messages are
//   delivered in the order in which PostMessage calls were serialised by the queue lock. So the
//   messages of one sender arrive in the order it posted them, to one window or across the
//   windows of a thread; messages of different senders interleave in lock order.
// - Posted messages go before timers: a pass delivers the queued messages, then the due timers.
// - A pass delivers only messages queued before it started; what a handler posts is delivered
//   by the next pass (a handler re-posting itself cannot starve the caller of PumpMessages).
//
// Timers:
// - SetTimer(id, ms) delivers WM_TIMER (wParam = id, lParam = 0) every `ms` of the platform
//   clock, first `ms` after the call; setting an existing id re-arms it with the new period,
//   counted from that call. KillTimer stops it; a tick already due is not delivered.
// - Missed ticks coalesce, as on Windows: a timer that fell due several periods ago delivers one
//   WM_TIMER, and its next tick is one period after the delivery.
// - Under a VirtualClock timers fall due only when the test advances it; AdvanceMs wakes every
//   pumping thread, and its next pass delivers what became due.
//
// What may happen during a handler (and a socket callback):
// - It may post (to any window, its own included), create windows, set and kill timers, and
//   destroy windows, its own included. A window destroyed during a pass receives nothing more
//   in that pass, nor later.
// - DestroyWindow drops every message still queued for the window and all its timers; the
//   handler is never called again once DestroyWindow returned. Other threads may go on posting
//   to it at the same time: those calls return false once the destruction is done.
// - Posting to a destroyed window, a window of an ended thread, or a handle never issued is safe
//   and returns false. Handles are never reused within a process.
// - A handler may pump (a nested pass); FIFO order still holds across the nesting.
//
// A handler returns true when it handled the message; false means default processing (for the
// hidden windows: the message is dropped). Exceptions from handlers propagate out of
// PumpMessages (the exported pump swallows them).
#pragma once

#include <cstdint>
#include <functional>

namespace ky::platform {

using HWND = std::uintptr_t;  // 0 is never a valid window
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using UINT = std::uint32_t;

constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

using WindowHandler = std::function<bool(UINT msg, WPARAM wParam, LPARAM lParam)>;

// Creates a hidden window owned by the calling thread. Returns 0 on failure (empty handler,
// out of resources).
HWND CreateHiddenWindow(WindowHandler handler);

// REQUIRES: called on the owner thread (a call from another thread fails and returns false).
bool DestroyWindow(HWND hwnd);

// Any thread. False when the window does not exist (any more).
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// REQUIRES: owner thread (elsewhere: false, nothing changes). `elapseMs` 0 is treated as 1;
// periods above 0x7FFFFFFF are cut to it.
bool SetTimer(HWND hwnd, std::uintptr_t id, std::uint32_t elapseMs);
// False when the window has no timer of that id (or the call is not on the owner thread).
bool KillTimer(HWND hwnd, std::uintptr_t id);

// Any thread.
bool IsWindow(HWND hwnd);

// Pumps the calling thread: delivers what is ready (queued messages, due timers, ready watched
// sockets); when nothing was ready, waits up to `timeoutMs` of real time for the first work,
// delivers what is then ready and returns (0: deliver what is ready and return at once).
// Timers fall due by the platform clock (under a VirtualClock, when the test advances it).
// Returns the number of handler and socket callbacks made (0 on time-out).
int PumpMessages(std::uint32_t timeoutMs);

// True while the calling thread runs a pass of its loop: a handler, a timer or a socket
// callback is on the stack (of a nested pump too).
bool InsidePass();

// Runs `fn` on the calling thread as the running pass ends: after its handlers and callbacks
// (those of a pass nested in it too), before the pass returns to the pump; at once when no pass
// runs. So a hand-off that wakes another thread (a system call that costs the waker several
// microseconds) need not delay the handler's own work. kFirst goes before every kLast queued:
// work this thread then waits for (a transfer's first step) before wake-ups of other threads.
// FIFO within each order; what `fn` queues runs before the pass returns; exceptions are dropped.
// REQUIRES: `fn` must not wait for anything that the running handler's caller must do first.
enum class AfterPass { kFirst, kLast };
void RunAfterPass(std::function<void()> fn, AfterPass order = AfterPass::kLast);

// As PostMessage, but a message for a window of the calling thread's loop, posted while a pass
// of that loop runs, is delivered as the pass ends (in RunAfterPass's kFirst order) instead of
// waking the loop for another pass. For a thread's own follow-up work (an outcome its socket
// callback found, a record its handler is done with) whose order against other posted
// messages does not matter. A window destroyed meanwhile gets nothing.
bool PostMessageAtPassEnd(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// A descriptor that becomes readable while the calling thread has messages, due timers (real
// clock; under a virtual clock: after an advance) or ready watched sockets. It is an epoll set
// holding the loop's coalescing wake-up eventfd, a timerfd armed for the next timer, and the
// watched sockets. The host polls it for reading and calls PumpMessages(0); readiness may be
// spurious. Stable for the life of the thread; -1 when the loop cannot be set up.
int GetMessageFd();

// A loop for a thread the library itself starts and joins before it unloads (the services'
// thread). A loop made on first use lives until its thread ends and keeps the library loaded
// until then; this one lives from BeginThreadLoop to EndThreadLoop and keeps nothing loaded.
// BeginThreadLoop is false when the thread has (or had) a loop or the descriptors cannot be made.
// EndThreadLoop destroys the windows, timers and watches as a thread's end does; afterwards the
// thread has no loop. REQUIRES: EndThreadLoop before the thread ends.
bool BeginThreadLoop();
void EndThreadLoop();

// Watches a socket for the calling thread's loop: `onReady(revents)` runs on the owner thread
// while `fd` is ready for `events` (POLLIN/POLLOUT/POLLPRI; POLLERR and POLLHUP are always
// reported). Level-triggered: it is called on every pass until the condition is consumed or the
// watch changes. Calling it again for a watched fd replaces events and callback; events 0
// removes the watch. Both are allowed from inside the callback (a replaced callback is not called
// again in the same pass). REQUIRES: UnwatchSocket before the socket is closed.
bool WatchSocket(int fd, short events, std::function<void(short revents)> onReady);
void UnwatchSocket(int fd);

}  // namespace ky::platform
