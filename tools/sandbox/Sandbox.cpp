#include "Sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "SandboxConsole.h"
#include "SandboxControl.h"
#include "SandboxFaults.h"
#include "SandboxFiles.h"
#include "SandboxJson.h"
#include "SandboxLog.h"
#include "module/KySettings.h"
#include "support/LoopbackServer.h"
#include "support/RawTcpServer.h"
#include "support/TestPki.h"

namespace ky::sandbox {

namespace {

using ky::testkit::Answer;
using ky::testkit::CapturedRequest;
using ky::testkit::LimitRequestBodies;
using ky::testkit::LoopbackServer;

// Indexed by the Host value, so the order must follow the enum. The assertion below catches a
// missing or extra name, but not two names swapped. The same strings are the keys of "ports" in
// sandbox.json.
constexpr const char* kHostNames[] = {"control",  "login1",   "login2",   "login3", "portal",
                                      "stat",     "channel1", "channel2", "channel3",
                                      "picture",  "update",   "avatar",   "daytime"};
static_assert(std::size(kHostNames) == static_cast<std::size_t>(Host::kCount));

constexpr int kHostCount = static_cast<int>(Host::kCount);

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// The four PEM blocks of pki.pem, in order: CA certificate and key, server certificate and key.
bool SplitPki(const std::string& text, ky::testkit::ServerPkiPem& pem) {
    std::vector<std::string> blocks;
    const std::string begin = "-----BEGIN ";
    for (std::size_t at = text.find(begin); at != std::string::npos;) {
        const std::size_t next = text.find(begin, at + begin.size());
        blocks.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    if (blocks.size() != 4) return false;
    pem = {blocks[0], blocks[1], blocks[2], blocks[3]};
    return true;
}

std::string Pretty(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, v) + "\n";
}

// The Origin a page of the control server itself sends.
bool OwnOrigin(const std::string& origin, int port) {
    const std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

// Decodes one query component: '+' becomes a space and %XX the byte it names, so "a%20b+c" gives
// "a b c". A '%' without two hex digits after it is kept as it stands, as in "50%" or "%zz". Since
// both digits are checked first, std::stoi cannot throw here.
std::string PercentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The errorCode of a JSON answer, as text; empty when there is none.
std::string AnswerCode(const std::string& body) {
    Json::Value v;
    std::string error;
    // The tests run from cheap to costly and rely on their order: body[0] needs a non-empty body,
    // and isMember() needs an object. A body that does not begin with '{' is not parsed at all.
    if (body.empty() || body[0] != '{' || !ParseStrictJson(body, v, error) || !v.isObject() ||
        !v.isMember("errorCode"))
        return {};
    const Json::Value& c = v["errorCode"];
    // The number 7 and the string "7" both give "7"; a code of another type, such as null or an
    // object, gives empty text.
    return c.isString() ? c.asString() : c.isIntegral() ? std::to_string(c.asInt64()) : "";
}

// The daytime service on a fixed port: each connection gets the server clock's line.
class DaytimeService {
public:
    // Keeps a reference, so the service must outlive this object. Impl declares `service` before
    // `daytime`, and members are destroyed in reverse order, which ensures it.
    explicit DaytimeService(SandboxService& service) : m_service(service) {}
    ~DaytimeService() { Stop(); }

    bool Start(int port, std::string& error) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        socklen_t len = sizeof addr;
        // With port 0 the kernel picks a free port, and getsockname() writes the real number back
        // into addr for Port() to report. On failure the socket stays in m_listen, and Stop()
        // closes it.
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_listen, 16) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            error = std::strerror(errno);
            return false;
        }
        m_port = ntohs(addr.sin_port);
        m_wake = eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    // Can be called repeatedly: after the first call the thread is no longer joinable and both
    // descriptors are -1, so the destructor may follow an explicit Stop(). The thread is joined
    // before the descriptors are closed because Run() still polls them until then.
    void Stop() {
        if (m_thread.joinable()) {
            const std::uint64_t one = 1;
            // Writing to the eventfd makes it readable, which ends the poll() in Run() that
            // otherwise waits without a timeout.
            if (write(m_wake, &one, sizeof one) < 0) {}
            m_thread.join();
        }
        if (m_listen >= 0) close(m_listen);
        if (m_wake >= 0) close(m_wake);
        m_listen = m_wake = -1;
    }

    int Port() const { return m_port; }

private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
            // An interrupted poll() leaves both revents at the zero they were set to, so the
            // checks below fall through to another round.
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            // Tested before the listening socket, so a stop request wins over connections still
            // waiting to be accepted.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::string line = ky::testkit::DaytimeServer::LineFor(m_service.Now());
            // MSG_NOSIGNAL turns a client that has already hung up into an error return; without
            // it SIGPIPE could end the whole process. Connections are answered one after another
            // on this thread.
            if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) {}
            close(fd);
        }
    }

    SandboxService& m_service;
    int m_listen = -1, m_wake = -1, m_port = 0;
    std::thread m_thread;
};

struct ControlRoute {
    std::string method, path, help;
    ControlHandler handler;
};

}  // namespace

const char* HostName(Host host) {
    const int i = static_cast<int>(host);
    // Host::kCount and values outside the enum give "?", so the result can be joined to a message
    // without a check.
    return i >= 0 && i < kHostCount ? kHostNames[i] : "?";
}

// Matches the exact lower-case name and leaves `host` unchanged when nothing matches.
bool HostByName(const std::string& name, Host& host) {
    for (int i = 0; i < kHostCount; ++i)
        if (name == kHostNames[i]) {
            host = static_cast<Host>(i);
            return true;
        }
    return false;
}

// Decides more than the scheme in Url(): StartServer() takes both the TLS switch and the number of
// threads from it.
bool IsTlsHost(Host host) {
    return host == Host::kLogin1 || host == Host::kLogin2 || host == Host::kLogin3 ||
           host == Host::kPortal;
}

std::string Request::Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

// Names are decoded before they are compared, and the first match wins. With the target
// "/x?full+name=J%6Fe&b", asking for "full name" gives "Joe". Asking for "b" gives empty text,
// just as an absent name does, so the two cases cannot be told apart here.
std::string Request::Query(const std::string& name) const {
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return {};
    std::istringstream in(target.substr(q + 1));
    std::string pair;
    while (std::getline(in, pair, '&')) {
        const std::size_t eq = pair.find('=');
        // Without a '=' eq is npos, and substr(0, npos) takes the whole pair as the name.
        if (PercentDecode(pair.substr(0, eq)) == name)
            return eq == std::string::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    }
    return {};
}

ControlAnswer ControlOk(Json::Value body) { return ControlAnswer{200, std::move(body)}; }

ControlAnswer ControlError(int status, const std::string& message) {
    ControlAnswer a{status, Json::Value(Json::objectValue)};
    a.body["error"] = message;
    return a;
}

struct Sandbox::Impl {
    SandboxOptions options;
    std::string dir;
    Sandbox* owner = nullptr;
    bool removeDir = false;  // a folder made for this run only, or for a start that failed
    bool tempDir = false;    // made because no folder was given
    std::string startNote;
    ky::testkit::ServerPkiPem pki;
    int lockFd = -1;
    SandboxService service;
    RequestLog log;
    FaultTable faults;

    // Not recursive, and Port(), Url() and Route() take it themselves, so none of them may be
    // called while it is held.
    mutable std::mutex mu;  // routes, servers, ports
    std::map<std::pair<Host, std::string>, RouteHandler> routes;
    std::array<std::unique_ptr<LoopbackServer>, kHostCount> servers;
    // Holds the number actually bound, and keeps it while a host is stopped so that StartHost()
    // can return to the same port.
    std::array<int, kHostCount> ports{};
    std::unique_ptr<DaytimeService> daytime;

    std::mutex controlMu;
    std::vector<ControlRoute> controls;
    std::vector<std::function<void()>> resets;
    httplib::Server control;
    std::thread controlThread;
    std::atomic<bool> started{false};
    std::mutex saveMu;

    Answer Dispatch(Host host, const CapturedRequest& cap);
    bool Begin(std::string& error);
    bool LoadPki(std::string& error);
    void Save();
    void Bind(Host host, const std::string& path);  // REQUIRES: mu held
    bool StartServer(Host host, int port, std::string& error);  // REQUIRES: mu held
    void ServeControl(const httplib::Request& req, httplib::Response& res);
    // Routes one control call; a change that succeeded is saved before it is answered.
    ControlAnswer RunControl(ControlRequest creq, const std::string& body);
};

Answer Sandbox::Impl::Dispatch(Host host, const CapturedRequest& cap) {
    Request req;
    req.host = host;
    req.method = cap.method;
    req.path = cap.path;
    req.target = cap.target;
    req.headers = cap.headers;
    req.body = cap.body;

    RouteHandler handler;
    {
        std::lock_guard<std::mutex> lock(mu);
        // The kit keeps every request it sees; the sandbox has its own bounded log.
        if (servers[static_cast<int>(host)] &&
            servers[static_cast<int>(host)]->RequestCount() > 64)
            servers[static_cast<int>(host)]->ClearRequests();
        auto it = routes.find({host, cap.path});
        if (it != routes.end()) handler = it->second;
    }

    RequestLog::Entry entry;
    entry.host = HostName(host);
    entry.method = cap.method;
    entry.path = cap.path;
    entry.target = MaskedTarget(cap.target);
    entry.body = MaskedBody(cap.body);
    entry.user = LoggedUser(cap.body, req.Query("userid"));
    for (const auto& [k, v] : cap.headers) entry.headers.push_back({k, MaskedHeader(k, v)});

    Answer answer;
    const std::optional<Fault> fault = faults.Take(host, cap.path);
    if (fault && !fault->Delays()) {
        answer = fault->ToAnswer();
        entry.fault = fault->Describe();
    } else {
        Reply reply{404, "not found\n", "text/plain"};
        try {
            if (handler) reply = handler(req);
        } catch (const std::exception& e) {
            reply = Reply{500, std::string("handler failed: ") + e.what() + "\n", "text/plain"};
        } catch (...) {
            reply = Reply{500, "handler failed\n", "text/plain"};
        }
        answer = Answer::Json(reply.body, reply.status);
        answer.contentType = reply.contentType;
        answer.headers = reply.headers;
        if (fault) {
            answer.delayMs = fault->ms;
            entry.fault = fault->Describe();
        }
    }
    entry.status = answer.fault == Answer::Fault::kNone ? answer.status : 0;
    entry.code = AnswerCode(answer.body);
    entry.answer = MaskedBody(answer.body);
    entry.answerType = answer.contentType;
    for (const auto& [k, v] : answer.headers) entry.answerHeaders.push_back({k, MaskedHeader(k, v)});
    log.Add(std::move(entry));
    return answer;
}

// Installs a forwarder to Dispatch() and not the handler itself, so replacing a route later needs
// no change on the server. A host that is not running is skipped, because StartServer() binds its
// routes from the table when it comes up.
void Sandbox::Impl::Bind(Host host, const std::string& path) {
    LoopbackServer* server = servers[static_cast<int>(host)].get();
    if (!server) return;
    server->SetHandler(path, [this, host](const CapturedRequest& r) { return Dispatch(host, r); });
}

bool Sandbox::Impl::StartServer(Host host, int port, std::string& error) {
    const int i = static_cast<int>(host);
    try {
        servers[i] = std::make_unique<LoopbackServer>(LoopbackServer::Options{
            .tls = IsTlsHost(host), .threads = IsTlsHost(host) ? 32 : 16, .port = port,
            .certPem = pki.certPem, .keyPem = pki.keyPem, .maxBodyBytes = kMaxServiceBody});
    } catch (const std::exception&) {
        error = "port " + std::to_string(port) + " (" + HostName(host) + ") is taken";
        return false;
    }
    ports[i] = servers[i]->Port();
    // A path no service serves is answered 404 here too, so the log shows what was asked.
    servers[i]->SetDefaultHandler([this, host](const CapturedRequest& r) { return Dispatch(host, r); });
    for (const auto& [key, handler] : routes)
        if (key.first == host) Bind(host, key.second);
    return true;
}

void Sandbox::Impl::ServeControl(const httplib::Request& req, httplib::Response& res) {
    auto send = [&res](const ControlAnswer& a) {
        res.status = a.status;
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "  ";
        builder["emitUTF8"] = true;
        res.set_content(Json::writeString(builder, a.body) + "\n", "application/json");
    };
    // Only pages of this address may drive it: a name other than the loopback one is a
    // rebinding attempt from some web page.
    std::string hostHeader = req.get_header_value("Host");
    const std::size_t colon = hostHeader.rfind(':');
    if (colon != std::string::npos) hostHeader.resize(colon);
    if (hostHeader != "127.0.0.1" && hostHeader != "localhost") {
        send(ControlError(403, "the control server answers only to 127.0.0.1 and localhost"));
        return;
    }
    // A page of another site may send requests here but never read the answers; refusing what
    // it sends keeps it from acting through them (text/plain posts, images, long polls).
    // The console's own files may be opened from anywhere (a link); only the calls are guarded.
    const bool call = req.path.rfind("/control", 0) == 0;
    const int ownPort = ports[static_cast<int>(Host::kControl)];
    if (call && req.has_header("Origin") && !OwnOrigin(req.get_header_value("Origin"), ownPort)) {
        send(ControlError(403, "the control server answers only pages of its own address"));
        return;
    }
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (call && !site.empty() && site != "same-origin" && site != "none") {
        send(ControlError(403, "the control server answers only pages of its own address"));
        return;
    }
    res.set_header("Cache-Control", "no-store");
    if (req.path == "/" && req.method == "GET") {
        res.set_redirect("/console");
        return;
    }
    std::string asset, type;
    if (req.method == "GET" && ConsoleAsset(req.path, asset, type)) {
        // Everything the console runs comes from here: no inline script, nothing from elsewhere.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(asset, type.c_str());
        return;
    }
    if (req.path != "/control" && req.path.rfind("/control/", 0) != 0) {
        send(ControlError(404, "nothing at " + req.path + "; the console is at /console, the "
                               "control calls are listed by GET /control"));
        return;
    }
    // A cross-site form can post text/plain but never application/json without asking first.
    if ((req.method == "POST" || req.method == "PUT") &&
        req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        send(ControlError(415, "a " + req.method + " must carry Content-Type: application/json"));
        return;
    }
    ControlRequest creq;
    creq.method = req.method;
    creq.path = req.path;
    creq.remote = req.remote_addr;
    for (const auto& [k, v] : req.params) creq.query[k] = v;
    send(RunControl(std::move(creq), req.body));
}

ControlAnswer Sandbox::Impl::RunControl(ControlRequest creq, const std::string& body) {
    if (!body.empty()) {
        std::string error;
        if (!ParseStrictJson(body, creq.body, error)) return ControlError(400, "request body: " + error);
    }
    ControlHandler handler;
    bool pathKnown = false;
    {
        // An exact path wins over the longest prefix (a path ending in '/') that holds it.
        std::lock_guard<std::mutex> lock(controlMu);
        const ControlRoute* exact = nullptr;
        const ControlRoute* prefix = nullptr;
        for (const ControlRoute& r : controls) {
            const bool isPrefix = r.path.back() == '/';
            const bool match = isPrefix ? creq.path.size() > r.path.size() &&
                                              creq.path.compare(0, r.path.size(), r.path) == 0
                                        : creq.path == r.path;
            if (!match) continue;
            pathKnown = true;
            if (r.method != creq.method) continue;
            if (!isPrefix)
                exact = &r;
            else if (!prefix || r.path.size() > prefix->path.size())
                prefix = &r;
        }
        if (exact) handler = exact->handler;
        else if (prefix) handler = prefix->handler;
    }
    if (!handler)
        return pathKnown ? ControlError(405, creq.method + " is not a control call at " + creq.path)
                         : ControlError(404, "no control call " + creq.method + " " + creq.path +
                                                 "; GET /control lists them");
    ControlAnswer answer;
    try {
        answer = handler(creq);
    } catch (const std::exception& e) {
        return ControlError(500, std::string("control call failed: ") + e.what());
    } catch (...) {
        return ControlError(500, "control call failed");
    }
    if (creq.method != "GET" && answer.status == 200) Save();
    return answer;
}

ControlAnswer Sandbox::ControlForTesting(const std::string& method, const std::string& path,
                                         const std::map<std::string, std::string>& query,
                                         const std::string& body) {
    ControlRequest creq;
    creq.method = method;
    creq.path = path;
    creq.remote = "127.0.0.1";
    creq.query = query;
    return m_impl->RunControl(std::move(creq), body);
}

Reply Sandbox::ServeForTesting(Host host, const std::string& method, const std::string& target,
                               const std::string& body) {
    CapturedRequest cap;
    cap.method = method;
    cap.target = target;
    cap.path = target.substr(0, target.find('?'));
    cap.body = body;
    const Answer a = m_impl->Dispatch(host, cap);
    Reply reply{a.status, a.body, a.contentType};
    reply.headers = a.headers;
    return reply;
}

Sandbox::Sandbox(SandboxOptions options) : m_impl(std::make_unique<Impl>()) {
    m_impl->owner = this;
    m_impl->options = std::move(options);
    m_impl->service.SetVerifyThreshold(m_impl->options.verifyAfter);
    RegisterBuiltinControls(*this, m_impl->log, m_impl->faults);
    auto serve = [this](const Request& r) { return m_impl->service.Handle(r.path, r.body); };
    // The client's first portal list is its login hosts, and its login list ends with the
    // portal host: all four serve both services.
    for (Host h : {Host::kLogin1, Host::kLogin2, Host::kLogin3, Host::kPortal})
        for (const char* path : {"/portal", "/login", "/loginkey", "/sessionlogin", "/unionlogin",
                                 "/getuserinfo", "/logout", "/webverify"})
            Route(h, path, serve);
    Route(Host::kStat, "/loginstat", serve);
}

Sandbox::~Sandbox() {
    Impl& impl = *m_impl;
    impl.log.Close();
    if (impl.controlThread.joinable()) {
        impl.control.stop();
        impl.controlThread.join();
    }
    if (impl.daytime) impl.daytime->Stop();
    {
        std::array<std::unique_ptr<LoopbackServer>, kHostCount> servers;
        {
            std::lock_guard<std::mutex> lock(impl.mu);
            servers.swap(impl.servers);
        }
    }
    if (impl.lockFd >= 0) {
        impl.Save();
        unlink((impl.dir + "sandbox.json").c_str());
        close(impl.lockFd);
    }
    if (impl.removeDir) RemoveTree(impl.dir);
    if (impl.options.seeded) UnseedRandom();
}

void Sandbox::Impl::Save() {
    if (!started || removeDir) return;
    Json::Value state = service.SaveState();
    std::uint64_t seed = 0, drawn = 0;
    if (RandomSeed(seed, drawn)) {
        state["seed"] = Json::UInt64(seed);
        state["drawn"] = Json::UInt64(drawn);
    }
    std::string error;
    std::lock_guard<std::mutex> lock(saveMu);
    if (!WriteOwnFile(dir + "state.json", Pretty(state), error))
        std::fprintf(stderr, "kyaccount-sandbox: %s\n", error.c_str());
}

void Sandbox::SaveState() { m_impl->Save(); }

const std::string& Sandbox::StartNote() const { return m_impl->startNote; }

SandboxService& Sandbox::Service() { return m_impl->service; }

void Sandbox::Route(Host host, const std::string& path, RouteHandler handler) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->routes[{host, path}] = std::move(handler);
    m_impl->Bind(host, path);
}

// A second registration of the same method and path replaces the first in place, so the help list
// keeps its order and has no duplicates. The path must not be empty, since its last character is
// read to tell a prefix from an exact path.
void Sandbox::Control(const std::string& method, const std::string& path, const std::string& help,
                      ControlHandler handler) {
    std::lock_guard<std::mutex> lock(m_impl->controlMu);
    for (ControlRoute& r : m_impl->controls)
        if (r.method == method && r.path == path) {
            r.help = help;
            r.handler = std::move(handler);
            return;
        }
    m_impl->controls.push_back({method, path, help, std::move(handler)});
}

void Sandbox::OnReset(std::function<void()> reset) {
    std::lock_guard<std::mutex> lock(m_impl->controlMu);
    m_impl->resets.push_back(std::move(reset));
}

// Runs the functions in the order they were added, on a copy of the list, so one of them may call
// OnReset() or Control() without deadlocking on the mutex.
void Sandbox::ResetServices() {
    std::vector<std::function<void()>> resets;
    {
        std::lock_guard<std::mutex> lock(m_impl->controlMu);
        resets = m_impl->resets;
    }
    for (const auto& reset : resets) reset();
}

std::string Sandbox::ControlHelp() const {
    std::lock_guard<std::mutex> lock(m_impl->controlMu);
    std::string out;
    for (const ControlRoute& r : m_impl->controls) {
        std::string call = r.method + " " + r.path + (r.path.back() == '/' ? "*" : "");
        // Pads the call so that the help texts line up: "GET /control" has 12 characters and gets
        // 22 spaces. A call of 34 characters or more is not cut and simply pushes its help text to
        // the right.
        if (call.size() < 34) call.resize(34, ' ');
        out += "  " + call + " " + r.help + "\n";
    }
    return out;
}

const std::string& Sandbox::Dir() const { return m_impl->dir; }

// Gives 0 for a host that has not been started yet, and still gives the old number for one that
// was stopped. Host::kCount is not a valid argument, as it lies one past the end of the array.
int Sandbox::Port(Host host) const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->ports[static_cast<int>(host)];
}

std::string Sandbox::Url(Host host, const std::string& path) const {
    return std::string(IsTlsHost(host) ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(Port(host)) + path;
}

std::string Sandbox::EndpointsFile() const { return m_impl->dir + "endpoints.json"; }

std::string Sandbox::ClientConfigDir() const { return m_impl->dir + "config/"; }

void Sandbox::ReleaseStalled() {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    for (const auto& server : m_impl->servers)
        if (server) server->ReleaseStalled();
}

bool Sandbox::HostRunning(Host host) const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->servers[static_cast<int>(host)] != nullptr;
}

bool Sandbox::StopHost(Host host) {
    // Control and daytime have no LoopbackServer in the array, and kCount would index past its
    // end. Stopping a host that is already stopped also returns true.
    if (host == Host::kControl || host == Host::kDaytime || host == Host::kCount) return false;
    std::unique_ptr<LoopbackServer> stopped;
    {
        std::lock_guard<std::mutex> lock(m_impl->mu);
        stopped.swap(m_impl->servers[static_cast<int>(host)]);
    }
    return true;  // destroyed outside the lock: its in-flight answers take the lock
}

bool Sandbox::StartHost(Host host, std::string& error) {
    if (host == Host::kControl || host == Host::kDaytime || host == Host::kCount) {
        error = std::string(HostName(host)) + " cannot be started or stopped";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_impl->mu);
    if (m_impl->servers[static_cast<int>(host)]) return true;
    // Uses the port the host had before, so a client's configuration stays right across a stop and
    // start even when that port was first chosen by the system.
    return m_impl->StartServer(host, m_impl->ports[static_cast<int>(host)], error);
}

bool Sandbox::Start(std::string& error) {
    Impl& impl = *m_impl;
    if (impl.Begin(error)) {
        impl.Save();  // the accounts and authority of this run, even if it ends abruptly
        return true;
    }
    // Nothing of a failed start stays behind but a folder that was there before.
    if (impl.lockFd >= 0) {
        unlink((impl.dir + "sandbox.json").c_str());
        close(impl.lockFd);
        impl.lockFd = -1;
    }
    return false;
}

bool Sandbox::Impl::LoadPki(std::string& error) {
    const std::string path = dir + "pki.pem";
    std::string text;
    switch (ReadOwnFile(path, text, error)) {
        case ReadOutcome::kRefused:
            return false;
        case ReadOutcome::kRead:
            if (!SplitPki(text, pki)) {
                error = path + " is not the sandbox's (four PEM blocks); remove it for a new "
                               "authority";
                return false;
            }
            break;
        case ReadOutcome::kMissing:
            break;
    }
    const ky::testkit::ServerPkiPem before = pki;
    if (!ky::testkit::MakeServerPki(pki)) {
        error = path + ": the certificate authority cannot be read; remove it for a new one";
        return false;
    }
    if (pki.certPem != before.certPem &&
        !WriteOwnFile(path, pki.caCertPem + pki.caKeyPem + pki.certPem + pki.keyPem, error))
        return false;
    return WriteOwnFile(dir + "cacert.pem", pki.caCertPem, error);
}

bool Sandbox::Impl::Begin(std::string& error) {
    Impl& impl = *this;
    Sandbox& self = *owner;
    impl.dir = impl.options.dir;
    if (impl.dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kyaccount-sandbox-XXXXXX";
        if (!mkdtemp(templ.data())) {
            error = "cannot create a folder under " + templ + ": " + std::strerror(errno);
            return false;
        }
        impl.dir = templ;
        impl.removeDir = impl.tempDir = true;
    }
    while (impl.dir.size() > 1 && impl.dir.back() == '/') impl.dir.pop_back();
    bool created = false;
    if (!OwnFolder(impl.dir, created, error)) return false;
    impl.removeDir = impl.removeDir || created;
    impl.dir += '/';
    for (const char* sub : {"common", "config"}) {
        bool made = false;
        if (!OwnFolder(impl.dir + sub, made, error)) return false;
    }

    // One sandbox per folder: a second one would overwrite the first one's CA and endpoints.
    const std::string lockPath = impl.dir + "sandbox.lock";
    impl.lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat lockStat{};
    if (impl.lockFd < 0 || fstat(impl.lockFd, &lockStat) != 0 || !S_ISREG(lockStat.st_mode) ||
        lockStat.st_uid != geteuid()) {
        error = "cannot use " + lockPath + ": " +
                (impl.lockFd < 0 ? std::strerror(errno) : "it is not a file of this user");
        return false;
    }
    if (flock(impl.lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::string pid;
        ReadFile(lockPath, pid);
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        error = impl.dir + " is in use by another kyaccount-sandbox" +
                (pid.empty() ? std::string() : " (pid " + pid + ")") +
                "; stop it first or choose another --dir";
        close(impl.lockFd);
        impl.lockFd = -1;
        impl.removeDir = false;  // the other sandbox's
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(impl.lockFd, 0) != 0 || pwrite(impl.lockFd, pid.data(), pid.size(), 0) < 0) {}

    if (!impl.options.accountsFile.empty()) {
        std::string text, why;
        if (!ReadFile(impl.options.accountsFile, text)) {
            error = impl.options.accountsFile + ": cannot read: " + std::strerror(errno);
            return false;
        }
        if (!impl.service.LoadAccounts(text, why)) {
            error = impl.options.accountsFile + ": " + why;
            return false;
        }
        impl.service.SetStartAccounts(text);
    }
    impl.service.SetSessionLifetime(impl.options.sessionLifetime);

    // What an earlier run issued (it saved its state when it stopped), read only from a file of
    // this user that nobody else may write.
    std::string stateText, stateWhy;
    Json::Value state;
    switch (ReadOwnFile(impl.dir + "state.json", stateText, error)) {
        case ReadOutcome::kRefused:
            return false;
        case ReadOutcome::kRead:
            if (!ParseStrictJson(stateText, state, stateWhy)) {
                error = impl.dir + "state.json: " + stateWhy + "; remove it to start afresh";
                return false;
            }
            impl.service.LoadState(state, impl.startNote);
            break;
        case ReadOutcome::kMissing:
            break;
    }
    if (impl.options.seeded) {
        const bool same = state["seed"].isUInt64() && state["seed"].asUInt64() == impl.options.seed &&
                          state["drawn"].isUInt64();
        SeedRandom(impl.options.seed, same ? state["drawn"].asUInt64() : 0);
    }

    if (!impl.LoadPki(error)) return false;
    const std::string caBundle = impl.dir + "cacert.pem";

    const int base = impl.options.basePort;
    auto portOf = [base](Host h) { return base == 0 ? 0 : base + static_cast<int>(h); };
    const char* hint = base == 0 ? ""
                                 : "; is another sandbox running? --port BASE moves every port, "
                                   "--port 0 takes free ones";
    {
        std::lock_guard<std::mutex> lock(impl.mu);
        for (int i = static_cast<int>(Host::kLogin1); i < static_cast<int>(Host::kDaytime); ++i)
            if (!impl.StartServer(static_cast<Host>(i), portOf(static_cast<Host>(i)), error)) {
                error += hint;
                return false;
            }
        impl.daytime = std::make_unique<DaytimeService>(impl.service);
        std::string why;
        if (!impl.daytime->Start(portOf(Host::kDaytime), why)) {
            error = "port " + std::to_string(portOf(Host::kDaytime)) + " (daytime): " + why + hint;
            return false;
        }
        impl.ports[static_cast<int>(Host::kDaytime)] = impl.daytime->Port();
    }

    impl.control.new_task_queue = [] { return new httplib::ThreadPool(8); };
    impl.control.set_keep_alive_timeout(2);
    LimitRequestBodies(impl.control, kMaxControlBody);
    impl.control.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    auto serve = [&impl](const httplib::Request& req, httplib::Response& res) {
        impl.ServeControl(req, res);
    };
    impl.control.Get("(.*)", serve);
    impl.control.Post("(.*)", serve);
    impl.control.Delete("(.*)", serve);
    impl.control.Put("(.*)", serve);
    int controlPort = portOf(Host::kControl);
    if (controlPort == 0) {
        controlPort = impl.control.bind_to_any_port("127.0.0.1");
    } else if (!impl.control.bind_to_port("127.0.0.1", controlPort)) {
        controlPort = -1;
    }
    if (controlPort <= 0) {
        error = "port " + std::to_string(portOf(Host::kControl)) + " (control) is taken" + hint;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(impl.mu);
        impl.ports[static_cast<int>(Host::kControl)] = controlPort;
    }
    impl.controlThread = std::thread([&impl] { impl.control.listen_after_bind(); });
    while (!impl.control.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    impl.service.SetPublicBase("https://localhost:" + std::to_string(self.Port(Host::kLogin1)));
    std::vector<std::pair<std::string, std::string>> logins;
    for (Host h : {Host::kLogin1, Host::kLogin2, Host::kLogin3})
        logins.push_back({"127.0.0.1", std::to_string(self.Port(h))});
    impl.service.SetPortalLoginServers(logins);
    impl.service.SetPortalPortalServers({{"127.0.0.1", std::to_string(self.Port(Host::kPortal))}});

    auto endpoint = [&self](const char* name, Host h) {
        return ky::Endpoint{name, static_cast<std::uint16_t>(self.Port(h))};
    };
    ky::Settings settings = ky::DefaultSettings();
    settings.loginHosts = {endpoint("localhost", Host::kLogin1), endpoint("localhost", Host::kLogin2),
                           endpoint("localhost", Host::kLogin3)};
    settings.portalHost = endpoint("localhost", Host::kPortal);
    settings.portalAddresses.assign(4, "127.0.0.1");
    settings.channelHosts = {endpoint("127.0.0.1", Host::kChannel1),
                             endpoint("127.0.0.1", Host::kChannel2),
                             endpoint("127.0.0.1", Host::kChannel3)};
    settings.statHost = endpoint("127.0.0.1", Host::kStat);
    settings.pictureHost = endpoint("127.0.0.1", Host::kPicture);
    settings.updateHost = endpoint("127.0.0.1", Host::kUpdate);
    settings.avatarHost = endpoint("127.0.0.1", Host::kAvatar);
    settings.timeServers.assign(4, endpoint("127.0.0.1", Host::kDaytime));
    settings.caBundlePath = caBundle;
    settings.commonDataFolder = impl.dir + "common/";
    if (!WriteOwnFile(self.EndpointsFile(), ky::EndpointsJson(settings), error)) return false;

    Json::Value about(Json::objectValue);
    about["pid"] = static_cast<Json::Int64>(getpid());
    about["dir"] = impl.dir;
    about["control"] = self.Url(Host::kControl, "/control");
    about["console"] = self.Url(Host::kControl, "/console");
    about["endpoints"] = self.EndpointsFile();
    about["caBundle"] = caBundle;
    about["clientConfig"] = self.ClientConfigDir();
    Json::Value ports(Json::objectValue);
    for (int i = 0; i < kHostCount; ++i) ports[kHostNames[i]] = self.Port(static_cast<Host>(i));
    about["ports"] = ports;
    if (!WriteOwnFile(impl.dir + "sandbox.json", Pretty(about), error)) return false;
    // Settled before the servers' threads may save: from here on it only keeps a folder made
    // for this run alone.
    impl.removeDir = impl.tempDir;
    impl.started = true;
    return true;
}

}  // namespace ky::sandbox
