// OwnedWindow: the hidden window of one long-lived object, bound to the thread that made it.
//
// Destroy (and the destructor) destroys the window only on that thread; from any other thread it
// leaves it alone, since only the owner thread may destroy it and when that thread is gone, so is
// the window. Converts to the HWND (0 when creation failed), so the holder posts and sets timers
// on it as on a plain handle.
#pragma once

#include <cstdint>

#include "platform/message_loop.h"

namespace ky::platform {

class OwnedWindow {
public:
    explicit OwnedWindow(WindowHandler handler);
    // Routes the window's messages to owner->*onMessage.
    template <class T>
    OwnedWindow(T* owner, bool (T::*onMessage)(UINT, WPARAM, LPARAM))
        : OwnedWindow([owner, onMessage](UINT msg, WPARAM wParam, LPARAM lParam) {
              return (owner->*onMessage)(msg, wParam, lParam);
          }) {}
    ~OwnedWindow() { Destroy(); }
    OwnedWindow(const OwnedWindow&) = delete;
    OwnedWindow& operator=(const OwnedWindow&) = delete;

    // Idempotent; see above for the thread rule.
    void Destroy();

    operator HWND() const { return m_hWnd; }

private:
    HWND m_hWnd = 0;
    std::uint64_t m_ownerThread = 0;
};

}  // namespace ky::platform
