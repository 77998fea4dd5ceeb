#include "account/KyOwnerThread.h"

#include <atomic>
#include <utility>

namespace ky {

namespace {

// Posted to the owner's window when the last reference went on another thread.
constexpr platform::UINT WM_DESTROY_OBJECT = platform::WM_USER + 0x10E;

}  // namespace

std::uint64_t CThreadBinding::CurrentThreadToken() {
    static std::atomic<std::uint64_t> s_next{0};
    thread_local const std::uint64_t t_token = s_next.fetch_add(1, std::memory_order_relaxed) + 1;
    return t_token;
}

COwnerThread::COwnerThread(std::function<void()> destroy)
    : m_destroy(std::move(destroy)) {
    m_hWnd = platform::CreateHiddenWindow(
        [this](platform::UINT msg, platform::WPARAM, platform::LPARAM) { return OnMessage(msg); });
}

COwnerThread::~COwnerThread() {
    // On another thread the owner thread has ended, and its windows with it.
    if (m_hWnd && IsCurrent()) platform::DestroyWindow(m_hWnd);
}

bool COwnerThread::OnMessage(platform::UINT msg) {
    if (msg == WM_DESTROY_OBJECT) {
        m_destroy();  // may delete this
        return true;
    }
    return msg == platform::WM_TIMER;
}

void COwnerThread::DestroyFromAnyThread() {
    if (IsCurrent() || !platform::PostMessage(m_hWnd, WM_DESTROY_OBJECT, 0, 0)) m_destroy();
}

}  // namespace ky
