// Logins across a real round trip: the service in a network namespace of the bench's own,
// reached from a second one over a vde2 link that delays each direction by half the round
// trip (this kernel has no netem), against bare libcurl over the same link:
//
//   warm login      Login -> OnLoginResult, connection warm / one reused handle     <= 1.1
//   warm session    login, user information, logout / three reused POSTs (shown)
//   first login     of a process, after Init (and its portal request) settled:      1 trip
//   first session   of a process, Login at once after Init, and after it settled
//                     / a bare process doing the same three POSTs: no more round trips
//   key login       KeyLogin in a new process, at once after Init (shown against a fresh handle)
//   cli             `kyaccount login demo userinfo logout` / the bare three-POST process <= 1.1
//
// Each figure in milliseconds and in round trips: (wall - the server's own time) / RTT, the
// RTT measured as a TCP connect. Needs root, iproute2 and vde2 (vde_switch, wirefilter); its
// namespaces (kyb-*), links and processes are removed at the end. Traffic goes only to the
// namespaces' addresses (198.19.0.0/16).
// Usage: bench_roundtrip [--rtt MS] [--rounds N] [--runs N]. Exit status 0 when every target
// holds, 77 when the machine lacks what it needs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "SandboxService.h"
#include "bench_account.h"
#include "bench_bare.h"
#include "kyaccount/KyAccount.h"
#include "module/KySettings.h"
#include "net/AsynHttps.h"
#include "platform/message_loop.h"
#include "support/LoopbackServer.h"
#include "support/TestPki.h"

extern char** environ;

namespace {

using ky::bench::NowMs;
using ky::testkit::Answer;
using ky::testkit::CapturedRequest;
using ky::testkit::LoopbackServer;

constexpr const char* kClientAddress = "198.19.0.1";
constexpr const char* kServerAddress = "198.19.0.2";
constexpr const char* kLoginHost = "login1.kyaccount.example";
const char* const kPaths[] = {"/login", "/loginkey", "/getuserinfo", "/logout", "/portal", "/loginstat"};
constexpr int kPathCount = 6;

// What the service spent in its handlers, per path, in nanoseconds: shared with the service's
// process, so a figure subtracts the server's own time from its wall time.
struct ServerTime {
    std::atomic<long long> ns[kPathCount];
    std::atomic<long long> count[kPathCount];
};
ServerTime* g_server = nullptr;

int PathIndex(const std::string& path) {
    for (int i = 0; i < kPathCount; ++i)
        if (path == kPaths[i]) return i;
    return -1;
}

struct Snapshot {
    long long ns[kPathCount];
};
Snapshot Take() {
    Snapshot s{};
    for (int i = 0; i < kPathCount; ++i) s.ns[i] = g_server->ns[i].load();
    return s;
}
// Server milliseconds between two snapshots, over the paths an application waits for.
double ServerMs(const Snapshot& a, const Snapshot& b) {
    long long ns = 0;
    for (int i = 0; i < 4; ++i) ns += b.ns[i] - a.ns[i];
    return static_cast<double>(ns) / 1e6;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- the link: client and server namespaces, joined through a third one where the vde
// switch and the wire filter delay what crosses ----

struct Link {
    std::string tag;  // this run's suffix
    std::string dir;  // the switch socket, pid files and logs
    std::string cli, srv, lnk;
    bool made = false;

    std::string Ns(const std::string& ns) const { return "ip netns exec " + ns + " "; }

    bool Make(int rttMs) {
        tag = std::to_string(getpid() % 100000);
        cli = "kyb-cli-" + tag;
        srv = "kyb-srv-" + tag;
        lnk = "kyb-lnk-" + tag;
        made = true;
        const std::string q = " >/dev/null 2>&1";
        const std::string c = "kybc" + tag, C = "kybC" + tag, s = "kybs" + tag, S = "kybS" + tag;
        const std::string bc = "kybbc" + tag, bs = "kybbs" + tag, ta = "kybta" + tag, tb = "kybtb" + tag;
        const std::string L = Ns(lnk);
        if (!Run("ip netns add " + cli + q) || !Run("ip netns add " + srv + q) ||
            !Run("ip netns add " + lnk + q))
            return false;
        if (!Run("ip link add " + c + " type veth peer name " + C + q) ||
            !Run("ip link add " + s + " type veth peer name " + S + q) ||
            !Run("ip link set " + c + " netns " + cli + q) || !Run("ip link set " + C + " netns " + lnk + q) ||
            !Run("ip link set " + s + " netns " + srv + q) || !Run("ip link set " + S + " netns " + lnk + q))
            return false;
        if (!Run(L + "ip link add " + bc + " type bridge" + q) || !Run(L + "ip link add " + bs + " type bridge" + q) ||
            !Run(L + "ip link set " + C + " master " + bc + q) || !Run(L + "ip link set " + S + " master " + bs + q))
            return false;
        const std::string half = std::to_string(std::max(1, rttMs / 2));
        if (!Run(L + "vde_switch --daemon --hub --tap " + ta + " --sock " + dir + "sw --pidfile " + dir +
                 "sw.pid </dev/null >" + dir + "sw.log 2>&1"))
            return false;
        if (!Run(L + "setsid -f sh -c 'echo $$ > " + dir + "wf.pid; sleep infinity | wirefilter -v " + dir +
                 "sw:tap://" + tb + " -d " + half + "' </dev/null >" + dir + "wf.log 2>&1"))
            return false;
        bool taps = false;
        for (int i = 0; i < 100 && !taps; ++i) {
            taps = Run(L + "ip link show " + tb + q) && Run(L + "ip link show " + ta + q);
            if (!taps) usleep(20000);
        }
        if (!taps || !Run(L + "ip link set " + ta + " master " + bc + q) ||
            !Run(L + "ip link set " + tb + " master " + bs + q))
            return false;
        for (const std::string& i : {bc, bs, ta, tb, C, S, std::string("lo")})
            if (!Run(L + "ip link set " + i + " up" + q)) return false;
        if (!Run(Ns(cli) + "ip addr add " + kClientAddress + "/24 dev " + c + q) ||
            !Run(Ns(srv) + "ip addr add " + kServerAddress + "/24 dev " + s + q) ||
            !Run(Ns(cli) + "ip link set " + c + " up" + q) || !Run(Ns(srv) + "ip link set " + s + " up" + q) ||
            !Run(Ns(cli) + "ip link set lo up" + q) || !Run(Ns(srv) + "ip link set lo up" + q))
            return false;
        // Static neighbours: no address resolution crosses the delayed link mid-figure.
        const std::string cmac = Mac(cli, c), smac = Mac(srv, s);
        return !cmac.empty() && !smac.empty() &&
               Run(Ns(cli) + "ip neigh replace " + kServerAddress + " lladdr " + smac + " dev " + c + q) &&
               Run(Ns(srv) + "ip neigh replace " + kClientAddress + " lladdr " + cmac + " dev " + s + q);
    }

    std::string Mac(const std::string& ns, const std::string& dev) const {
        const std::string out = dir + "mac";
        if (!Run(Ns(ns) + "cat /sys/class/net/" + dev + "/address >" + out + " 2>/dev/null")) return {};
        std::string mac = ReadFile(out);
        while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
        return mac;
    }

    // Ends the processes it started (by their ids) and deletes the namespaces, which takes
    // their links and bridges with them.
    void Remove() {
        if (!made) return;
        const std::string wf = ReadFile(dir + "wf.pid"), sw = ReadFile(dir + "sw.pid");
        if (std::atoi(wf.c_str()) > 1) kill(-std::atoi(wf.c_str()), SIGTERM);
        if (std::atoi(sw.c_str()) > 1) kill(std::atoi(sw.c_str()), SIGTERM);
        usleep(100000);
        for (const std::string& ns : {cli, srv, lnk}) Run("ip netns del " + ns + " >/dev/null 2>&1");
        made = false;
    }
};

bool EnterNetns(const std::string& ns) {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// ---- the service, in the server namespace ----

struct Service {
    pid_t pid = -1;
    int toChild = -1;
    std::string caFile;
};

Service StartService(const Link& link) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return {};
    Service s;
    s.pid = fork();
    if (s.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(up[0]);
        close(down[1]);
        if (!EnterNetns(link.srv)) _exit(2);
        {
            ky::testkit::TestPki pki(ky::testkit::KeyType::kRsa2048);
            ky::sandbox::SandboxService service;
            // What the handlers share is declared before the servers, so it outlives their
            // threads: a request still in flight as the scope ends finds it alive.
            std::mutex mu;
            std::map<std::string, std::string> last;
            LoopbackServer https({.tls = true, .pki = &pki, .threads = 64, .address = kServerAddress, .port = 443, .keepAliveSeconds = 60});
            LoopbackServer http({.tls = false, .threads = 16, .address = kServerAddress, .port = 80, .keepAliveSeconds = 60});
            auto handler = [&](const CapturedRequest& r) {
                timespec a, b;
                clock_gettime(CLOCK_MONOTONIC, &a);
                {
                    std::lock_guard<std::mutex> lock(mu);
                    last[r.path] = r.body;
                }
                const ky::sandbox::Reply reply = service.Handle(r.path, r.body);
                Answer answer = Answer::Json(reply.body, reply.status);
                clock_gettime(CLOCK_MONOTONIC, &b);
                const int i = PathIndex(r.path);
                if (i >= 0) {
                    g_server->ns[i] += (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
                    ++g_server->count[i];
                }
                return answer;
            };
            for (const char* path : kPaths) {
                https.SetHandler(path, handler);
                http.SetHandler(path, handler);
            }
            for (const char* path : {"/login", "/getuserinfo", "/logout"})
                https.SetHandler(std::string("/last") + path, [&, path](const CapturedRequest&) {
                    std::lock_guard<std::mutex> lock(mu);
                    return Answer::Json(last[path]);
                });
            const std::string ca = pki.CaBundleFile();
            const int len = static_cast<int>(ca.size());
            (void)!write(up[1], &len, sizeof len);
            (void)!write(up[1], ca.data(), ca.size());
            close(up[1]);
            char c;
            while (read(down[0], &c, 1) > 0) {
            }
        }
        _exit(0);
    }
    close(up[1]);
    close(down[0]);
    s.toChild = down[1];
    int len = 0;
    if (read(up[0], &len, sizeof len) != sizeof len || len <= 0) return {};
    s.caFile.resize(static_cast<std::size_t>(len));
    if (read(up[0], s.caFile.data(), s.caFile.size()) != len) return {};
    close(up[0]);
    return s;
}

void StopService(Service& s) {
    if (s.toChild >= 0) close(s.toChild);
    if (s.pid > 0) waitpid(s.pid, nullptr, 0);
}

// ---- the client side, in the client namespace ----

// One TCP connect to the server: one round trip.
double ConnectMs() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    inet_pton(AF_INET, kServerAddress, &a.sin_addr);
    const double t0 = NowMs();
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const double ms = NowMs() - t0;
    close(fd);
    return ok ? ms : -1;
}

struct ChildResult {
    std::string out;
    int status = -1;
    double wallMs = 0;
};

ChildResult RunChild(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.push_back(*e);
    for (const std::string& e : env) envStrings.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const double t0 = NowMs();
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.wallMs = NowMs() - t0;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

class ReusedHandle {
public:
    ReusedHandle(const std::string& base, const std::string& pin, const std::string& ca) : m_base(base) {
        m_headers = curl_slist_append(nullptr, "Content-Type:application/json;charset=UTF-8");
        m_pins = curl_slist_append(nullptr, pin.c_str());
        m_h = curl_easy_init();
        ky::bench::SetBareOptions(m_h, {base + "/login", pin, ca}, m_body, m_headers, m_pins);
    }
    ~ReusedHandle() {
        curl_easy_cleanup(m_h);
        curl_slist_free_all(m_headers);
        curl_slist_free_all(m_pins);
    }
    bool Post(const std::string& path, const std::string& body) {
        m_body = body;
        const std::string url = m_base + path;
        curl_easy_setopt(m_h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_h, CURLOPT_POSTFIELDS, m_body.data());
        curl_easy_setopt(m_h, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_body.size()));
        long status = 0;
        return curl_easy_perform(m_h) == CURLE_OK &&
               curl_easy_getinfo(m_h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    }

private:
    std::string m_base, m_body;
    curl_slist* m_headers;
    curl_slist* m_pins;
    CURL* m_h;
};

int g_missed = 0;
double g_rtt = 0;

void Target(const char* what, bool ok, const std::string& detail) {
    if (!ok) ++g_missed;
    std::printf("  %-58s %s %s\n", what, detail.c_str(), ok ? "met" : "MISSED");
}

std::string Fmt(const char* f, double a, double b = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

std::string MakeDir(const std::string& under, const std::string& name) {
    const std::string dir = under + name + "/";
    mkdir(dir.c_str(), 0700);
    return dir;
}

// Medians of a set of runs: wall and the server's time.
struct Runs {
    std::vector<double> ms, server;
    void Add(double wall, double serverMs) {
        ms.push_back(wall);
        server.push_back(serverMs);
    }
    double Ms() const { return Median(ms); }
    double Trips() const {
        std::vector<double> t;
        for (std::size_t i = 0; i < ms.size(); ++i) t.push_back((ms[i] - server[i]) / g_rtt);
        return Median(t);
    }
    std::string Text() const { return Fmt("%.1f ms, %.2f round trips", Ms(), Trips()); }
};

int Client(const Link& link, const Service& service, const std::string& work, int rounds, int runs) {
    // The service's names resolve to its address in this process and its children alone: a
    // hosts file of the run's own, bound over the system's in a mount namespace of their own.
    const std::string hosts = work + "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n" << kServerAddress
                         << " login1.kyaccount.example login2.kyaccount.example"
                            " login3.kyaccount.example portal.kyaccount.example\n";
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 || !EnterNetns(link.cli)) {
        std::fprintf(stderr, "cannot enter the client namespace\n");
        return 2;
    }
    std::vector<double> rtts;
    for (int i = 0; i < 15; ++i) {
        const double ms = ConnectMs();
        if (ms > 0 && i >= 3) rtts.push_back(ms);
    }
    g_rtt = Median(rtts);
    if (g_rtt <= 0) {
        std::fprintf(stderr, "the server cannot be reached\n");
        return 2;
    }

    const ky::Endpoint server{kServerAddress, 80};
    const ky::Endpoint refused{kServerAddress, 9};  // nothing listens: refused at once
    ky::Settings settings = ky::DefaultSettings();
    settings.loginHosts = {{"login1.kyaccount.example", 0}, {"login2.kyaccount.example", 0},
                           {"login3.kyaccount.example", 0}};
    settings.portalHost = {"portal.kyaccount.example", 0};
    settings.portalAddresses.assign(4, kServerAddress);
    settings.channelHosts.assign(3, refused);
    settings.statHost = server;
    settings.pictureHost = server;
    settings.updateHost = server;
    settings.avatarHost = server;
    settings.timeServers.assign(4, refused);
    settings.caBundlePath = service.caFile;
    settings.commonDataFolder = MakeDir(work, "common");
    ky::SetSettingsForTesting(settings);
    const std::string endpoints = work + "endpoints.json";
    std::ofstream(endpoints) << ky::EndpointsJson(settings);
    const std::vector<std::string> env = {"KYACCOUNT_ENDPOINTS=" + endpoints,
                                          "KYACCOUNT_SIGN_KEY=demo-sign-key",
                                          "KYACCOUNT_PASSWORD=demo-password"};
    const std::string base = std::string("https://") + kLoginHost;
    const std::string pin = std::string(kLoginHost) + ":443:" + kServerAddress;
    const ky::bench::BareTarget target{base + "/login", pin, service.caFile};
    const std::string host = KY_FIGURES_HOST, library = KY_LIBRARY;
    const double settleMs = 20 * g_rtt + 300;
    std::printf("link: %s -> %s over vde2 wirefilter, measured RTT %.2f ms (TCP connect, median)\n\n",
                kClientAddress, kServerAddress, g_rtt);

    // ---- in this process: warm login and session against reused handles ----
    ky::InitHttpsEnvironment();
    std::string bodies[3];
    Runs warm, warmSession, reused, trio, fresh;
    {
        ky::bench::Account account;
        const std::string config = MakeDir(work, "warm-config");
        if (!account.Open(config)) return 3;
        auto pumpUntil = [](auto done) {
            const double end = NowMs() + 20000;
            while (!done() && NowMs() < end) ky::platform::PumpMessages(1);
            return done();
        };
        const double settleEnd = NowMs() + settleMs;
        while (NowMs() < settleEnd) ky::platform::PumpMessages(5);
        auto session = [&](double& loginMs, double& sessionMs) {
            const int infos = account.sink.infos, logouts = account.sink.logouts;
            const double t0 = NowMs();
            if (!account.Login()) return false;
            if (!pumpUntil([&] { return account.sink.infos > infos || account.sink.errors; })) return false;
            account.user->Logout();
            if (!pumpUntil([&] { return account.sink.logouts > logouts; })) return false;
            loginMs = account.sink.loginAt - t0;
            sessionMs = account.sink.logoutAt - t0;
            // Let the statistics go before the next figure.
            const double end = NowMs() + 4 * g_rtt;
            while (NowMs() < end) ky::platform::PumpMessages(5);
            return !account.sink.errors;
        };
        double l = 0, s = 0;
        if (!session(l, s)) return 4;
        for (int i = 0; i < 3; ++i) {
            const char* p = i == 0 ? "/last/login" : i == 1 ? "/last/getuserinfo" : "/last/logout";
            std::string out;
            CURL* h = curl_easy_init();
            curl_slist* pins = curl_slist_append(nullptr, pin.c_str());
            const std::string url = base + p;
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_CAINFO, service.caFile.c_str());
            curl_easy_setopt(h, CURLOPT_RESOLVE, pins);
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t a, size_t b, void* o) {
                static_cast<std::string*>(o)->append(d, a * b);
                return a * b;
            });
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
            curl_easy_perform(h);
            curl_easy_cleanup(h);
            curl_slist_free_all(pins);
            bodies[i] = out;
        }
        if (bodies[0].empty() || bodies[1].empty() || bodies[2].empty()) return 4;
        std::ofstream(work + "login.body", std::ios::binary) << bodies[0];
        std::ofstream(work + "getuserinfo.body", std::ios::binary) << bodies[1];
        std::ofstream(work + "logout.body", std::ios::binary) << bodies[2];
        ReusedHandle handle(base, pin, service.caFile);
        handle.Post("/login", bodies[0]);  // warm
        for (int i = 0; i < rounds; ++i) {
            Snapshot a = Take();
            if (!session(l, s)) return 4;
            Snapshot b = Take();
            // The login's own server time: its share of the session's.
            warm.Add(l, static_cast<double>(b.ns[0] - a.ns[0]) / 1e6);
            warmSession.Add(s, ServerMs(a, b));
            a = Take();
            double t0 = NowMs();
            handle.Post("/login", bodies[0]);
            b = Take();
            reused.Add(NowMs() - t0, ServerMs(a, b));
            a = Take();
            t0 = NowMs();
            handle.Post("/login", bodies[0]);
            handle.Post("/getuserinfo", bodies[1]);
            handle.Post("/logout", bodies[2]);
            b = Take();
            trio.Add(NowMs() - t0, ServerMs(a, b));
            a = Take();
            t0 = NowMs();
            ky::bench::BarePost(target, bodies[0]);
            b = Take();
            fresh.Add(NowMs() - t0, ServerMs(a, b));
        }
    }

    // ---- processes: first login and session, key login, the command-line client ----
    Runs firstSettled, sessionSettled, firstAtOnce, sessionAtOnce, key, bareFirst, bareThree,
        cliRuns, bareProcess;
    const std::string keyConfig = MakeDir(work, "key-config");
    const std::string cliConfig = MakeDir(work, "cli-config");
    RunChild({host, "session", library, keyConfig, "0"}, env);  // saves the login key
    RunChild({KY_CLI, "--config", cliConfig, "login", "demo", "userinfo", "logout"}, env);
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        double a = 0, b = 0;
        // A fresh folder: Init makes its portal request to the login host.
        for (double settle : {settleMs, 0.0}) {
            const std::string config = MakeDir(work, "first-" + std::to_string(i) + (settle > 0 ? "s" : "n"));
            const Snapshot s0 = Take();
            ChildResult r = RunChild({host, "session", library, config, std::to_string(settle)}, env);
            const Snapshot s1 = Take();
            if (r.status != 0 || std::sscanf(r.out.c_str(), "%lf %lf", &a, &b) != 2) {
                ++failures;
                continue;
            }
            const double loginServer = static_cast<double>(s1.ns[0] - s0.ns[0]) / 1e6;
            (settle > 0 ? firstSettled : firstAtOnce).Add(a, loginServer);
            (settle > 0 ? sessionSettled : sessionAtOnce).Add(b, ServerMs(s0, s1));
        }
        Snapshot s0 = Take();
        ChildResult r = RunChild({host, "keylogin", library, keyConfig, "0"}, env);
        Snapshot s1 = Take();
        if (r.status == 0 && std::sscanf(r.out.c_str(), "%lf", &a) == 1)
            key.Add(a, static_cast<double>(s1.ns[1] - s0.ns[1]) / 1e6);
        else
            ++failures;
        s0 = Take();
        r = RunChild({host, "first-bare", target.url, pin, service.caFile, work + "login.body"});
        s1 = Take();
        if (r.status == 0) bareFirst.Add(std::atof(r.out.c_str()), ServerMs(s0, s1)); else ++failures;
        s0 = Take();
        r = RunChild({host, "three-bare", base, pin, service.caFile, work});
        s1 = Take();
        if (r.status == 0 && std::sscanf(r.out.c_str(), "%lf %lf", &a, &b) == 2) {
            bareThree.Add(b, ServerMs(s0, s1));
            bareProcess.Add(r.wallMs, ServerMs(s0, s1));
        } else {
            ++failures;
        }
        s0 = Take();
        r = RunChild({KY_CLI, "--config", cliConfig, "login", "demo", "userinfo", "logout"}, env);
        s1 = Take();
        if (r.status == 0) cliRuns.Add(r.wallMs, ServerMs(s0, s1)); else ++failures;
    }
    if (failures) std::printf("(%d of the processes failed)\n", failures);

    std::printf("warm login     component %s\n", warm.Text().c_str());
    std::printf("               reused handle %s; fresh handle %s\n", reused.Text().c_str(),
                fresh.Text().c_str());
    Target("warm login vs reused handle (<= 1.10)", warm.Ms() <= 1.1 * reused.Ms(),
           Fmt("ratio %.3f", warm.Ms() / reused.Ms()));
    std::printf("warm session   component %s\n", warmSession.Text().c_str());
    std::printf("               three reused POSTs %s\n", trio.Text().c_str());
    std::printf("first login    after Init settled: %s\n", firstSettled.Text().c_str());
    std::printf("               baseline: first fresh-handle POST of a process %s\n", bareFirst.Text().c_str());
    Target("first login after Init's portal request (1 round trip)", std::lround(firstSettled.Trips()) <= 1,
           Fmt("%.2f round trips", firstSettled.Trips()));
    std::printf("first session  Login at once after Init: %s (its login %s)\n", sessionAtOnce.Text().c_str(),
                firstAtOnce.Text().c_str());
    std::printf("               after Init settled: %s\n", sessionSettled.Text().c_str());
    std::printf("               baseline: a bare process's three POSTs on one handle %s\n",
                bareThree.Text().c_str());
    Target("first session, Login at once (<= bare round trips)",
           std::lround(sessionAtOnce.Trips()) <= std::lround(bareThree.Trips()),
           Fmt("%.2f vs %.2f", sessionAtOnce.Trips(), bareThree.Trips()));
    Target("first session, after Init settled (<= bare round trips)",
           std::lround(sessionSettled.Trips()) <= std::lround(bareThree.Trips()),
           Fmt("%.2f vs %.2f", sessionSettled.Trips(), bareThree.Trips()));
    std::printf("key login      in a new process, at once after Init: %s\n", key.Text().c_str());
    std::printf("               baseline: first fresh-handle POST of a process %s\n", bareFirst.Text().c_str());
    std::printf("cli            kyaccount login demo userinfo logout: %s (whole process)\n", cliRuns.Text().c_str());
    std::printf("               baseline: the bare three-POST process %s (whole process)\n",
                bareProcess.Text().c_str());
    Target("cli vs bare process (<= 1.10)", cliRuns.Ms() <= 1.1 * bareProcess.Ms(),
           Fmt("ratio %.3f", cliRuns.Ms() / bareProcess.Ms()));
    std::printf("\n%s\n", g_missed ? "some targets MISSED" : "every target met");
    return g_missed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rttMs = 40, rounds = 20, runs = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rtt") rttMs = std::max(2, std::atoi(argv[i + 1]));
        if (a == "--rounds") rounds = std::max(3, std::atoi(argv[i + 1]));
        if (a == "--runs") runs = std::max(3, std::atoi(argv[i + 1]));
    }
    if (geteuid() != 0 || !Run("command -v ip >/dev/null && command -v vde_switch >/dev/null && "
                               "command -v wirefilter >/dev/null")) {
        std::fprintf(stderr, "bench_roundtrip needs root, iproute2 and vde2 (scripts/setup installs them)\n");
        return 77;
    }
    void* shared = mmap(nullptr, sizeof(ServerTime), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 2;
    g_server = new (shared) ServerTime{};
    const char* tmp = std::getenv("TMPDIR");
    std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/kyb-roundtrip-XXXXXX";
    if (!mkdtemp(work.data())) return 2;
    work += "/";
    Link link;
    link.dir = work;
    int status = 2;
    if (!link.Make(rttMs)) {
        std::fprintf(stderr, "cannot make the link (see %s*.log)\n", work.c_str());
    } else {
        Service service = StartService(link);
        if (service.pid > 0 && !service.caFile.empty()) {
            // The client side runs in a child: this process stays in the machine's namespaces
            // to take the link down afterwards.
            const pid_t client = fork();
            if (client == 0) {
                std::fflush(stdout);
                const int rc = Client(link, service, work, rounds, runs);
                std::fflush(stdout);
                _exit(rc);
            }
            int st = 0;
            if (client > 0 && waitpid(client, &st, 0) == client)
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 2;
        }
        StopService(service);
    }
    link.Remove();
    Run("rm -rf '" + work + "'");
    return status;
}
