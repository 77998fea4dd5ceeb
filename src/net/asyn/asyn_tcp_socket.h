// asyn_tcp_socket: one non-blocking TCP client connection driven by the owner thread's message
// loop; safe_tcp_window: its hidden window. IPv4, or IPv6 for an IPv6 literal host and for a
// name without an IPv4 address or a route to it.
//
// Everything runs on the thread that called open(), which must pump messages. Host lookup,
// connect, send and receive complete through notifications on that thread and reach the
// asyn_tcp_socket_event. A host name is looked up on a short worker thread that posts its result
// back; an address literal (dotted IPv4, IPv6 with or without brackets) skips the lookup.
//
// Failures reach the event as on_error(code) after the socket was closed: the Windows socket
// number (10061 refused, 10054 reset, 11001 host not found, ...) or 995 when the inactivity
// time-out expired. send() never calls on_error from inside itself: failures it detects are
// deferred to a posted message. The event may call send(), close() or shutdown() from inside any
// callback, and may destroy the socket there; nothing further is delivered for the old
// connection then.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/message_loop.h"

namespace ky::win32::net {

using platform::LPARAM;
using platform::UINT;
using platform::WPARAM;

constexpr UINT WM_ASYN_SOCKET_NOTIFY = platform::WM_USER + 1;  // wParam socket, lParam event|error<<16
constexpr UINT WM_ASYN_HOST_RESOLVED = platform::WM_USER + 2;  // lParam error<<16
constexpr UINT WM_ASYN_SOCKET_ERROR = platform::WM_USER + 3;   // wParam error code

// Socket event bits in the low word of WM_ASYN_SOCKET_NOTIFY's lParam (Winsock's FD_* values).
constexpr int FD_READ = 0x01;
constexpr int FD_WRITE = 0x02;
constexpr int FD_OOB = 0x04;
constexpr int FD_ACCEPT = 0x08;
constexpr int FD_CONNECT = 0x10;
constexpr int FD_CLOSE = 0x20;

constexpr int kSendBlock = 8192;
constexpr int kRecvBlock = 40960;
constexpr int kRecvBurst = 8;  // receives at most per readiness pass
constexpr int kErrTimeout = 995;

class asyn_tcp_socket_event {
public:
    virtual ~asyn_tcp_socket_event() = default;
    // Addresses in network byte order, ports in host order (0 when unreadable).
    virtual int on_connect(std::uint32_t localAddr, std::uint16_t localPort,
                           std::uint32_t remoteAddr, std::uint16_t remotePort) = 0;
    virtual int on_send_complete(int total) = 0;
    virtual int on_send_progress(int sent, int total) { return 0; }
    // `data` holds every received byte not consumed yet; set `consumed` to what was used (those
    // bytes are dropped from the front). A non-zero result stops delivery of this block.
    virtual int on_recv(const char* data, int len, int& consumed) = 0;
    virtual int on_error(int code) = 0;
    // The peer ended the stream, after every byte received before it went to on_recv.
    virtual int on_close() = 0;
};

class asyn_tcp_socket;

// The socket's hidden window. It forwards the socket's messages and timer, and may be destroyed
// from inside one of its own handlers: the object then deletes itself once the handler returned.
class safe_tcp_window {
public:
    // Null when the window cannot be created.
    static safe_tcp_window* create(asyn_tcp_socket* socket);
    // Detaches the socket and destroys the window; the object is deleted now, or after the
    // handler that is running returns.
    void destroy();

    platform::HWND hwnd() const { return m_hWnd; }
    // Runs a socket callback the way a window message is run (deletion deferred past it).
    template <class F>
    void dispatch(F&& f);

private:
    explicit safe_tcp_window(asyn_tcp_socket* socket) : m_pSocket(socket) {}
    ~safe_tcp_window() = default;
    bool on_message(UINT msg, WPARAM wParam, LPARAM lParam);
    void leave();

    asyn_tcp_socket* m_pSocket;
    bool m_bDeleteOnFinal = false;
    bool m_bDestroySeen = false;
    int m_nDepth = 0;
    platform::HWND m_hWnd = 0;
};

class asyn_tcp_socket {
public:
    enum state_t { idle = 0, resolving = 1, connecting = 2, connected = 3, error_pending = 4 };

    explicit asyn_tcp_socket(asyn_tcp_socket_event* event);
    virtual ~asyn_tcp_socket();
    asyn_tcp_socket(const asyn_tcp_socket&) = delete;
    asyn_tcp_socket& operator=(const asyn_tcp_socket&) = delete;

    // Creates the window for `host` (name, dotted IPv4 or IPv6) and `port`; does not connect. False
    // when a window exists already, the host is empty, the port 0 or the window cannot be made.
    bool open(const std::string& host, std::uint16_t port);
    // Queues `data` and connects when needed. False (nothing changes) without a window, with
    // earlier data still unsent, or for empty data; later failures arrive as on_error.
    bool send(const char* data, int len);
    // Ends the connection without a callback; the window, host and port stay, so the next
    // send() reconnects.
    void close();
    // close(), then destroys the window and forgets host, port and address.
    void shutdown();
    // Inactivity time-out in ms (restarted on connect and on every received block); -1 or 0: none.
    void set_timeout(int ms);

    int state() const { return m_state; }
    bool has_window() const { return m_window != nullptr; }
    const std::string& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }

private:
    friend class safe_tcp_window;
    struct lookup;

    void start();
    void connect_to_address();
    void on_window_message(UINT msg, WPARAM wParam, LPARAM lParam);
    void on_notify(int event, int error);
    void on_ready(short revents);
    void do_send();
    void do_recv();
    void report_error(int code);
    void defer_error(int code);
    void cancel_lookup();
    void restart_timer();
    void stop_timer();
    void update_watch();

    int m_state = idle;
    asyn_tcp_socket_event* m_event;
    safe_tcp_window* m_window = nullptr;
    int m_socket = -1;
    std::string m_sendBuf;
    int m_sendOffset = 0;
    std::string m_recvBuf;                // received bytes the event has not consumed yet
    std::unique_ptr<char[]> m_recvBlock;  // one receive's worth, reused
    std::string m_host;
    std::uint16_t m_port = 0;
    std::uint32_t m_address = 0xFFFFFFFFu;
    bool m_ipv6 = false;              // connect to m_address6 instead
    std::uint8_t m_address6[16] = {};
    std::shared_ptr<lookup> m_lookup;  // the pending host lookup, shared with its worker
    int m_timeout = -1;
    int m_timer = -1;
    short m_watched = 0;        // events the loop watches for on m_socket
    std::uint64_t m_generation = 0;  // bumped by close(): a callback knows its connection ended
    std::shared_ptr<bool> m_alive;   // false once destroyed: a callback knows the object is gone
    bool m_inSend = false;           // inside send(): errors are deferred
    bool m_lastRecvFull = false;     // the last receive filled a whole block
};

}  // namespace ky::win32::net
