/*
 * Runs scripted HTTP or HTTPS answers on httplib and records each request before answering it. The
 * constructor sets up certificates, limits and the socket, binds, and starts a listener thread.
 * Worker threads then enter Impl::Serve, which captures the request, gets an Answer from Choose,
 * waits out its delay, and sends it or breaks the connection. The test's setters and the workers
 * share the scripts and captures under one mutex. One condition variable wakes both tests that
 * wait for requests and answers that are being delayed.
 */
#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ky::testkit {

Answer Answer::Json(std::string body, int status) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// The content type is cleared along with the empty body because Serve skips set_content only when
// both are empty.
Answer Answer::Status(int status) {
    Answer a;
    a.status = status;
    a.contentType.clear();
    return a;
}

Answer Answer::Sized(std::size_t bytes, int status) {
    Answer a;
    a.status = status;
    a.body.assign(bytes, 'x');
    a.contentType = "application/octet-stream";
    return a;
}

Answer Answer::NonJson() {
    Answer a;
    a.body = "<html><body>Service temporarily unavailable</body></html>";
    a.contentType = "text/html";
    return a;
}

Answer Answer::Redirect(int status, const std::string& location) {
    Answer a = Status(status);
    a.headers.push_back({"Location", location});
    return a;
}

// The wait happens in Impl::Delay, so ReleaseStalled or the destructor can cut it short.
Answer Answer::Stall(std::uint32_t ms) {
    Answer a = Json("{}");
    a.delayMs = ms;
    return a;
}

// The default status and body stay in place but are not used: Serve handles the fault before it
// looks at them.
Answer Answer::Reset() {
    Answer a;
    a.fault = Fault::kReset;
    return a;
}

Answer Answer::CloseWithoutAnswer() {
    Answer a;
    a.fault = Fault::kCloseWithoutAnswer;
    return a;
}

// A header sent with an empty value gives the same result as an absent one; HasHeader tells the
// two apart.
std::string CapturedRequest::Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

bool CapturedRequest::HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    return false;
}

namespace {

// Only IPv4 counts. For another family `port` is left untouched and the caller must skip the
// socket.
bool PortOf(const sockaddr_storage& ss, int& port) {
    if (ss.ss_family != AF_INET) return false;
    port = ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
    return true;
}

// httplib does not hand its socket to a handler: a TLS request carries its SSL, a plain one is
// found by its two ports among the process's descriptors.
int ConnectionFd(const httplib::Request& req) {
    if (req.ssl) return SSL_get_fd(req.ssl);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{}, peer{};
        socklen_t len = sizeof local;
        int lport = 0, pport = 0;
        // Files and pipes among the descriptors fail here; listening sockets, which have no peer,
        // fail at getpeername below.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        // getsockname has overwritten `len` with the size of the address it stored, so it must be
        // set back to the full buffer.
        len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        // A client in the same process owns a socket with the same two ports swapped. With the
        // server on 40000 and the client on 51000, the server's end is local 40000, peer 51000,
        // and the client's is local 51000, peer 40000, so only the right end matches.
        if (PortOf(local, lport) && PortOf(peer, pport) && lport == req.local_port &&
            pport == req.remote_port)
            return fd;
    }
    return -1;
}

// Swaps the connection for an unconnected socket under the same descriptor: the peer sees the
// close (or reset) at once and httplib's own writes and close then hit the stand-in.
void DropConnection(int fd, bool reset) {
    if (fd < 0) return;
    if (reset) {
        // Lingering on with a time of zero makes the close send RST instead of FIN. It must be set
        // before dup2, which does the closing.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    int standIn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (standIn < 0) return;
    // dup2 closes the old connection and fills its number in one step, so no other thread can be
    // given that number while httplib still uses it.
    dup2(standIn, fd);
    close(standIn);
}

}  // namespace

// The constructor fills options, server and port before the listener thread starts, so they are
// read without a lock. The scripts, captures and flags declared after `mu` are shared with the
// workers and need it.
struct LoopbackServer::Impl {
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<std::string, std::deque<Answer>> queued;
    std::map<std::string, Handler> handlers;
    Answer defaultAnswer = Answer::Status(404);
    Handler defaultHandler;  // when set, in place of defaultAnswer
    std::vector<CapturedRequest> requests;
    // A counter and not a flag, so one release ends the waits of requests captured before it while
    // later ones stall as usual. A request captured at 0 is freed when this becomes 1; the next
    // one captures 1 and waits.
    std::uint64_t releaseGeneration = 0;
    bool stopping = false;

    Answer Choose(const CapturedRequest& req) {
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mu);
            auto q = queued.find(req.path);
            // A drained queue stays in the map as an empty deque, so the emptiness test is what
            // lets the path fall back to its handler.
            if (q != queued.end() && !q->second.empty()) {
                Answer a = std::move(q->second.front());
                q->second.pop_front();
                return a;
            }
            auto h = handlers.find(req.path);
            if (h != handlers.end())
                handler = h->second;
            else if (defaultHandler)
                handler = defaultHandler;
            else
                return defaultAnswer;
        }
        // Called without `mu`, so a handler may itself use the server's setters or counters, which
        // lock it, and a slow one does not hold up other requests. Working on a copy lets a test
        // replace the handler meanwhile. Several workers can be in the same handler at once.
        return handler(req);
    }

    // `generation` is the release count when the request was captured, so a release that comes
    // between the capture and this wait still ends it.
    void Delay(std::uint32_t ms, std::uint64_t generation) {
        std::unique_lock<std::mutex> lock(mu);
        // The condition is tested before sleeping, so a release or shutdown that has already
        // happened returns at once.
        cv.wait_for(lock, std::chrono::milliseconds(ms),
                    [&] { return stopping || releaseGeneration != generation; });
    }

    void Serve(const httplib::Request& req, httplib::Response& res) {
        CapturedRequest cap;
        cap.method = req.method;
        cap.path = req.path;
        cap.target = req.target;
        for (const auto& [k, v] : req.headers) cap.headers.push_back({k, v});
        cap.body = req.body;
        cap.remotePort = req.remote_port;
        cap.tlsResumed = req.ssl && SSL_session_reused(req.ssl) == 1;
        std::uint64_t generation = 0;
        {
            // The capture and the release count are taken under one lock: a test that sees the
            // request and then calls ReleaseStalled is certain to raise the count above the one
            // kept here.
            std::lock_guard<std::mutex> lock(mu);
            requests.push_back(cap);
            generation = releaseGeneration;
        }
        // Wakes WaitForRequests. Delayed answers wake too, but their own condition sends them back
        // to waiting.
        cv.notify_all();

        Answer a = Choose(cap);
        if (a.delayMs) Delay(a.delayMs, generation);
        // Tested after the delay, so an Answer with both a delay and a fault breaks the connection
        // only once the delay ends.
        if (a.fault != Answer::Fault::kNone) {
            DropConnection(ConnectionFd(req), a.fault == Answer::Fault::kReset);
            res.status = 500;
            return;
        }
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k.c_str(), v);
        // A 204 or 304 has no body: bytes sent after one would corrupt a kept connection.
        const bool bodyless = a.status == 204 || a.status == 304 || a.status / 100 == 1;
        // An empty body with a content type still gets its Content-Type header, as with Json("").
        // A body without a type goes out as text/plain.
        if (!bodyless && (!a.body.empty() || !a.contentType.empty()))
            res.set_content(a.body, a.contentType.empty() ? "text/plain" : a.contentType.c_str());
    }
};

// Works as a pre-routing handler, which httplib runs once the headers are parsed: Handled ends the
// request with the refusal, Unhandled lets it go on to the body and the routes.
void LimitRequestBodies(httplib::Server& server, std::size_t maxBytes) {
    server.set_pre_routing_handler([maxBytes](const httplib::Request& req, httplib::Response& res) {
        auto refuse = [&res](int status, const char* why) {
            res.status = status;
            // The refused body is still unread on the connection; if that were kept open, its
            // bytes would be taken for the next request.
            res.set_header("Connection", "close");
            res.set_content(why, "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        };
        const std::string encoding = req.get_header_value("Content-Encoding");
        if (!encoding.empty() && strcasecmp(encoding.c_str(), "identity") != 0)
            return refuse(415, "compressed request bodies are not taken\n");
        if (req.has_header("Transfer-Encoding"))
            return refuse(411, "a request body needs a Content-Length\n");
        if (!req.has_header("Content-Length")) {
            if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
                return refuse(411, "a request body needs a Content-Length\n");
            return httplib::Server::HandlerResponse::Unhandled;
        }
        const std::string length = req.get_header_value("Content-Length");
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an old value would
        // look like an overflow.
        errno = 0;
        const unsigned long long n = std::strtoull(length.c_str(), &end, 10);
        // Each test catches a different input: "" parses as 0 with nothing left over, "12x" stops
        // at the x, a number too large for 64 bits sets errno, and "-1" would be accepted by
        // strtoull and wrapped to a huge value.
        if (length.empty() || *end || errno || length[0] == '-')
            return refuse(400, "bad Content-Length\n");
        // The limit itself is allowed: with maxBytes 1000, a length of 1000 passes and 1001 is
        // refused.
        if (n > maxBytes) return refuse(413, "request body too large\n");
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

// Returns only when the listener is running, so a client can connect straight away. A failed TLS
// set-up or bind throws before the thread is started.
LoopbackServer::LoopbackServer(Options options) : m_impl(std::make_unique<Impl>()) {
    // A client that goes away mid-answer must not kill the test process.
    signal(SIGPIPE, SIG_IGN);
    // The route lambdas and the listener thread keep this reference. It stays valid because Impl
    // is on the heap and the destructor joins the thread before Impl is freed.
    Impl& impl = *m_impl;
    impl.options = options;
    if (options.tls) {
        // Both PEM texts are needed; with only one of them set, the PKI's pair is used. `pki` is
        // null only when it is not read.
        const bool own = !options.certPem.empty() && !options.keyPem.empty();
        const TestPki* pki = own ? nullptr : options.pki ? options.pki : &TestPki::Shared();
        const std::string certPem = own ? options.certPem : pki->CertPem(options.cert);
        const std::string keyPem = own ? options.keyPem : pki->KeyPem(options.cert);
        impl.server = std::make_unique<httplib::SSLServer>([certPem, keyPem](SSL_CTX& ctx) {
            BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
            X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
            BIO_free(cb);
            BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
            EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
            BIO_free(kb);
            bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(&ctx, key) == 1;
            // The context holds its own references after SSL_CTX_use_*, so both objects are freed
            // on success and failure alike; the free functions accept null.
            X509_free(cert);
            EVP_PKEY_free(key);
            return ok;
        });
    } else {
        impl.server = std::make_unique<httplib::Server>();
    }
    if (!impl.server->is_valid()) throw std::runtime_error("loopback server: TLS set-up failed");
    const int threads = options.threads;
    impl.server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    impl.server->set_keep_alive_timeout(options.keepAliveSeconds);
    // A maximum of one request makes httplib close each connection after its answer.
    impl.server->set_keep_alive_max_count(options.keepAlive ? 1000 : 1);
    // httplib listens with a backlog of 5: a crowd connecting at once would overflow it and
    // measure SYN retransmits. The socket is listened on again with a deep backlog below.
    // Ports are exclusive (httplib's default SO_REUSEPORT would let a second server share a
    // fixed one silently), and a port may be bound again at once by a new server while the old
    // one's connections linger (SO_REUSEADDR).
    int listenFd = -1;
    // Capturing a local by reference works because httplib calls this while it creates the socket,
    // inside the bind call below.
    impl.server->set_socket_options([&listenFd](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listenFd = sock;
    });
    // Answers go out as headers and body in separate writes: without this, Nagle and the
    // peer's delayed ACK add 40 ms to each one.
    impl.server->set_tcp_nodelay(true);
    if (options.maxBodyBytes > 0) LimitRequestBodies(*impl.server, options.maxBodyBytes);
    auto serve = [&impl](const httplib::Request& req, httplib::Response& res) {
        impl.Serve(req, res);
    };
    // One pattern takes all paths, since Choose does the matching by path. httplib also sends HEAD
    // requests to the Get route.
    const char* any = "(.*)";
    impl.server->Get(any, serve);
    impl.server->Post(any, serve);
    impl.server->Put(any, serve);
    impl.server->Delete(any, serve);
    impl.server->Patch(any, serve);
    impl.server->Options(any, serve);
    if (options.port > 0)
        impl.port = impl.server->bind_to_port(options.address, options.port) ? options.port : -1;
    else
        impl.port = impl.server->bind_to_any_port(options.address);
    if (impl.port <= 0) throw std::runtime_error("loopback server: cannot bind");
    // Calling listen on a socket that already listens only changes its backlog. This comes before
    // the accept loop starts.
    if (listenFd >= 0) ::listen(listenFd, 4096);
    impl.thread = std::thread([&impl] { impl.server->listen_after_bind(); });
    while (!impl.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stalled answers are released before the join, because the listener thread waits for its workers
// when it ends: a stall of 60000 ms would otherwise hold up destruction for that long.
LoopbackServer::~LoopbackServer() {
    {
        // Setting the flag under the lock keeps a worker from testing it, missing the notification
        // and then sleeping on.
        std::lock_guard<std::mutex> lock(m_impl->mu);
        m_impl->stopping = true;
    }
    m_impl->cv.notify_all();
    m_impl->server->stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

int LoopbackServer::Port() const { return m_impl->port; }

bool LoopbackServer::Tls() const { return m_impl->options.tls; }

std::string LoopbackServer::Url(const std::string& path) const {
    return UrlFor(m_impl->options.address, path);
}

// Adds the leading slash when it is missing: on port 40000, both "a" and "/a" end in ":40000/a",
// and "" ends in ":40000/".
std::string LoopbackServer::UrlFor(const std::string& host, const std::string& path) const {
    return std::string(Tls() ? "https://" : "http://") + host + ":" + std::to_string(Port()) +
           (path.empty() || path[0] != '/' ? "/" : "") + path;
}

// Stored as a handler, so for one path SetAnswer and SetHandler replace each other and the last
// call wins.
void LoopbackServer::SetAnswer(const std::string& path, Answer answer) {
    SetHandler(path, [answer](const CapturedRequest&) { return answer; });
}

void LoopbackServer::SetHandler(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->handlers[path] = std::move(handler);
}

// Appends after answers still waiting for the path. They are added under one lock, so a request
// cannot arrive between two of them.
void LoopbackServer::QueueAnswers(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    auto& q = m_impl->queued[path];
    for (Answer& a : answers) q.push_back(std::move(a));
}

void LoopbackServer::SetDefaultHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->defaultHandler = std::move(handler);
}

void LoopbackServer::SetDefaultAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    // Choose prefers a default handler to the default answer, so one set earlier would hide the
    // new answer.
    m_impl->defaultHandler = nullptr;
    m_impl->defaultAnswer = std::move(answer);
}

std::vector<CapturedRequest> LoopbackServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->requests;
}

std::size_t LoopbackServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->requests.size();
}

// Counts what was captured since the last ClearRequests, whether or not it has been answered. The
// lock is given up during the wait, so Serve can add requests.
bool LoopbackServer::WaitForRequests(std::size_t count, std::uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_impl->mu);
    return m_impl->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return m_impl->requests.size() >= count; });
}

std::size_t LoopbackServer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    std::vector<int> ports;
    for (const CapturedRequest& r : m_impl->requests) ports.push_back(r.remotePort);
    // unique merges only neighbours, hence the sort: ports 51000, 51002, 51000 count as two
    // connections.
    std::sort(ports.begin(), ports.end());
    return static_cast<std::size_t>(std::unique(ports.begin(), ports.end()) - ports.begin());
}

void LoopbackServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->requests.clear();
}

void LoopbackServer::ReleaseStalled() {
    {
        std::lock_guard<std::mutex> lock(m_impl->mu);
        ++m_impl->releaseGeneration;
    }
    m_impl->cv.notify_all();
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Each successful
// call keeps one descriptor open; a failure gives -1.
int UnusedLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // The socket stays bound and never listens: connections to the port are refused, and no
    // other server or outgoing connection of the machine can take the port meanwhile (which
    // turned a "refused" into a TLS error when a parallel test's server got it).
    if (port < 0) close(fd);
    return port;
}

}  // namespace ky::testkit
