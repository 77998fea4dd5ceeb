#include "net/asyn/asyn_tcp_socket.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/env.h"
#include "platform/errors.h"
#include "platform/tcp_socket.h"
#include "services/ServiceWorkers.h"

namespace ky::win32::net {

namespace {

constexpr std::uintptr_t kTimerId = 0;

// The lookup threads, known to the library's unload, which waits for them (bounded). Never
// destroyed: a lookup may outlive every socket.
CServiceWorkers& LookupWorkers() {
    static std::shared_ptr<CServiceWorkers>* workers =
        new std::shared_ptr<CServiceWorkers>(CServiceWorkers::Create("ky-http-lookup"));
    return **workers;
}

std::atomic<std::uint64_t> g_lookupSeq{0};

// Packs two 16-bit halves the way on_window_message() unpacks them: (0, 11001) becomes 0x2AF90000,
// whose high half is 11001 again.
LPARAM MakeLParam(int low, int high) {
    return static_cast<LPARAM>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) |
                               static_cast<std::uint32_t>(low & 0xFFFF));
}

}  // namespace

// The result area of one host lookup, shared by the socket and its worker; the worker fills it
// before posting WM_ASYN_HOST_RESOLVED, so the owner reads it after the post.
struct asyn_tcp_socket::lookup {
    std::uint64_t seq = 0;
    std::mutex mutex;
    std::uint32_t address = platform::kInaddrNone;
    bool ipv6 = false;
    std::uint8_t address6[16] = {};
};

// ---- safe_tcp_window ----

safe_tcp_window* safe_tcp_window::create(asyn_tcp_socket* socket) {
    auto* w = new (std::nothrow) safe_tcp_window(socket);
    if (!w) return nullptr;
    w->m_hWnd = platform::CreateHiddenWindow(
        [w](UINT msg, WPARAM wParam, LPARAM lParam) { return w->on_message(msg, wParam, lParam); });
    if (!w->m_hWnd) {
        delete w;
        return nullptr;
    }
    return w;
}

// Cuts the link to the socket first, so a message still being handled can no longer reach it. When
// called from inside dispatch(), as when an event destroys the socket, deletion waits for the
// outermost leave().
void safe_tcp_window::destroy() {
    m_pSocket = nullptr;
    if (m_hWnd) {
        const platform::HWND h = m_hWnd;
        m_hWnd = 0;
        m_bDestroySeen = true;
        platform::DestroyWindow(h);
    }
    if (m_nDepth > 0)
        m_bDeleteOnFinal = true;
    else
        delete this;
}

// Counts nested handlers. f may destroy the socket, so only the window object, kept alive by the
// depth, is touched afterwards.
template <class F>
void safe_tcp_window::dispatch(F&& f) {
    ++m_nDepth;
    if (m_pSocket) f(*m_pSocket);
    leave();
}

void safe_tcp_window::leave() {
    if (--m_nDepth == 0 && m_bDeleteOnFinal) {
        m_bDeleteOnFinal = false;
        delete this;
    }
}

bool safe_tcp_window::on_message(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_ASYN_SOCKET_NOTIFY:
        case WM_ASYN_HOST_RESOLVED:
        case WM_ASYN_SOCKET_ERROR:
            dispatch([&](asyn_tcp_socket& s) { s.on_window_message(msg, wParam, lParam); });
            return true;
        case platform::WM_TIMER:
            if (wParam == kTimerId)
                dispatch([](asyn_tcp_socket& s) {
                    // A timer message left over after close() finds the state idle and is ignored.
                    // In error_pending the time-out wins: report_error() closes, and the raised
                    // generation voids the posted error.
                    if (s.m_state != asyn_tcp_socket::idle) s.report_error(kErrTimeout);
                });
            return true;
        default:
            return false;
    }
}

// ---- asyn_tcp_socket ----

asyn_tcp_socket::asyn_tcp_socket(asyn_tcp_socket_event* event)
    : m_event(event), m_alive(std::make_shared<bool>(true)) {}

// shutdown() needs the members intact; clearing the flag afterwards tells callers still on the
// stack, which hold their own copy of the pointer, that the object is gone.
asyn_tcp_socket::~asyn_tcp_socket() {
    shutdown();
    *m_alive = false;
}

bool asyn_tcp_socket::open(const std::string& host, std::uint16_t port) {
    // A socket stays open until shutdown(): close() keeps the window, host and port, so a later
    // send() connects to the same target again.
    if (m_window || host.empty() || port == 0) return false;
    m_window = safe_tcp_window::create(this);
    if (!m_window) return false;
    m_host = host;
    m_port = port;
    return true;
}

bool asyn_tcp_socket::send(const char* data, int len) {
    // One buffer at a time: a second send() is refused until the first has gone out completely or
    // the connection is closed.
    if (!m_window || !m_sendBuf.empty() || !data || len <= 0) return false;
    try {
        m_sendBuf.assign(data, static_cast<std::size_t>(len));
    } catch (...) {
        return false;
    }
    m_sendOffset = 0;
    // While set, report_error() posts errors instead of calling on_error() inside send(). The
    // event's on_send_complete() may still run in here and destroy the socket, hence the check of
    // the copied flag.
    m_inSend = true;
    std::shared_ptr<bool> alive = m_alive;
    start();
    if (*alive) m_inSend = false;
    return true;
}

void asyn_tcp_socket::start() {
    switch (m_state) {
        case connected:
            do_send();
            return;
        case resolving:
        case connecting:
        case error_pending:
            return;
        default:
            break;
    }
    int err = 0;
    m_socket = platform::TcpCreate(&err);
    if (m_socket < 0) {
        defer_error(err ? err : platform::kWsaENoBufs);
        return;
    }
    m_address = platform::ParseIPv4(m_host);
    m_ipv6 = m_address == platform::kInaddrNone && platform::ParseIPv6(m_host, m_address6);
    if (m_address != platform::kInaddrNone || m_ipv6) {
        connect_to_address();
        return;
    }
    std::shared_ptr<lookup> l;
    try {
        l = std::make_shared<lookup>();
    } catch (...) {
        defer_error(platform::kErrNotEnoughMemory);
        return;
    }
    l->seq = ++g_lookupSeq;
    const platform::HWND hwnd = m_window->hwnd();
    std::string host = m_host;
    const bool started = LookupWorkers().Start([l, hwnd, host] {
        // IPv4 first; IPv6 only where the name has no IPv4 address or no route to it.
        const std::string text = platform::ConnectAddressFor(host, LookupWorkers().StopFd());
        const std::uint32_t a = platform::ParseIPv4(text);
        bool found = a != platform::kInaddrNone;
        {
            std::lock_guard<std::mutex> lock(l->mutex);
            l->address = a;
            if (!found) found = l->ipv6 = platform::ParseIPv6(text, l->address6);
        }
        const int err = found ? 0 : platform::kWsaHostNotFound;
        platform::PostMessage(hwnd, WM_ASYN_HOST_RESOLVED, static_cast<WPARAM>(l->seq),
                              MakeLParam(0, err));
    });
    if (!started) {
        defer_error(platform::kWsaENoBufs);
        return;
    }
    m_lookup = std::move(l);
    m_state = resolving;
    restart_timer();
}

void asyn_tcp_socket::connect_to_address() {
    if (m_ipv6) {
        // The socket made before the address was known is IPv4: this one takes its place.
        int err = 0;
        platform::TcpClose(m_socket);
        m_socket = platform::TcpCreate(&err, true);
        if (m_socket < 0) {
            defer_error(err ? err : platform::kWsaENoBufs);
            return;
        }
    }
    const int rc = m_ipv6 ? platform::TcpConnect6(m_socket, m_address6, m_port)
                          : platform::TcpConnect(m_socket, m_address, m_port);
    if (rc != 0 && rc != platform::kWsaEWouldBlock) {
        defer_error(rc);
        return;
    }
    m_state = connecting;
    update_watch();
    restart_timer();
}

void asyn_tcp_socket::on_window_message(UINT msg, WPARAM wParam, LPARAM lParam) {
    const int high = static_cast<int>((static_cast<std::uint64_t>(lParam) >> 16) & 0xFFFF);
    if (msg == WM_ASYN_HOST_RESOLVED) {
        if (m_state != resolving || !m_lookup || m_lookup->seq != wParam) return;
        std::uint32_t a;
        {
            std::lock_guard<std::mutex> lock(m_lookup->mutex);
            a = m_lookup->address;
            m_ipv6 = m_lookup->ipv6;
            std::copy(std::begin(m_lookup->address6), std::end(m_lookup->address6), m_address6);
        }
        m_lookup.reset();
        if (high != 0) {
            report_error(high);
            return;
        }
        m_address = a;
        connect_to_address();
        if (m_state == error_pending) return;
    } else if (msg == WM_ASYN_SOCKET_ERROR) {
        if (m_state != error_pending || static_cast<std::uint64_t>(lParam) != m_generation) return;
        close();
        m_event->on_error(static_cast<int>(wParam));
    } else if (msg == WM_ASYN_SOCKET_NOTIFY) {
        if (static_cast<int>(wParam) != m_socket || m_socket < 0) return;
        on_notify(static_cast<int>(lParam & 0xFFFF), high);
    }
}

void asyn_tcp_socket::on_ready(short revents) {
    if (m_state == connecting) {
        // Writability or an error ends the connect attempt; the pending socket error, 0 on
        // success, decides which way.
        if (revents & (POLLOUT | POLLERR | POLLHUP))
            on_notify(FD_CONNECT, platform::TcpPendingError(m_socket));
        return;
    }
    if (m_state != connected) return;
    if (revents & POLLERR) {
        const int err = platform::TcpPendingError(m_socket);
        if (err != 0) {
            report_error(err);
            return;
        }
    }
    const std::uint64_t gen = m_generation;
    std::shared_ptr<bool> alive = m_alive;
    if ((revents & POLLOUT) && m_sendOffset < static_cast<int>(m_sendBuf.size())) {
        on_notify(FD_WRITE, 0);
        if (!*alive || gen != m_generation || m_state != connected) return;
    }
    // A hang-up also reads, so bytes that arrived before it are delivered before do_recv() sees
    // the end.
    if (!(revents & (POLLIN | POLLHUP))) return;
    // A full block suggests more is waiting: read on, a few blocks per pass, as a run of
    // read notifications would.
    for (int i = 0; i < kRecvBurst; ++i) {
        // Set again only by a do_recv() that fills the block, so a short read or an empty socket
        // ends the pass.
        m_lastRecvFull = false;
        on_notify(FD_READ, 0);
        if (!*alive || gen != m_generation || m_state != connected || !m_lastRecvFull) return;
    }
}

void asyn_tcp_socket::on_notify(int event, int error) {
    if (m_state == connecting) {
        if (event != FD_CONNECT) return;
    } else if (m_state == connected) {
        if (event != FD_READ && event != FD_WRITE && event != FD_CLOSE) return;
    } else {
        return;
    }
    if (error != 0) {
        report_error(error);
        return;
    }
    switch (event) {
        case FD_CONNECT: {
            std::uint32_t la = 0, ra = 0;
            std::uint16_t lp = 0, rp = 0;
            platform::TcpLocalAddress(m_socket, la, lp);
            platform::TcpPeerAddress(m_socket, ra, rp);
            m_state = connected;
            update_watch();
            // update_watch() may have put the socket into error_pending; then the event gets the
            // error without an on_connect().
            if (m_state != connected) return;
            restart_timer();
            const std::uint64_t gen = m_generation;
            std::shared_ptr<bool> alive = m_alive;
            m_event->on_connect(la, lp, ra, rp);
            // Data queued before the connection was up goes out now (Winsock's first FD_WRITE).
            if (*alive && gen == m_generation && m_state == connected && !m_sendBuf.empty())
                do_send();
            return;
        }
        case FD_WRITE:
            do_send();
            return;
        case FD_READ:
            do_recv();
            return;
        case FD_CLOSE: {
            const std::uint64_t gen = m_generation;
            std::shared_ptr<bool> alive = m_alive;
            while (*alive && gen == m_generation && m_state == connected) do_recv();
            return;
        }
        default:
            return;
    }
}

// Sends until the buffer is empty or the system takes no more. With 10 bytes queued and 6
// accepted, m_sendOffset becomes 6 and the next round offers the last 4.
void asyn_tcp_socket::do_send() {
    const int total = static_cast<int>(m_sendBuf.size());
    while (m_sendOffset < total) {
        const int chunk = std::min(kSendBlock, total - m_sendOffset);
        const long n = platform::TcpSend(m_socket, m_sendBuf.data() + m_sendOffset,
                                         static_cast<std::size_t>(chunk));
        if (n < 0) {
            // TcpSend() returns failures as negated codes. With bytes left, update_watch() asks
            // for POLLOUT, and that readiness brings control back here.
            if (-n == platform::kWsaEWouldBlock) {
                update_watch();
                m_event->on_send_progress(m_sendOffset, total);
                return;
            }
            report_error(static_cast<int>(-n));
            return;
        }
        m_sendOffset += static_cast<int>(n);
    }
    // Emptied before the event, so on_send_complete() may call send() again; update_watch() drops
    // POLLOUT, which would otherwise keep firing on a writable socket with nothing to send.
    m_sendBuf.clear();
    m_sendOffset = 0;
    update_watch();
    m_event->on_send_complete(total);
}

void asyn_tcp_socket::do_recv() {
    if (!m_recvBlock) {
        m_recvBlock.reset(new (std::nothrow) char[kRecvBlock]);
        if (!m_recvBlock) {
            report_error(platform::kErrNotEnoughMemory);
            return;
        }
    }
    const long n = platform::TcpRecv(m_socket, m_recvBlock.get(), kRecvBlock);
    if (n <= 0) {
        // Zero means the peer has finished sending. close() also discards unconsumed bytes, so the
        // event must have taken what it needs by then.
        if (n == 0) {
            close();
            m_event->on_close();
        } else if (-n != platform::kWsaEWouldBlock) {
            report_error(static_cast<int>(-n));
        }
        return;
    }
    m_lastRecvFull = n == kRecvBlock;
    // Each received block starts the time-out afresh, which makes it a limit on inactivity, not on
    // the whole transfer.
    restart_timer();
    // With nothing left over from before, the block goes to the event as it is.
    const bool direct = m_recvBuf.empty();
    if (!direct) {
        try {
            m_recvBuf.append(m_recvBlock.get(), static_cast<std::size_t>(n));
        } catch (...) {
            report_error(platform::kErrNotEnoughMemory);
            return;
        }
    }
    const char* data = direct ? m_recvBlock.get() : m_recvBuf.data();
    const int len = direct ? static_cast<int>(n) : static_cast<int>(m_recvBuf.size());
    const std::uint64_t gen = m_generation;
    std::shared_ptr<bool> alive = m_alive;
    int consumed = 0;
    const int rc = m_event->on_recv(data, len, consumed);
    if (!*alive || rc != 0 || gen != m_generation || m_state != connected) {
        // Stopped: what was not consumed waits for the next notification.
        if (*alive && gen == m_generation && direct && m_state == connected) {
            try {
                m_recvBuf.assign(data, static_cast<std::size_t>(len));
            } catch (...) {
            }
        }
        return;
    }
    // The event's count is clamped to the data, then the rest is kept: 60 consumed of 100 leaves
    // 40, and a following block of 50 is offered as 90 bytes.
    const std::size_t drop = static_cast<std::size_t>(std::clamp(consumed, 0, len));
    try {
        if (direct) {
            if (drop < static_cast<std::size_t>(len)) m_recvBuf.assign(data + drop, static_cast<std::size_t>(len) - drop);
        } else if (drop == m_recvBuf.size()) {
            m_recvBuf.clear();
        } else {
            m_recvBuf.erase(0, drop);
        }
    } catch (...) {
        report_error(platform::kErrNotEnoughMemory);
    }
}

void asyn_tcp_socket::report_error(int code) {
    if (m_inSend) {
        defer_error(code);
        return;
    }
    // close() runs before on_error(), so the event finds the socket idle and may start over;
    // nothing is touched after the call because the event may destroy the object.
    close();
    m_event->on_error(code);
}

void asyn_tcp_socket::defer_error(int code) {
    // error_pending holds back sending and notifications until the message is handled. The message
    // carries the generation, so a close() in between cancels it.
    m_state = error_pending;
    if (!m_window ||
        !platform::PostMessage(m_window->hwnd(), WM_ASYN_SOCKET_ERROR, static_cast<WPARAM>(code),
                               static_cast<LPARAM>(m_generation))) {
        // Nothing can carry the error later; the connection ends quietly as after close().
        close();
    }
}

// The worker is not stopped; it finishes with its own share of the area, and its message then
// matches no lookup.
void asyn_tcp_socket::cancel_lookup() { m_lookup.reset(); }

void asyn_tcp_socket::close() {
    cancel_lookup();
    if (m_socket >= 0) {
        // Unwatched while the descriptor is still ours, since the system may reuse the number
        // after the close.
        if (m_watched) platform::UnwatchSocket(m_socket);
        platform::TcpClose(m_socket);
        m_socket = -1;
    }
    m_watched = 0;
    stop_timer();
    m_sendBuf.clear();
    m_sendOffset = 0;
    m_recvBuf.clear();
    m_state = idle;
    ++m_generation;
}

void asyn_tcp_socket::shutdown() {
    close();
    if (m_window) {
        safe_tcp_window* w = m_window;
        m_window = nullptr;
        w->destroy();
    }
    m_host.clear();
    m_port = 0;
    m_address = platform::kInaddrNone;
    m_ipv6 = false;
}

void asyn_tcp_socket::set_timeout(int ms) {
    m_timeout = ms;
    restart_timer();
}

void asyn_tcp_socket::restart_timer() {
    if (!m_window || m_timeout <= 0 || m_state == idle) {
        stop_timer();
        return;
    }
    if (platform::SetTimer(m_window->hwnd(), kTimerId, static_cast<std::uint32_t>(m_timeout)))
        m_timer = static_cast<int>(kTimerId);
}

void asyn_tcp_socket::stop_timer() {
    if (m_timer >= 0 && m_window) platform::KillTimer(m_window->hwnd(), kTimerId);
    m_timer = -1;
}

void asyn_tcp_socket::update_watch() {
    if (m_socket < 0) return;
    // POLLOUT is wanted during the connect and while bytes are unsent; reading is watched for as
    // long as the connection is up.
    short want = 0;
    if (m_state == connecting)
        want = POLLOUT;
    else if (m_state == connected)
        want = static_cast<short>(POLLIN | (m_sendOffset < static_cast<int>(m_sendBuf.size()) ? POLLOUT : 0));
    if (want == m_watched) return;
    if (want == 0) {
        platform::UnwatchSocket(m_socket);
        m_watched = 0;
        return;
    }
    safe_tcp_window* w = m_window;
    const int fd = m_socket;
    const std::uint64_t gen = m_generation;
    if (!w) return;
    // The watch runs the socket's notifications the way the window runs its messages.
    std::weak_ptr<bool> alive = m_alive;
    // The object is captured as a bare pointer, so the flag is checked before any member;
    // descriptor and generation then reject readiness of an earlier connection, even if the number
    // was reused.
    const bool ok = platform::WatchSocket(fd, want, [this, alive, fd, gen](short revents) {
        auto a = alive.lock();
        if (!a || !*a || fd != m_socket || gen != m_generation || !m_window) return;
        m_window->dispatch([revents](asyn_tcp_socket& s) { s.on_ready(revents); });
    });
    if (ok)
        m_watched = want;
    else
        defer_error(platform::kWsaENoBufs);
}

}  // namespace ky::win32::net
