/*
 * Creates a window and remembers its thread for teardown.
 */
#include "platform/owned_window.h"

#include <utility>

#include "platform/thread.h"

namespace ky::platform {

OwnedWindow::OwnedWindow(WindowHandler handler)
    : m_hWnd(CreateHiddenWindow(std::move(handler))), m_ownerThread(CurrentThreadId()) {}

void OwnedWindow::Destroy() {
    if (m_hWnd && CurrentThreadId() == m_ownerThread) DestroyWindow(m_hWnd);
    // Zeroed even on a foreign thread, so later calls do nothing.
    m_hWnd = 0;
}

}  // namespace ky::platform
