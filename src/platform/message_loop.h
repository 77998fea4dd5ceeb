// Owner-thread message loop with hidden "windows".
//
// A window is bound to the thread that created it; its handler runs only on that thread, while
// that thread pumps (KyAccount_PumpMessages or the descriptor of KyAccount_GetMessageFd).
//
// Guarantees:
// - PostMessage may be called from any thread. Messages to one window are delivered in the
//   order they were posted (FIFO across all senders as serialised by the queue lock).
// - SetTimer(id, ms) delivers WM_TIMER (wParam = id) every `ms` of the platform clock; setting
//   an existing id re-arms it with the new period. KillTimer stops it.
// - DestroyWindow drops every message still queued for the window and all its timers; the
//   handler is never called again once DestroyWindow returned. Posting to a destroyed window
//   (or a handle never issued) is safe and returns false. Handles are never reused.
// - A handler may post, create windows and destroy windows, its own included.
// - A handler returns true when it handled the message; false means default processing (for
//   the hidden windows: the message is dropped).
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

// Creates a hidden window owned by the calling thread. Returns 0 on failure.
HWND CreateHiddenWindow(WindowHandler handler);

// REQUIRES: called on the owner thread (a call from another thread fails and returns false).
bool DestroyWindow(HWND hwnd);

// Any thread. False when the window does not exist (any more).
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// REQUIRES: owner thread. `elapseMs` 0 is treated as 1.
bool SetTimer(HWND hwnd, std::uintptr_t id, std::uint32_t elapseMs);
bool KillTimer(HWND hwnd, std::uintptr_t id);

bool IsWindow(HWND hwnd);

// Pumps the calling thread: delivers every queued message and every due timer, then waits for
// more until `timeoutMs` of real time elapsed (0: deliver what is ready and return). Timers
// fall due by the platform clock (under a VirtualClock, when the test advances it).
// Returns the number of messages and timer ticks delivered.
int PumpMessages(std::uint32_t timeoutMs);

// A descriptor that becomes readable while the calling thread has messages or due timers.
// The host polls it and calls PumpMessages(0). Stable for the life of the thread.
int GetMessageFd();

// Watches a socket for the calling thread's loop: `onReady(events)` runs on the owner thread
// when `fd` is readable/writable (poll events). Replacing or clearing (events = 0) is allowed
// from inside the callback.
bool WatchSocket(int fd, short events, std::function<void(short revents)> onReady);
void UnwatchSocket(int fd);

}  // namespace ky::platform
