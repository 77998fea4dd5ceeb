#include "services/TimeChecker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "module/KyTrace.h"
#include "platform/thread.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "services/ServiceWorkers.h"

namespace ky {

namespace {

// C atoi of the (at most) two characters at `start`; a negative start counts as 0.
int FieldAt(const std::string& text, long start) {
    if (start < 0) start = 0;
    // A field missing at the end reads as 0: in a reply that stops at its second ":" the seconds
    // would start at text.size().
    if (static_cast<std::size_t>(start) >= text.size()) return 0;
    return std::atoi(text.substr(static_cast<std::size_t>(start), 2).c_str());
}

// Gives -1 for a miss. The caller's next search from `p + 1` then restarts at 0 and misses again,
// so ParseServerTime can test its four positions together.
long Find(const std::string& text, char c, long from) {
    if (from < 0) from = 0;
    std::size_t pos = text.find(c, static_cast<std::size_t>(from));
    return pos == std::string::npos ? -1 : static_cast<long>(pos);
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table and must lie in 1 to 12; ParseServerTime checks the month before it asks.
int DaysInMonth(int y, int m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years run from March, which puts the leap day last, so January and February belong to the
    // year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Taking off 399 first makes the division round down for negative years, which keeps yoe
    // within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A socket that is closed on every way out.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) close(m_fd);
    }
    // Two copies would close the same descriptor number twice, and by then it may belong to
    // another thread's file.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

bool SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Waits for `events` on `fd`; false on time-out, error or a stop request.
bool WaitFor(int fd, short events, int stopFd, std::uint32_t ms, short& revents) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    // Fixed once, so that waits restarted after a signal do not add up to more than `ms`.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The floor of 0 matters: a negative time-out would make poll wait without limit.
        int rc = poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(std::max<long>(0, left.count())));
        if (rc < 0 && errno == EINTR) continue;
        // A stop request wins even when `fd` is ready in the same poll.
        if (rc <= 0 || (stopFd >= 0 && fds[1].revents)) return false;
        // poll also reports errors and hang-ups that were not asked for, so true does not promise
        // `events`; the connect step tests POLLOUT itself.
        revents = fds[0].revents;
        return true;
    }
}

}  // namespace

CTimeChecker& CTimeChecker::GetInstance() {
    static std::atomic<CTimeChecker*> instance{nullptr};
    return ServiceInstance(instance);
}

CTimeChecker::CTimeChecker()
    : m_state(std::make_shared<State>()),
      m_lstTimeServer(std::make_shared<const ServerList>()),
      m_workers(CServiceWorkers::Create("ky-clock-check")) {}

CTimeChecker::~CTimeChecker() {
    // The window goes first, because its timer message starts further checks and none should begin
    // once the workers are told to stop.
    m_hWnd.Destroy();
    m_workers->StopAndWait(kServiceShutdownWaitMs);
}

// m_lstTimeServer and m_bStarted have no lock; doing the work on the owner thread is what protects
// them.
void CTimeChecker::Start() {
    m_owner.Run([this] { StartOnOwner(); });
}

void CTimeChecker::StartOnOwner() {
    auto servers = std::make_shared<ServerList>(*m_lstTimeServer);
    for (const Endpoint& server : GetSettings().timeServers) {
        // Every engine start calls Start again; the list must not grow each time.
        bool known = std::any_of(servers->begin(), servers->end(), [&](const Endpoint& e) {
            return e.host == server.host && e.port == server.port;
        });
        // The search covers the growing copy, so an endpoint that the settings name twice is added
        // once.
        if (!known) servers->push_back(server);
    }
    // Every engine start calls Start: a check that runs, or ran, is not started again for the
    // same servers; the hourly timer keeps the verdict fresh.
    if (m_bStarted && servers->size() == m_lstTimeServer->size()) return;
    // Entries are only ever added, so the comparison of sizes above is enough to tell whether the
    // list changed.
    m_lstTimeServer = std::move(servers);
    // The socket library needs no start-up here.
    StartCheckThread();
    if (!m_bStarted && m_hWnd) platform::SetTimer(m_hWnd, TIMER_CHECK_TIME, kCheckPeriodMs);
    m_bStarted = true;
}

// The job captures shared pointers and not `this`, so a check still running does not depend on the
// checker object itself.
void CTimeChecker::StartCheckThread() {
    auto state = m_state;
    auto servers = m_lstTimeServer;
    auto workers = m_workers;
    m_workers->Start([state, servers, workers] { CheckTimeInternal(state, servers, workers); });
}

bool CTimeChecker::OnWindowMessage(platform::UINT msg, platform::WPARAM wParam,
                                   platform::LPARAM) {
    if (msg != platform::WM_TIMER) return false;
    if (wParam == TIMER_CHECK_TIME) StartCheckThread();
    return true;
}

// A check takes this lock only after its network work, so a caller does not wait for a server
// here.
bool CTimeChecker::IsLocalTimeCorrect() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->m_bLocalTimeCorrect;
}

bool CTimeChecker::GetMeasuredOffset(std::int64_t& llOffset) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (!m_state->bOffsetMeasured) return false;
    llOffset = m_state->llOffset;
    return true;
}

void CTimeChecker::CheckTimeInternal(const std::shared_ptr<State>& state,
                                     const std::shared_ptr<const ServerList>& servers,
                                     const std::shared_ptr<CServiceWorkers>& workers) {
    std::string lastServer;
    std::string serverTime;
    NetTime net;
    bool parsed = false;
    for (const Endpoint& server : *servers) {
        if (workers->StopRequested()) return;
        lastServer = server.host;
        std::string reply;
        if (!GetServerTime(server, reply, workers->StopFd())) continue;
        // A reply whose fields do not form a date counts as no reply: ask the next server.
        if (!ParseServerTime(reply, net)) {
            KY_TRACE("bad time reply from %s", server.host.c_str());
            continue;
        }
        serverTime = reply;
        parsed = true;
        break;
    }
    KY_TRACE("GetServerTime result, wstrTimeServer: %s, wstrServerTime: %s", lastServer.c_str(),
             serverTime.c_str());
    if (!parsed) return;

    KY_TRACE("netTime %d.%d.%d %d:%d:%d", net.year, net.month, net.day, net.hour, net.minute,
             net.second);
    std::int64_t now = platform::GetSystemTime();
    NetTime local = FromUnixTime(now);
    KY_TRACE("localTime %d.%d.%d %d:%d:%d", local.year, local.month, local.day, local.hour,
             local.minute, local.second);
    bool correct = IsTimeCorrect(net, now);

    std::lock_guard<std::mutex> guard(state->lock);
    state->m_bLocalTimeCorrect = correct;
    state->bOffsetMeasured = true;
    state->llOffset = ToUnixTime(net) - now;
    if (correct)
        KY_TRACE("m_bLocalTimeCorrect true");
    else
        KY_TRACE("m_bLocalTimeCorrect false");
}

// For "60324 24-01-15 08:30:05" the first "-" is at 8 and the first ":" at 17: the year is read
// from 6, the month from 9, the hour from 15 and the minute from 18. A four-digit year works too,
// since just its last two digits are used.
bool CTimeChecker::ParseServerTime(const std::string& reply, NetTime& out) {
    long p1 = Find(reply, '-', 0);
    long p2 = Find(reply, '-', p1 + 1);
    long p3 = Find(reply, ':', 0);
    long p4 = Find(reply, ':', p3 + 1);
    if (p1 < 0 || p2 < 0 || p3 < 0 || p4 < 0) return false;

    NetTime t;
    t.year = FieldAt(reply, p1 - 2) + 2000;
    t.month = FieldAt(reply, p1 + 1);
    t.day = FieldAt(reply, p2 + 1);
    t.hour = FieldAt(reply, p3 - 2);
    t.minute = FieldAt(reply, p3 + 1);
    t.second = FieldAt(reply, p4 + 1);
    if (t.month < 1 || t.month > 12) return false;
    if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return false;
    // atoi accepts a sign, so a field such as "-5" arrives negative and must be refused here.
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59) return false;
    if (t.second < 0 || t.second > 60) return false;  // 60: a leap second
    out = t;
    return true;
}

// A leap second runs into the next minute: 23:59:60 gives the same value as 00:00:00 of the
// following day.
std::int64_t CTimeChecker::ToUnixTime(const NetTime& t) {
    return DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
               86400 +
           t.hour * 3600 + t.minute * 60 + t.second;
}

CTimeChecker::NetTime CTimeChecker::FromUnixTime(std::int64_t secs) {
    std::int64_t days = secs / 86400;
    std::int64_t rest = secs % 86400;
    // Division rounds toward zero, so times before 1970 need a correction: -1 becomes day -1 with
    // 86399 seconds left, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Inverse of DaysFromCivil.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    NetTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (t.month <= 2));
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest % 3600 / 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

// Because of the year rule, 2 January against 30 December of one year passes. Across a year's end
// only the tolerance counts: 20 December against 10 January passes with 21 days, 1 November
// against 10 January fails.
bool CTimeChecker::IsTimeCorrect(const NetTime& net, std::int64_t localTime) {
    std::int64_t diff = ToUnixTime(net) - localTime;
    return (diff > -kTolerance && diff < kTolerance) || net.year == FromUnixTime(localTime).year;
}

bool CTimeChecker::ResolveHostAddress(const std::string& host, std::string& ip, int stopFd) {
    // A literal as it is; a name's IPv4 address, or its IPv6 one where IPv4 has none or no route.
    ip = platform::ConnectAddressFor(host, stopFd);
    return !ip.empty();
}

bool CTimeChecker::GetServerTime(const Endpoint& server, std::string& reply, int stopFd) {
    KY_TRACE("Try to get time from %s", server.host.c_str());
    std::string ip;
    ResolveHostAddress(server.host, ip, stopFd);
    KY_TRACE("Server IP %s", ip.c_str());
    sockaddr_storage storage{};
    socklen_t addrLen = 0;
    const std::uint16_t port = htons(server.port != 0 ? server.port : kDaytimePort);
    auto* addr4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* addr6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &addr4->sin_addr) == 1) {
        addr4->sin_family = AF_INET;
        addr4->sin_port = port;
        addrLen = sizeof *addr4;
    } else if (!ip.empty() && inet_pton(AF_INET6, ip.c_str(), &addr6->sin6_addr) == 1) {
        addr6->sin6_family = AF_INET6;
        addr6->sin6_port = port;
        addrLen = sizeof *addr6;
    } else {
        KY_TRACE("server ip error");
        return false;
    }

    Socket sock(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd() < 0) {
        KY_TRACE("can not create socket");
        return false;
    }
    timeval timeout{};
    timeout.tv_sec = kReceiveWaitMs / 1000;
    if (setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        KY_TRACE("set timeout error");
        return false;
    }
    if (!SetBlocking(sock.fd(), false)) {
        KY_TRACE("set not waiting error");
        return false;
    }
    int rc = connect(sock.fd(), reinterpret_cast<const sockaddr*>(&storage), addrLen);
    if (rc != 0 && errno != EINPROGRESS) {
        KY_TRACE("connect error");
        return false;
    }
    short revents = 0;
    int soError = 0;
    socklen_t soLen = sizeof soError;
    if (!WaitFor(sock.fd(), POLLOUT, stopFd, kConnectWaitMs, revents) || !(revents & POLLOUT) ||
        getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0 || soError != 0) {
        KY_TRACE("select error");
        return false;
    }
    if (!SetBlocking(sock.fd(), true)) {
        KY_TRACE("set waiting error");
        return false;
    }
    // One receive: the poll stands in for the receive time-out so that unloading can cut it short.
    if (!WaitFor(sock.fd(), POLLIN, stopFd, kReceiveWaitMs, revents)) return false;
    char buffer[kMaxReplyBytes];
    ssize_t n = recv(sock.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    reply.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

void CTimeChecker::SetLocalTimeCorrectForTesting(bool correct) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->m_bLocalTimeCorrect = correct;
}

void CTimeChecker::SetMeasuredOffsetForTesting(bool measured, std::int64_t llOffset) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->bOffsetMeasured = measured;
    m_state->llOffset = llOffset;
}

bool CTimeChecker::WaitForChecksForTesting(std::uint32_t ms) {
    // The empty task lets a Start handed over earlier launch its check before the workers are
    // asked whether they are idle.
    m_owner.RunAndWait([] {});
    return m_workers->WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

}  // namespace ky
