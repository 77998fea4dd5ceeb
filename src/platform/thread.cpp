#include "platform/thread.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "platform/errors.h"

namespace ky::platform {
namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> fn;
};

void* ThreadMain(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    SetCurrentThreadName(start->name.c_str());
    try {
        start->fn();
    } catch (...) {
        // A worker's failure must not end the process; the worker simply ends.
    }
    return nullptr;
}

// The event's state, in shared memory for named events. One 32-bit word, so that it works with
// a futex and a holder that dies cannot leave anything locked:
//   bit 0 = signalled, bits 1.. = count of Set() calls that found it unsignalled.
// A waiter that sees the count change knows a Set() happened while it slept, even if a Reset()
// followed before it woke (every waiter present at a Set() is released, as on Windows).
struct SharedState {
    std::atomic<std::uint32_t> word;
    std::uint32_t magic;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
constexpr std::uint32_t kMagic = 0x4B594556;  // "KYEV"

long Futex(std::atomic<std::uint32_t>* addr, int op, std::uint32_t val, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), op, val, timeout, nullptr, 0);
}

std::uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

bool LockHolder(int fd, short type, bool wait);
bool StillNamed(int fd, const std::string& shm);

// Gives up this holder's lock and removes the name when nobody else holds the object. The lock
// goes first: two last holders leaving at once would each see the other's and keep the name.
// Only one holder at a time gets the exclusive lock, and the first removes the name before it
// lets go, so a later one finds the name gone (or another object's) and leaves it.
void LeaveName(int fd, const std::string& shm) {
    LockHolder(fd, F_UNLCK, false);
    if (LockHolder(fd, F_WRLCK, false) && StillNamed(fd, shm)) shm_unlink(shm.c_str());
}

// Names this process holds. Services that live until exit never close their events, so when
// the process ends (or the library unloads) each name this process is the last holder of is
// removed, as it would vanish with its last handle on Windows. Only the creating process sweeps:
// a forked child shares the parent's lock descriptions and must not remove its names.
class HeldNames {
public:
    static HeldNames& Get() {
        static HeldNames* names = new HeldNames;  // never destroyed: events may close after the sweep
        static struct Sweeper {
            ~Sweeper() { names->Sweep(); }
        } sweeper;
        return *names;
    }
    void Add(int fd, const std::string& shm) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held.insert({fd, shm});
    }
    void Remove(int fd, const std::string& shm) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held.erase({fd, shm});
    }
    void Sweep() {
        std::lock_guard<std::mutex> lock(m_lock);
        if (getpid() != m_pid) return;
        for (const auto& [fd, shm] : m_held) LeaveName(fd, shm);
    }

private:
    HeldNames() : m_pid(getpid()) {}
    const pid_t m_pid;
    std::mutex m_lock;
    std::set<std::pair<int, std::string>> m_held;
};

class FutexEvent final : public NamedEvent {
public:
    // `shared`: the state lives in a mapping other processes share (no private futex ops),
    // under the shared-memory name `shmName`.
    FutexEvent(SharedState* state, bool shared, int fd, std::string shmName = {})
        : m_state(state), m_shared(shared), m_fd(fd), m_shmName(std::move(shmName)),
          m_pid(getpid()) {
        if (!m_shmName.empty()) HeldNames::Get().Add(m_fd, m_shmName);
    }

    ~FutexEvent() override {
        if (m_shared) {
            munmap(m_state, sizeof(SharedState));
            if (!m_shmName.empty()) HeldNames::Get().Remove(m_fd, m_shmName);
            // The last holder removes the name, as the object goes with its last handle on
            // Windows; an opener that got the object meanwhile finds the name gone or new, and
            // opens again.
            if (!m_shmName.empty() && getpid() == m_pid) LeaveName(m_fd, m_shmName);
            close(m_fd);  // releases this holder's lock
        } else {
            delete m_state;
        }
    }

    void Set() override {
        std::uint32_t w = m_state->word.load(std::memory_order_acquire);
        for (;;) {
            if (w & 1u) return;
            if (m_state->word.compare_exchange_weak(w, (w + 2u) | 1u, std::memory_order_acq_rel))
                break;
        }
        Futex(&m_state->word, m_shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    }

    void Reset() override { m_state->word.fetch_and(~1u, std::memory_order_acq_rel); }

    bool Wait(std::uint32_t timeoutMs, WaitCanceller& cancel) override {
        const std::uint64_t start = MonotonicMs();
        for (;;) {
            const std::uint32_t seen = m_state->word.load(std::memory_order_acquire);
            if (seen & 1u) return true;
            if (cancel.Cancelled()) return false;
            std::uint64_t left = UINT64_MAX;
            if (timeoutMs != kInfinite) {
                const std::uint64_t elapsed = MonotonicMs() - start;
                if (elapsed >= timeoutMs) return false;
                left = timeoutMs - elapsed;
            }
            if (!WaitEither(seen, cancel, left)) {
                // No vectored wait here: sleep on the event alone, a slice at a time.
                if (Wait(static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 250))))
                    return true;
                continue;
            }
            const std::uint32_t now = m_state->word.load(std::memory_order_acquire);
            if ((now & 1u) || (now >> 1) != (seen >> 1)) return true;
        }
    }

    bool Wait(std::uint32_t timeoutMs) override {
        const std::uint64_t start = MonotonicMs();
        const std::uint32_t seen = m_state->word.load(std::memory_order_acquire);
        if (seen & 1u) return true;
        for (;;) {
            timespec rel{};
            const timespec* timeout = nullptr;
            if (timeoutMs != kInfinite) {
                const std::uint64_t elapsed = MonotonicMs() - start;
                if (elapsed >= timeoutMs) return false;
                const std::uint64_t left = timeoutMs - elapsed;
                rel.tv_sec = static_cast<time_t>(left / 1000);
                rel.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
                timeout = &rel;
            }
            Futex(&m_state->word, m_shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, seen, timeout);
            const std::uint32_t now = m_state->word.load(std::memory_order_acquire);
            if ((now & 1u) || (now >> 1) != (seen >> 1)) return true;
        }
    }

private:
    // One sleep on the event's word (still `seen`) and the canceller's (still 0), at most
    // `leftMs` (UINT64_MAX: no limit). False when the kernel has no futex_waitv.
    bool WaitEither(std::uint32_t seen, WaitCanceller& cancel, std::uint64_t leftMs) {
#ifdef SYS_futex_waitv
        static std::atomic<bool> s_unsupported{false};
        if (s_unsupported.load(std::memory_order_relaxed)) return false;
        futex_waitv waiters[2] = {};
        waiters[0].val = seen;
        waiters[0].uaddr = reinterpret_cast<std::uintptr_t>(&m_state->word);
        waiters[0].flags = FUTEX_32 | (m_shared ? 0 : FUTEX_PRIVATE_FLAG);
        waiters[1].val = 0;
        waiters[1].uaddr = reinterpret_cast<std::uintptr_t>(&cancel.Word());
        waiters[1].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
        timespec deadline{};
        const timespec* timeout = nullptr;
        if (leftMs != UINT64_MAX) {
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += static_cast<time_t>(leftMs / 1000);
            deadline.tv_nsec += static_cast<long>(leftMs % 1000) * 1000000L;
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_nsec -= 1000000000L;
                ++deadline.tv_sec;
            }
            timeout = &deadline;
        }
        if (syscall(SYS_futex_waitv, waiters, 2u, 0u, timeout, CLOCK_MONOTONIC) < 0 &&
            (errno == ENOSYS || errno == EPERM)) {
            s_unsupported.store(true, std::memory_order_relaxed);
            return false;
        }
        return true;
#else
        (void)seen;
        (void)cancel;
        (void)leftMs;
        return false;
#endif
    }

    SharedState* m_state;
    bool m_shared;
    int m_fd;
    std::string m_shmName;  // empty: unnamed
    pid_t m_pid;            // the process that opened it
};

// Named events are per user (a logon session's scope): the uid is part of the object name and
// the object is private to its owner, so another user can neither signal nor block it.
std::string ShmName(const std::string& name) {
    std::string out = "/";
    for (char c : name) out += (c == '/' || c == '\\') ? '_' : c;
    out += ".";
    out += std::to_string(static_cast<unsigned long>(getuid()));
    return out;
}

// Locks byte 0 of the object as an open-file-description lock (dropped by the kernel when the
// holder closes the descriptor or dies; changing its type is atomic).
bool LockHolder(int fd, short type, bool wait) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    int rc;
    do {
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// True while `fd` is the object the name currently refers to: a last holder may have removed
// the name after this one opened it.
bool StillNamed(int fd, const std::string& shm) {
    struct stat held{}, named{};
    return fstat(fd, &held) == 0 && stat(("/dev/shm" + shm).c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// One attempt; `again` is set when the object turned out to be unnamed meanwhile.
std::unique_ptr<NamedEvent> OpenSharedOnce(const std::string& shm, bool create, bool initialState,
                                           bool& again) {
    again = false;
    const int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? kErrFileNotFound : WinErrorFromErrno(errno));
        return nullptr;
    }
    auto fail = [fd](int err) -> std::unique_ptr<NamedEvent> {
        SetLastError(err);
        close(fd);
        return nullptr;
    };
    const bool alone = LockHolder(fd, F_WRLCK, false);
    if (!alone && errno != EAGAIN && errno != EACCES) return fail(WinErrorFromErrno(errno));
    // Someone holds it; an initialising holder keeps us waiting until it is done.
    if (!alone && !LockHolder(fd, F_RDLCK, true)) return fail(WinErrorFromErrno(errno));
    if (!StillNamed(fd, shm)) {
        again = true;
        return fail(kErrFileNotFound);
    }
    if (!alone) {
        struct stat st{};
        if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(SharedState)))
            return fail(kErrInvalidHandle);
    } else {
        if (!create) return fail(kErrFileNotFound);  // only a stale name: nobody holds it
        if (ftruncate(fd, sizeof(SharedState)) != 0) return fail(WinErrorFromErrno(errno));
    }
    void* mem = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) return fail(WinErrorFromErrno(errno));
    auto* state = static_cast<SharedState*>(mem);
    if (alone) {
        new (state) SharedState{};
        state->word.store(initialState ? 1u : 0u, std::memory_order_release);
        state->magic = kMagic;
        if (!LockHolder(fd, F_RDLCK, false)) {
            munmap(mem, sizeof(SharedState));
            return fail(WinErrorFromErrno(errno));
        }
    } else if (state->magic != kMagic) {
        munmap(mem, sizeof(SharedState));
        return fail(kErrInvalidHandle);
    }
    try {
        return std::make_unique<FutexEvent>(state, true, fd, shm);
    } catch (...) {
        munmap(mem, sizeof(SharedState));
        return fail(kErrNotEnoughMemory);
    }
}

// Opens (optionally creates) the shared object and maps it.
//
// Lifetime as on Windows: every holder keeps a shared lock on the object, which the kernel drops
// when the holder closes or dies. A holder that can take the lock exclusively is alone: at open
// it (re)initialises the object, so a stale object left by a process that died never carries its
// old state into a new run (and Open() does not see it); at close it removes the name.
std::unique_ptr<NamedEvent> OpenShared(const std::string& name, bool create, bool initialState) {
    const std::string shm = ShmName(name);
    if (shm.size() > NAME_MAX) {
        SetLastError(kErrInvalidParameter);
        return nullptr;
    }
    // A last holder removing the name between our open and our lock makes us open again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        bool again = false;
        std::unique_ptr<NamedEvent> event = OpenSharedOnce(shm, create, initialState, again);
        if (event || !again) return event;
    }
    SetLastError(kErrInvalidHandle);
    return nullptr;
}

}  // namespace

void WaitCanceller::Cancel() {
    if (m_word.exchange(1, std::memory_order_acq_rel) != 0) return;
    Futex(&m_word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void SetCurrentThreadName(const char* name) {
    char cut[kMaxThreadNameLength + 1] = {};
    if (name) std::strncpy(cut, name, kMaxThreadNameLength);
    pthread_setname_np(pthread_self(), cut);
}

std::string CurrentThreadName() {
    char name[kMaxThreadNameLength + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

bool StartDetachedThread(const char* name, std::function<void()> fn) {
    ThreadStart* arg = nullptr;
    try {
        arg = new ThreadStart{name ? name : "", std::move(fn)};
    } catch (...) {
        SetLastError(kErrNotEnoughMemory);
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete arg;
        SetLastError(kErrNotEnoughMemory);
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    const int rc = pthread_create(&tid, &attr, ThreadMain, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        SetLastError(rc == EAGAIN ? kErrNotEnoughMemory : WinErrorFromErrno(rc));
        return false;
    }
    return true;
}

std::uint64_t CurrentThreadId() {
    thread_local const std::uint64_t id = static_cast<std::uint64_t>(syscall(SYS_gettid));
    return id;
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name, bool initialState) {
    if (name.empty()) {
        try {
            auto state = std::make_unique<SharedState>();
            state->word.store(initialState ? 1u : 0u, std::memory_order_relaxed);
            state->magic = kMagic;
            auto event = std::make_unique<FutexEvent>(state.get(), false, -1);
            state.release();
            return event;
        } catch (...) {
            SetLastError(kErrNotEnoughMemory);
            return nullptr;
        }
    }
    return OpenShared(name, true, initialState);
}

std::unique_ptr<NamedEvent> NamedEvent::Open(const std::string& name) {
    if (name.empty()) {
        SetLastError(kErrInvalidParameter);
        return nullptr;
    }
    return OpenShared(name, false, false);
}

bool NamedEvent::RemoveName(const std::string& name) {
    return !name.empty() && shm_unlink(ShmName(name).c_str()) == 0;
}

}  // namespace ky::platform
