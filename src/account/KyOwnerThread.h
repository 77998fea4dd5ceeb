// The thread an object of the account layer belongs to, and the hand-over of the object's
// destruction to that thread.
//
// The account object and the objects it hands out are apartment-bound: every method answers
// RPC_E_WRONG_THREAD with nothing done unless it is called on the thread that created the
// object (KY_OWNER_THREAD_ONLY). AddRef and Release alone work on any thread, since they cannot
// fail; the last Release may then come from another thread, and the object is destroyed on its
// own thread all the same, at that thread's next pump.
#pragma once

#include <cstdint>
#include <functional>

#include "kyaccount/ky_com.h"
#include "platform/message_loop.h"

namespace ky {

// The thread that constructed the binding.
class CThreadBinding {
public:
    CThreadBinding() : m_thread(CurrentThreadToken()) {}
    bool IsCurrent() const { return CurrentThreadToken() == m_thread; }

    // A number for the calling thread, never given to another thread of the process (system
    // thread ids are reused once a thread has ended).
    static std::uint64_t CurrentThreadToken();

private:
    std::uint64_t m_thread;
};

class COwnerThread {
public:
    // Binds to the calling thread and creates a hidden window there (it also answers WM_TIMER,
    // which nothing sets on it). `destroy` is what DestroyFromAnyThread runs; it must check that
    // the object is still unreferenced (a callback on the owner thread may have revived it).
    explicit COwnerThread(std::function<void()> destroy);
    // REQUIRES: the owner thread, or any thread once the owner thread has ended.
    ~COwnerThread();
    COwnerThread(const COwnerThread&) = delete;
    COwnerThread& operator=(const COwnerThread&) = delete;

    bool IsCurrent() const { return m_thread.IsCurrent(); }

    // The object's last reference went: runs `destroy` now on the owner thread (or on any
    // thread when the owner thread has ended), and otherwise posts it to the owner thread.
    void DestroyFromAnyThread();

private:
    bool OnMessage(platform::UINT msg);

    CThreadBinding m_thread;
    std::function<void()> m_destroy;
    platform::HWND m_hWnd = 0;
};

}  // namespace ky

// First statement of every method of an apartment-bound object (`owner`: its COwnerThread or
// CThreadBinding).
#define KY_OWNER_THREAD_ONLY(owner)                       \
    do {                                                  \
        if (!(owner).IsCurrent()) return RPC_E_WRONG_THREAD; \
    } while (0)
