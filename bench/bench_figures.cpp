// Every figure of the component's speed, idle cost, exit and crowd behaviour, each against the
// bare-library baselines measured in the same run, with the ratios and their targets:
//
//   warm login    IKyUser::Login -> OnLoginResult with the connection warmed
//                   / one reused libcurl handle POSTing the same body          <= 1.3
//   first login   the first login of a process / one fresh handle, first of its process  <= 1.1
//   session       login, user information, logout: wall / three reused POSTs     <= 1.3
//                 CPU / the same work done bare (the three POSTs, three statistics
//                   posts on a second reused handle, the account file's durable
//                   replace)                                                       <= 1.3
//   idle          a logged-in process over 60 s: CPU and wake-ups      <= 0.05 %, <= 2 per s
//   exit          last Release + dlclose to process exit
//                   / a bare libcurl process's dlclose to its exit                   <= 1.5
//   cli           `kyaccount login demo userinfo logout` / one `curl` POST  <= 2 (medians)
//   crowd         200 and 1000 account objects logging in at once
//                   / as many bare POSTs on as many threads            <= 1.1 wall and memory
//   cold start    dlopen, object, Init, first login
//                   / dlopen of libcurl, its global set-up and one fresh POST     <= 1.1
//
// The service (the sandbox's account service behind a kit HTTPS server with an RSA-2048
// certificate, and a plain statistics server) runs in a child process, so CPU and memory are the
// client's alone. Modes alternate round by round so drift of the shared machine hits them alike.
// Usage: bench_figures [--rounds N] [--runs N] [--idle-seconds N] [--crowds 200,1000]
//        bench_figures --profile N   (only N warm logins of the component, for a profiler)
// Exit status 0 when every target holds. See bench/README.md.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SandboxService.h"
#include "bench_account.h"
#include "bench_bare.h"
#include "data/KyDataManager.h"
#include "directory/KyUserPortalManager.h"
#include "kyaccount/KyAccount.h"
#include "module/KySettings.h"
#include "net/AsynHttps.h"
#include "platform/clock.h"
#include "services/KyUserStat.h"
#include "support/LoopbackServer.h"
#include "support/Pump.h"
#include "support/TestPki.h"
#include "support/fake_env.h"

// Measures the account component and equal work done with bare libcurl side by side, then judges
// the pair. main forks the loopback service, runs one real session to obtain the request bodies,
// the statistics body and the account file's size, and replays these through the baselines. Warm
// figures are timed in this process; first login, cold start, exit, idle and the command line run
// in spawned helpers, and a crowd run re-executes this program. Samples are collected in vectors,
// reduced by Median and passed to Ratio or Absolute, which count misses in g_missed. The service
// must be forked first, and settings and portal files must exist before an account opens.
extern char** environ;

namespace {

using ky::testkit::Answer;
using ky::testkit::CapturedRequest;
using ky::testkit::LoopbackServer;

const char* kHost = "login.kyaccount.example";
// Must stay equal to the header BarePost builds, or the fresh and the reused baselines would send
// different requests.
const char* kJsonHeader = "Content-Type:application/json;charset=UTF-8";

// Milliseconds of CPU time: 1 s and 500,000,000 ns give 1000 + 500 = 1500. The default clock adds
// up every thread of the process, while CLOCK_THREAD_CPUTIME_ID counts the calling thread alone;
// the session figure uses both and takes the difference as the library threads' share.
double CpuMs(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sorts its own copy, so the caller's samples keep their round order, which the paired ratios
// depend on. For an even count it returns the upper of the two middle values: {1, 2, 3, 4} gives
// index 2, which is 3. An empty list gives 0, which Ratio counts as a miss when it is the
// baseline.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `key` must include the colon, because the number is parsed directly after the matched prefix.
// atol skips the blanks and stops at the unit, so "VmHWM:   5120 kB" gives 5120. A key that is not
// found gives 0.
long StatusValue(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller that
// needs content has to check for it.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- the service, in a child process ----

struct Service {
    // Stays -1 in a default Service, which StartService returns on failure; main takes a pid or an
    // HTTPS port that is not positive as "not started".
    pid_t pid = -1;
    int toChild = -1;  // closing it ends the child
    int httpsPort = 0;
    int httpPort = 0;
    std::string caFile;
};

// Forked first, before any thread exists. The child serves until the parent closes the pipe.
Service StartService() {
    // `up` carries the ports and the CA path from child to parent. `down` never carries data: its
    // end-of-file is the signal to stop.
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return {};
    Service s;
    s.pid = fork();
    if (s.pid == 0) {
        // Covers a parent that dies without reaching StopService: the kernel then sends SIGTERM,
        // so no service process is left behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(up[0]);
        // The child inherited a copy of the write end. Kept open, it would stop the read loop
        // below from ever seeing end-of-file, and the child would outlive the parent's close.
        close(down[1]);
        {
            ky::testkit::TestPki pki(ky::testkit::KeyType::kRsa2048);
            ky::sandbox::SandboxService service;
            // What the handlers share is declared before the servers, so it outlives their
            // threads: a request still in flight as the scope ends finds it alive.
            std::string lastStat;
            // Guards lastStat, which one handler writes and the other reads on the server's
            // threads. lastStat starts empty, and main treats an empty answer as "no statistics
            // post arrived".
            std::mutex statMu;
            std::mutex mu;
            std::map<std::string, std::string> last;  // the last body per path
            LoopbackServer https({.tls = true, .pki = &pki, .threads = 512});
            LoopbackServer http({.tls = false, .threads = 64});
            http.SetHandler("/loginstat", [&](const CapturedRequest& r) {
                std::lock_guard<std::mutex> lock(statMu);
                lastStat = r.body;
                return Answer::Json("{}");
            });
            http.SetHandler("/last/loginstat", [&](const CapturedRequest&) {
                std::lock_guard<std::mutex> lock(statMu);
                return Answer::Json(lastStat);
            });
            for (const char* path : {"/login", "/loginkey", "/getuserinfo", "/logout"})
                https.SetHandler(path, [&](const CapturedRequest& r) {
                    {
                        // Held just for the copy of the body. service.Handle runs outside this
                        // lock, so `mu` does not line up the logins of a crowd one behind the
                        // other.
                        std::lock_guard<std::mutex> lock(mu);
                        last[r.path] = r.body;
                    }
                    const ky::sandbox::Reply reply = service.Handle(r.path, r.body);
                    return Answer::Json(reply.body, reply.status);
                });
            // `path` is captured by value because the loop variable is gone by the time a request
            // arrives; the literal it points to lives on. Asking for a path that was never posted
            // makes an empty entry in `last`, so the answer is empty and main stops.
            for (const char* path : {"/login", "/getuserinfo", "/logout"})
                https.SetHandler(std::string("/last") + path, [&, path](const CapturedRequest&) {
                    std::lock_guard<std::mutex> lock(mu);
                    return Answer::Json(last[path]);
                });
            // The message to the parent is two ports, the length of the path, then the path
            // without a terminator; the parent reads the parts in this same order. With 4-byte
            // ints, a path of 20 characters travels as 8 + 4 + 20 = 32 bytes. It is sent after the
            // handlers are set, so the parent cannot connect before they are in place.
            const std::string ca = pki.CaBundleFile();
            int ports[2] = {https.Port(), http.Port()};
            int len = static_cast<int>(ca.size());
            (void)!write(up[1], ports, sizeof ports);
            (void)!write(up[1], &len, sizeof len);
            (void)!write(up[1], ca.data(), ca.size());
            close(up[1]);
            char c;
            // Blocks here while the server threads work. The parent writes nothing, so read
            // returns only at end-of-file or on an error, and both end the service.
            while (read(down[0], &c, 1) > 0) {
            }
        }
        // The servers and the certificates were already destroyed at the end of the block above.
        // _exit then skips the exit handlers and the buffered output that fork copied from the
        // parent, which belong to the parent alone.
        _exit(0);
    }
    // Without this the parent would hold a write end of its own pipe, and the reads below would
    // block forever if the child died before sending its ports.
    close(up[1]);
    close(down[0]);
    s.toChild = down[1];
    int ports[2] = {0, 0}, len = 0;
    // These reads also wait for the child to be ready, since it writes only once both servers have
    // their ports. A short read or end-of-file gives a default Service, which main reports as a
    // failed start.
    if (read(up[0], ports, sizeof ports) != sizeof ports || read(up[0], &len, sizeof len) != sizeof len)
        return {};
    s.caFile.resize(static_cast<std::size_t>(len));
    if (read(up[0], s.caFile.data(), s.caFile.size()) != len) return {};
    close(up[0]);
    s.httpsPort = ports[0];
    s.httpPort = ports[1];
    return s;
}

// The close has to come before the wait: the child leaves its read loop only at end-of-file, so
// waiting first would never return. Both steps are skipped for a default Service.
void StopService(Service& s) {
    if (s.toChild >= 0) close(s.toChild);
    if (s.pid > 0) waitpid(s.pid, nullptr, 0);
}

// ---- bare libcurl baselines ----

size_t Collect(char* p, size_t size, size_t n, void* out) {
    // `out` is the std::string set as CURLOPT_WRITEDATA. The data has no terminator, so the length
    // must be given, and returning any other count would make libcurl abort the transfer.
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

using Target = ky::bench::BareTarget;
using ky::bench::SetBareOptions;

// Each call makes a new handle, so without `share` it pays for the TCP and TLS handshakes every
// time. With `share`, the connections and TLS sessions kept there carry over from one call to the
// next.
bool FreshPost(const Target& t, const std::string& body, CURLSH* share = nullptr) {
    return ky::bench::BarePost(t, body, share);
}

// One libcurl handle kept for every request: the floor of an HTTPS request.
class ReusedHandle {
public:
    // Sets the options that stay the same for the life of the handle; Post changes the URL and the
    // body only, and libcurl keeps the connection open between posts. The lists are members
    // because libcurl keeps pointers to them and does not copy them.
    explicit ReusedHandle(const Target& t) : m_t(t) {
        m_headers = curl_slist_append(nullptr, kJsonHeader);
        m_pins = curl_slist_append(nullptr, t.pin.c_str());
        m_h = curl_easy_init();
        SetBareOptions(m_h, t, m_body, m_headers, m_pins);
    }
    ~ReusedHandle() {
        // The handle goes first, since it still refers to both lists until it is cleaned up.
        curl_easy_cleanup(m_h);
        curl_slist_free_all(m_headers);
        curl_slist_free_all(m_pins);
    }
    bool Post(const std::string& path, const std::string& body) {
        // CURLOPT_POSTFIELDS stores a pointer and does not copy the bytes, so they are held in the
        // member. The assignment may move the buffer, which is why the pointer and the size are
        // set again for every post.
        m_body = body;
        const std::string url = m_t.url.substr(0, m_t.url.rfind('/')) + path;
        curl_easy_setopt(m_h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_h, CURLOPT_POSTFIELDS, m_body.data());
        curl_easy_setopt(m_h, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_body.size()));
        long status = 0;
        return curl_easy_perform(m_h) == CURLE_OK &&
               curl_easy_getinfo(m_h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    }

private:
    Target m_t;
    std::string m_body;
    curl_slist* m_headers;
    curl_slist* m_pins;
    CURL* m_h;
};

// The account file's durable replace done bare: a temporary file written and flushed, renamed
// over the file, the folder flushed.
bool DurableReplace(const std::string& dir, const std::string& bytes) {
    // Both names lie in one folder, so the rename stays within a file system and replaces the old
    // file in one step. `dir` must end with a slash.
    const std::string tmp = dir + "bare.tmp", path = dir + "bare.dat";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The data is flushed before the rename, so after a crash the final name cannot point at
    // contents that never reached the disk. A short write counts as a failure as well.
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         fsync(fd) == 0;
    close(fd);
    if (!written || rename(tmp.c_str(), path.c_str()) != 0) return false;
    // The rename changes the folder, not the file, so the folder needs its own fsync before the
    // new name is sure to survive a crash.
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return false;
    const bool synced = fsync(d) == 0;
    close(d);
    return synced;
}

// One plain-HTTP handle kept for the statistics posts of the equivalent work.
class ReusedPlainHandle {
public:
    // Needs neither pin nor CA bundle: the URL is plain HTTP and names the loopback address
    // directly.
    explicit ReusedPlainHandle(const std::string& url) : m_url(url) {
        m_headers = curl_slist_append(nullptr, kJsonHeader);
        m_h = curl_easy_init();
        curl_easy_setopt(m_h, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(m_h, CURLOPT_WRITEFUNCTION, &ky::bench::BareDiscard);
        curl_easy_setopt(m_h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_h, CURLOPT_HTTPHEADER, m_headers);
    }
    ~ReusedPlainHandle() {
        curl_easy_cleanup(m_h);
        curl_slist_free_all(m_headers);
    }
    // `body` is not copied by libcurl, but it only has to last until curl_easy_perform returns,
    // which is before the caller gets control back. True means the transfer completed; the HTTP
    // status is not looked at.
    bool Post(const std::string& body) {
        curl_easy_setopt(m_h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(m_h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        return curl_easy_perform(m_h) == CURLE_OK;
    }

private:
    std::string m_url;
    curl_slist* m_headers;
    CURL* m_h;
};

// Reads back from the service what the component last posted there. It sends a GET, because no
// POST option is set. A failed transfer is not reported separately; the callers test the returned
// text for being empty.
std::string Fetch(const Target& t, const std::string& path) {
    std::string out;
    curl_slist* pins = curl_slist_append(nullptr, t.pin.c_str());
    CURL* h = curl_easy_init();
    const std::string url = t.url.substr(0, t.url.rfind('/')) + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, t.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, pins);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    curl_slist_free_all(pins);
    return out;
}

// ---- the component in this process ----

using ky::bench::Account;
using ky::bench::NowMs;

// Nothing of the component in flight: no transfer (statistics posts included), nothing queued.
bool Quiet() {
    // Short pump slices: what ends on another thread (the statistics) does not wake this one,
    // and a longer slice would leave every kept connection idle for its whole length before
    // the next measured request (the test server's keep-alive wait then sleeps between polls).
    const double deadline = NowMs() + 10000;
    // The counts are tested before the first pump, so a component that is already at rest costs no
    // wait. Both must be zero in the same look. After 10000 ms it gives up and returns false.
    for (;;) {
        if (ky::CAsynHttps::LiveWorkersForTesting() == 0 &&
            ky::CKyUserStat::GetInstance().PendingCountForTesting() == 0)
            return true;
        if (NowMs() > deadline) return false;
        ky::platform::PumpMessages(1);
    }
}

// Names the live service as both login and portal server, with a check time of now. RunSettings
// puts the live HTTPS port in no setting, so an account learns of it from this file, which
// therefore has to be written into a folder before an account opens it. `dir` must end with a
// slash.
void WritePortalFile(const std::string& dir, const ky::ServerInfo& live) {
    ky::PortalFileContent content;
    content.ullLastCheckTime = static_cast<std::uint64_t>(std::time(nullptr));
    content.vecLoginServerInfo = {live};
    content.vecPortalServerInfo = {live};
    std::string bytes;
    ky::CKyUserPortalManager::EncodePortalFile(content, bytes);
    std::ofstream(dir + "portal.dat", std::ios::binary | std::ios::trunc) << bytes;
}

// The settings every process of the run uses (the parent's, the crowd's, the host's file).
ky::Settings RunSettings(const Service& s, const std::string& common) {
    // Starts from the defaults and then overrides the endpoints. `refused` is a loopback port on
    // which nothing listens, so a stray connection fails at once and does not spend a timeout
    // inside a measured figure.
    ky::Settings settings = ky::DefaultSettings();
    const ky::Endpoint refused{"127.0.0.1", static_cast<std::uint16_t>(ky::testkit::UnusedLoopbackPort())};
    settings.loginHosts.assign(3, refused);
    settings.portalHost = refused;
    settings.portalAddresses.assign(4, "127.0.0.1");
    settings.channelHosts.assign(3, refused);
    settings.timeServers.assign(4, refused);
    // Every endpoint on loopback: no name of the built-in defaults is looked up.
    settings.pictureHost = refused;
    settings.updateHost = refused;
    settings.avatarHost = refused;
    // The one endpoint here that leads to a running server, so the statistics posts really are
    // sent and cost what the baseline's posts cost.
    settings.statHost = {"127.0.0.1", static_cast<std::uint16_t>(s.httpPort)};
    settings.caBundlePath = s.caFile;
    settings.commonDataFolder = common;
    return settings;
}

// `under` must end with a slash and the result does too, so callers can append names directly:
// "/tmp/x/" and "common" give "/tmp/x/common/". An existing folder is simply reused.
std::string MakeDir(const std::string& under, const std::string& name) {
    const std::string dir = under + name + "/";
    mkdir(dir.c_str(), 0700);
    return dir;
}

// ---- child processes ----

struct ChildResult {
    std::string out;
    // The exit code, or 128 plus the signal number for a child ended by a signal, so SIGKILL (9)
    // shows as 137. It stays -1 when the child could not be started, which means any value but 0
    // is a failure.
    int status = -1;
    double endMs = 0;  // when waitpid saw the end
};

// Starts `args` with `env` added to ours, its standard output on a pipe (returned in `out`) and
// its standard error discarded. -1 when it cannot start.
// With `capture` false, the standard output is discarded too and `out` stays -1.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int& out,
            bool capture = true) {
    int fds[2];
    out = -1;
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The read end is for the parent; the child closes the copy it inherits.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.push_back(*e);
    for (const std::string& e : env) envStrings.push_back(e);
    // Pointers are taken only after the last string has been added. Adding to envStrings may move
    // its strings, and pointers taken earlier would then dangle.
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] has to be a path to the program, as it is for
    // each caller.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or reading the child's output would never reach
    // end-of-file, even after the child has ended.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    if (capture)
        out = fds[0];
    else
        close(fds[0]);
    return pid;
}

// Drains the output to its end before waiting. In the other order, a child that filled the pipe
// would block on its write while this process blocked in waitpid. The end time is taken straight
// after waitpid, as the exit and command-line figures are computed from it.
ChildResult RunChild(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    ChildResult r;
    int fd = -1;
    const pid_t pid = Spawn(args, env, fd);
    if (pid < 0) return r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.endMs = NowMs();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// ---- crowd (in a child of its own, so its peak memory is its own) ----

int CrowdChild(const std::string& mode, int n, const Service& s, const std::string& work) {
    // Prints one line of six numbers that main reads back by position: login wall time, wall time
    // including user information, peak memory, peak threads, successes and resident memory.
    // Returns 2 when an account cannot be opened and 3 when a login cannot be started.
    const Target t{std::string("https://") + kHost + ":" + std::to_string(s.httpsPort) + "/login",
                   std::string(kHost) + ":" + std::to_string(s.httpsPort) + ":127.0.0.1", s.caFile};
    long peakThreads = 0, before = 0;
    double wall = 0, infosWall = 0;
    int ok = 0;
    if (mode == "bare") {
        // Done before any thread exists. Otherwise curl_easy_init would run the global set-up
        // itself, from many threads at once.
        curl_global_init(CURL_GLOBAL_ALL);
        const std::string body = ReadFile(work + "login.body");
        std::atomic<int> good{0}, running{0};
        std::vector<std::thread> threads;
        // Room for the thread objects is made before the clock starts, so the timed part does not
        // include growing the vector.
        threads.reserve(static_cast<std::size_t>(n));
        const double t0 = NowMs();
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&] {
                ++running;
                if (FreshPost(t, body)) ++good;
            });
        peakThreads = StatusValue("Threads:");
        for (std::thread& th : threads) th.join();
        // The bare mode has no user information step, so both wall times are the same value.
        wall = infosWall = NowMs() - t0;
        ok = good.load();
    } else {
        // Static, because a pointer to it is installed for the whole process and has to stay valid
        // until the end.
        static ky::testing::FakeEnv env;  // online, instant echoes
        ky::platform::SetEnvForTesting(&env);
        // The process id keeps the folders of repeated runs apart, so a later crowd does not start
        // from the files an earlier one left in the same work folder.
        const std::string common = MakeDir(work, "crowd-common-" + std::to_string(getpid()));
        const std::string config = MakeDir(work, "crowd-config-" + std::to_string(getpid()));
        ky::SetSettingsForTesting(RunSettings(s, common));
        ky::InitHttpsEnvironment();
        WritePortalFile(config, {kHost, "127.0.0.1", std::to_string(s.httpsPort)});
        std::vector<std::unique_ptr<Account>> accounts;
        // Every object is made and opened before the clock starts, so the figure covers the logins
        // alone. unique_ptr keeps each Account at a fixed address while the vector grows.
        for (int i = 0; i < n; ++i) {
            accounts.push_back(std::make_unique<Account>());
            if (!accounts.back()->Open(config)) return 2;
        }
        // Resident memory with all objects made and no login begun; main shows it next to the
        // peak, so the cost of the logins can be told apart from that of the objects.
        before = StatusValue("VmRSS:");
        const double t0 = NowMs();
        for (auto& a : accounts)
            if (!a->Login()) return 3;
        // The predicate does two jobs: it samples the thread count for the peak and ends the wait
        // once each account has a login or an error. If the 120 s run out instead, the missing
        // logins leave `ok` below `n` and main counts the run as failed.
        ky::testkit::PumpUntil(
            [&] {
                peakThreads = std::max(peakThreads, StatusValue("Threads:"));
                for (auto& a : accounts)
                    if (a->sink.logins == 0 && a->sink.errors == 0) return false;
                return true;
            },
            120000);
        // The wall time ends at the latest loginAt found in the sinks, not when the pump returns,
        // so the delay of noticing the last login is left out.
        double last = 0;
        for (auto& a : accounts) last = std::max(last, a->sink.loginAt);
        wall = last - t0;
        ky::testkit::PumpUntil(
            [&] {
                peakThreads = std::max(peakThreads, StatusValue("Threads:"));
                for (auto& a : accounts)
                    if (a->sink.infos == 0 && a->sink.errors == 0) return false;
                return true;
            },
            120000);
        last = 0;
        for (auto& a : accounts) last = std::max(last, a->sink.infoAt);
        infosWall = last - t0;
        // Strict on purpose: an account counts only with exactly one login result, exactly one
        // user information result and no error, so a duplicate callback fails the run too.
        for (auto& a : accounts) ok += a->sink.logins == 1 && a->sink.infos == 1 && a->sink.errors == 0;
        std::printf("%.3f %.3f %ld %ld %d %ld\n", wall, infosWall, StatusValue("VmHWM:"), peakThreads,
                    ok, before);
        // Standard output is a pipe here and therefore buffered; _exit does not flush it, so
        // without this line the figures would be lost.
        std::fflush(stdout);
        _exit(0);  // the figures are out; tearing down a thousand objects is not one of them
    }
    std::printf("%.3f %.3f %ld %ld %d %ld\n", wall, infosWall, StatusValue("VmHWM:"), peakThreads, ok,
                StatusValue("VmRSS:"));
    return 0;
}

// ---- report ----

int g_missed = 0;

// An empty `figure` prints as twelve blanks, which lines up continuation lines under the first
// line of their figure.
void Line(const char* figure, const std::string& text) { std::printf("%-12s %s\n", figure, text.c_str()); }

// `f` must hold exactly one floating-point conversion. The result is cut at 127 characters, which
// is why longer lines are joined from several calls.
std::string Fmt(const char* f, double a) {
    char buf[128];
    std::snprintf(buf, sizeof buf, f, a);
    return buf;
}

// The bound itself still counts as met: 1.5 ms against 1.2 ms is 1.25 and meets 1.3, while 1.8 ms
// is 1.5 and misses. A baseline of zero, as Median gives for no samples, prints ratio 0.000 but is
// counted as a miss, so a baseline that never ran cannot pass.
void Ratio(const char* figure, const std::string& what, double measured, double baseline,
           double bound) {
    const double r = baseline > 0 ? measured / baseline : 0;
    const bool ok = baseline > 0 && r <= bound;
    if (!ok) ++g_missed;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s: ratio %.3f (target <= %.2f) %s", what.c_str(), r, bound,
                  ok ? "met" : "MISSED");
    Line(figure, buf);
}

// For figures with a fixed limit and no baseline. `unit` is passed as an argument and not as part
// of the format, so it may contain a percent sign.
void Absolute(const char* figure, const std::string& what, double measured, double bound,
              const char* unit) {
    const bool ok = measured <= bound;
    if (!ok) ++g_missed;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s: %.3f %s (target <= %.2f) %s", what.c_str(), measured, unit,
                  bound, ok ? "met" : "MISSED");
    Line(figure, buf);
}

// Run time (ns) and times scheduled of every thread of `pid`, by thread id.
using ThreadStats = std::map<std::string, std::pair<long long, long long>>;
bool SchedStat(pid_t pid, ThreadStats& threads) {
    threads.clear();
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + e->d_name + "/schedstat");
        long long run = 0, wait = 0, n = 0;
        // The three numbers are time run, time spent waiting for a processor, and times scheduled;
        // the waiting time is dropped. A thread that ends between the listing and this read makes
        // the stream fail and is left out, while the other threads are still read.
        if (in >> run >> wait >> n) threads[e->d_name] = {run, n};
    }
    closedir(d);
    return true;
}

// What the threads ran and were scheduled between two readings. A thread that ended inside the
// window (a parked worker timing out) took its counts with it: it adds nothing rather than
// subtracting what it had before.
void SchedDelta(const ThreadStats& before, const ThreadStats& after, long long& runNs,
                long long& slices) {
    // A thread that went from 1000 ns and 5 slices to 4000 ns and 9 slices adds 3000 and 4. A
    // thread seen only in the second reading started inside the window, so its whole count is
    // added.
    runNs = slices = 0;
    for (const auto& [tid, now] : after) {
        const auto was = before.find(tid);
        runNs += now.first - (was == before.end() ? 0 : was->second.first);
        slices += now.second - (was == before.end() ? 0 : was->second.second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 200, runs = 15, idleSeconds = 60, profile = 0;
    std::string only;  // "session" or "processes": those figures alone
    std::vector<int> crowds = {200, 1000};
    std::string childMode, childWork;
    int childN = 0, childHttps = 0, childHttp = 0;
    std::string childCa;
    // Options come as name and value, hence the step of two; a last word without a value is
    // ignored. The lower limits keep the medians meaningful: --rounds 5 runs 20 rounds, and a
    // value that is not a number reads as 0 and is raised to the limit in the same way.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rounds") rounds = std::max(20, std::atoi(argv[i + 1]));
        if (a == "--runs") runs = std::max(3, std::atoi(argv[i + 1]));
        if (a == "--profile") profile = std::atoi(argv[i + 1]);
        if (a == "--only") only = argv[i + 1];
        if (a == "--idle-seconds") idleSeconds = std::max(5, std::atoi(argv[i + 1]));
        if (a == "--crowds") {
            crowds.clear();
            std::stringstream ss(argv[i + 1]);
            std::string n;
            while (std::getline(ss, n, ',')) crowds.push_back(std::atoi(n.c_str()));
        }
        // Takes six values by position: mode, count, HTTPS port, HTTP port, CA file and work
        // folder, in the order the crowd section below passes them. They do not fit the pairwise
        // steps of the loop, so parsing ends here.
        if (a == "--crowd-child" && i + 6 < argc) {
            childMode = argv[i + 1];
            childN = std::atoi(argv[i + 2]);
            childHttps = std::atoi(argv[i + 3]);
            childHttp = std::atoi(argv[i + 4]);
            childCa = argv[i + 5];
            childWork = argv[i + 6];
            break;
        }
    }
    // Branches off before StartService and mkdtemp: a crowd child uses the service and the work
    // folder of the process that started it.
    if (!childMode.empty()) {
        Service s;
        s.httpsPort = childHttps;
        s.httpPort = childHttp;
        s.caFile = childCa;
        return CrowdChild(childMode, childN, s, childWork);
    }

    // Has to stay ahead of everything that may start a thread. fork copies only the calling
    // thread, so a lock held by another one would stay locked in the child for good.
    Service service = StartService();
    if (service.pid <= 0 || service.httpsPort <= 0) {
        std::fprintf(stderr, "cannot start the service\n");
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/ky-bench-figures-XXXXXX";
    if (!mkdtemp(work.data())) return 2;
    // Added after mkdtemp, whose template must end in the six X's. The code below relies on the
    // slash when it appends names.
    work += "/";
    const std::string common = MakeDir(work, "common");
    const std::string config = MakeDir(work, "config");
    const std::string hostConfig = MakeDir(work, "host-config");

    static ky::testing::FakeEnv env;  // online, loopback names, instant echoes
    ky::platform::SetEnvForTesting(&env);
    const ky::Settings settings = RunSettings(service, common);
    ky::SetSettingsForTesting(settings);
    ky::InitHttpsEnvironment();
    const std::string port = std::to_string(service.httpsPort);
    const ky::ServerInfo live{kHost, "127.0.0.1", port};
    WritePortalFile(config, live);
    WritePortalFile(hostConfig, live);
    // Helper processes do not see the settings installed in this one. They get the same endpoints
    // through this file, which KYACCOUNT_ENDPOINTS names in their environment.
    const std::string endpointsFile = work + "endpoints.json";
    std::ofstream(endpointsFile) << ky::EndpointsJson(settings);
    const Target target{std::string("https://") + kHost + ":" + port + "/login",
                        std::string(kHost) + ":" + port + ":127.0.0.1", service.caFile};
    std::printf("service: sandbox account service, RSA-2048 certificate, TLS 1.3, loopback; "
                "%u processors\n\n", std::thread::hardware_concurrency());

    // The idle process starts first and is measured once the other figures are done.
    const std::string host = KY_FIGURES_HOST;
    const std::string library = KY_LIBRARY;
    const std::string endpointsEnv = "KYACCOUNT_ENDPOINTS=" + endpointsFile;
    const std::string idleConfig = MakeDir(work, "idle-config");
    WritePortalFile(idleConfig, live);
    int idleOut = -1;
    // Started only in a full run; otherwise it stays -1 and the idle section at the end is
    // skipped. The process has a config folder of its own, so the logins measured meanwhile do not
    // touch its files.
    const pid_t idlePid =
        profile > 0 || !only.empty() ? -1 : Spawn({host, "idle", library, idleConfig}, {endpointsEnv}, idleOut);

    // ---- warm login and session, in this process ----
    std::string loginBody, infoBody, logoutBody, statBody;
    long accountFileSize = 0;
    {
        // One untimed session supplies what the baselines need: the three request bodies, a
        // statistics body and the size of the account file. If any of them is missing the run
        // stops, since the comparison would no longer be of equal work.
        Account account;
        if (!account.Open(config) || !account.Login()) return 3;
        ky::testkit::PumpUntil([&] { return account.sink.infos > 0 || account.sink.errors; }, 20000);
        account.user->Logout();
        ky::testkit::PumpUntil([&] { return account.sink.logouts > 0; }, 20000);
        if (account.sink.errors) return 4;
        // Waits for the statistics posts as well, so the service has received the last one before
        // its body is read back below.
        Quiet();
        loginBody = Fetch(target, "/last/login");
        infoBody = Fetch(target, "/last/getuserinfo");
        logoutBody = Fetch(target, "/last/logout");
        if (loginBody.empty() || infoBody.empty() || logoutBody.empty()) return 4;
        std::ofstream(work + "login.body", std::ios::binary) << loginBody;
        // The account file is written later than the session that changed it, so it is forced to
        // disk before its size is taken.
        ky::CKyDataManager::GetInstance().FlushDeferredWrites();
        struct stat st {};
        if (stat((config + "accountdata.dat").c_str(), &st) == 0) accountFileSize = st.st_size;
        CURL* h = curl_easy_init();
        const std::string url = "http://127.0.0.1:" + std::to_string(service.httpPort) + "/last/loginstat";
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &statBody);
        curl_easy_perform(h);
        curl_easy_cleanup(h);
        if (statBody.empty() || accountFileSize <= 0) return 4;
    }
    if (profile > 0) {
        // Only the component's warm sessions, for a profiler (no figures printed).
        Account account;
        if (!account.Open(config)) return 3;
        for (int i = 0; i < profile; ++i) {
            // The sink's counters run on over the life of the account, so each wait compares with
            // the value noted before the step and not with a fixed number.
            const int infos = account.sink.infos, logouts = account.sink.logouts;
            if (!account.Login()) return 3;
            ky::testkit::PumpUntil([&] { return account.sink.infos > infos; }, 20000);
            account.user->Logout();
            ky::testkit::PumpUntil([&] { return account.sink.logouts > logouts; }, 20000);
            Quiet();
            ky::CKyDataManager::GetInstance().FlushDeferredWrites();
        }
        // The idle process was not started in this mode, so the service and the work folder are
        // all there is to clear up.
        StopService(service);
        std::system(("rm -rf '" + work + "'").c_str());
        return 0;
    }
    if (only.empty() || only == "session") {
        std::vector<double> comp, reused, shared, fresh, thread;
        std::vector<double> sessWall, sessCpu, sessOwnerCpu, sessLibraryCpu, triWall, triCpu, eqCpu;
        ReusedPlainHandle statHandle("http://127.0.0.1:" + std::to_string(service.httpPort) + "/loginstat");
        // Filler of the account file's size: for the durable replace only the number of bytes
        // matters.
        const std::string accountBytes(static_cast<std::size_t>(accountFileSize), 'a');
        std::vector<double> sessWallByOrder[2], triWallByOrder[2];  // [0]: the session went first
        Account account;
        if (!account.Open(config)) return 3;
        ReusedHandle handle(target);
        // Lets the shared baseline reuse connections, TLS sessions and name lookups across
        // separate handles. No lock callbacks are set, so the share may be used by one thread at a
        // time; the baseline that posts from a new thread does not get it.
        CURLSH* share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        // With the default of 200 this makes 205 rounds, of which the first five are thrown away.
        // The 200 kept ones split evenly into 100 of each order.
        for (int i = 0; i < rounds + 5; ++i) {
            const bool keep = i >= 5;  // the first rounds warm up
            // Login -> OnLoginResult; the user information the component then fetches and the
            // statistics are let finish before the next mode.
            const int logins = account.sink.logins;
            double t0 = NowMs();
            if (!account.Login()) return 3;
            if (!ky::testkit::PumpUntil([&] { return account.sink.logins > logins; }, 20000)) return 4;
            // Ends at the sink's own time stamp, so the time the pump takes to notice the result
            // does not count.
            const double loginMs = account.sink.loginAt - t0;
            ky::testkit::PumpUntil([&] { return account.sink.infos >= account.sink.logins; }, 20000);
            account.user->Logout();
            const int logouts = account.sink.logouts;
            ky::testkit::PumpUntil([&] { return account.sink.logouts > logouts; }, 20000);
            Quiet();
            if (account.sink.errors) return 5;

            t0 = NowMs();
            handle.Post("/login", loginBody);
            const double reusedMs = NowMs() - t0;
            t0 = NowMs();
            FreshPost(target, loginBody, share);
            const double sharedMs = NowMs() - t0;
            t0 = NowMs();
            FreshPost(target, loginBody);
            const double freshMs = NowMs() - t0;
            t0 = NowMs();
            // Adds the making and joining of a thread to the fresh post, to show how much of a
            // difference a thread per request accounts for.
            std::thread([&] { FreshPost(target, loginBody); }).join();
            const double threadMs = NowMs() - t0;

            // A whole session against three reused POSTs, in alternating order: whichever comes
            // right after the fresh-handle baselines finds the caches and the server still busy
            // with their handshakes, so neither always takes that place. The session's CPU counts
            // until its statistics are sent and its login key is on disk.
            double sessionMs = 0, sessionCpu = 0, sessionOwnerCpu = 0, triMs = 0, triCpuMs = 0;
            auto session = [&] {
                const int infos = account.sink.infos;
                const int before = account.sink.logouts;
                const double c0 = CpuMs();
                const double o0 = CpuMs(CLOCK_THREAD_CPUTIME_ID);
                const double s0 = NowMs();
                if (!account.Login()) return false;
                ky::testkit::PumpUntil([&] { return account.sink.infos > infos; }, 20000);
                account.user->Logout();
                ky::testkit::PumpUntil([&] { return account.sink.logouts > before; }, 20000);
                // Wall time stops at the logout result, whereas the CPU clocks run on through
                // Quiet and the flush below. Work the library finishes in the background is
                // therefore charged to the session's CPU but not to its wall time.
                sessionMs = account.sink.logoutAt - s0;
                Quiet();
                ky::CKyDataManager::GetInstance().FlushDeferredWrites();
                sessionCpu = CpuMs() - c0;
                sessionOwnerCpu = CpuMs(CLOCK_THREAD_CPUTIME_ID) - o0;
                return true;
            };
            auto trio = [&] {
                const double c0 = CpuMs();
                const double s0 = NowMs();
                handle.Post("/login", loginBody);
                handle.Post("/getuserinfo", infoBody);
                handle.Post("/logout", logoutBody);
                triMs = NowMs() - s0;
                triCpuMs = CpuMs() - c0;
            };
            // The same work done bare: the three POSTs, the three statistics posts on a second
            // reused handle and the account file's durable replace.
            double eqCpuMs = 0;
            auto equivalent = [&] {
                const double c0 = CpuMs();
                handle.Post("/login", loginBody);
                handle.Post("/getuserinfo", infoBody);
                handle.Post("/logout", logoutBody);
                for (int k = 0; k < 3; ++k) statHandle.Post(statBody);
                DurableReplace(work, accountBytes);
                eqCpuMs = CpuMs() - c0;
            };
            if (i % 2 == 0) {
                if (!session()) return 3;
                trio();
                equivalent();
            } else {
                equivalent();
                trio();
                if (!session()) return 3;
            }
            if (!keep) continue;
            comp.push_back(loginMs);
            reused.push_back(reusedMs);
            shared.push_back(sharedMs);
            fresh.push_back(freshMs);
            thread.push_back(threadMs);
            sessWall.push_back(sessionMs);
            sessWallByOrder[i % 2].push_back(sessionMs);
            triWallByOrder[i % 2].push_back(triMs);
            sessCpu.push_back(sessionCpu);
            sessOwnerCpu.push_back(sessionOwnerCpu);
            // What the process used beyond the owner thread: 5 ms in all with 3 ms on the owner
            // leaves 2 ms for the library's threads.
            sessLibraryCpu.push_back(sessionCpu - sessionOwnerCpu);
            triWall.push_back(triMs);
            triCpu.push_back(triCpuMs);
            eqCpu.push_back(eqCpuMs);
        }
        // Possible only once no handle uses the share any more; BarePost cleans up its handle
        // before it returns, so none is left here.
        curl_share_cleanup(share);
        Line("warm login", Fmt("Login -> OnLoginResult %.3f ms (median of ", Median(comp)) +
                               std::to_string(comp.size()) + ")");
        Line("", Fmt("baselines: reused handle %.3f ms, ", Median(reused)) +
                     Fmt("shared handle %.3f ms, ", Median(shared)) +
                     Fmt("fresh handle %.3f ms, ", Median(fresh)) +
                     Fmt("fresh handle on a new thread %.3f ms", Median(thread)));
        Ratio("", "vs reused handle", Median(comp), Median(reused), 1.3);
        // The same pairs taken round by round: drift of the machine common to both cancels.
        auto paired = [](const std::vector<double>& a, const std::vector<double>& b) {
            // Divides the samples of the same round and takes the median of the quotients. For a =
            // {2, 10, 3} and b = {1, 5, 3} the quotients are 2, 2 and 1, so the result is 2, while
            // dividing the medians would give 3 / 3 = 1. It relies on each kept round adding one
            // sample to every list; rounds with a zero baseline are left out.
            std::vector<double> r;
            for (std::size_t k = 0; k < a.size() && k < b.size(); ++k)
                if (b[k] > 0) r.push_back(a[k] / b[k]);
            return Median(r);
        };
        Line("", Fmt("paired by round (median of the rounds' ratios): %.3f", paired(comp, reused)));
        // Printed for information: these comparisons do not go through Ratio and cannot cause a
        // miss.
        Line("", Fmt("vs shared handle %.3f, ", Median(comp) / Median(shared)) +
                     Fmt("vs fresh handle %.3f, ", Median(comp) / Median(fresh)) +
                     Fmt("vs bare thread %.3f", Median(comp) / Median(thread)));
        Line("session", Fmt("login + user information + logout %.3f ms wall, ", Median(sessWall)) +
                            Fmt("%.3f ms CPU", Median(sessCpu)));
        Line("", Fmt("baseline: three reused POSTs %.3f ms wall, ", Median(triWall)) +
                     Fmt("%.3f ms CPU", Median(triCpu)));
        Ratio("", "wall vs three reused POSTs", Median(sessWall), Median(triWall), 1.3);
        Line("", Fmt("paired by round: wall %.3f, ", paired(sessWall, triWall)) +
                     Fmt("CPU %.3f", paired(sessCpu, triCpu)));
        Line("", Fmt("by order: session first %.3f ms, ", Median(sessWallByOrder[0])) +
                     Fmt("then the POSTs %.3f ms; ", Median(triWallByOrder[0])) +
                     Fmt("POSTs first %.3f ms, ", Median(triWallByOrder[1])) +
                     Fmt("then the session %.3f ms", Median(sessWallByOrder[1])));
        Line("", Fmt("CPU vs three reused POSTs %.3f (their CPU alone; the session does more)",
                     Median(sessCpu) / Median(triCpu)));
        Line("", Fmt("baseline: the same work done bare %.3f ms CPU (three reused POSTs, three ",
                     Median(eqCpu)) +
                     Fmt("statistics posts of %.0f bytes on a second reused handle, ",
                         static_cast<double>(statBody.size())) +
                     Fmt("a durable replace of a %.0f-byte file)", static_cast<double>(accountFileSize)));
        Ratio("", "CPU vs the same work done bare", Median(sessCpu), Median(eqCpu), 1.3);
        Line("", Fmt("paired by round: CPU %.3f", paired(sessCpu, eqCpu)));
        // Where the CPU goes: the thread that made the object, and the library's own threads
        // (the statistics posts, the account file's durable write).
        Line("", Fmt("CPU of the object's thread %.3f ms, ", Median(sessOwnerCpu)) +
                     Fmt("of the library's threads %.3f ms", Median(sessLibraryCpu)));
    }

    // ---- first login, cold start, exit: processes of their own, interleaved ----
    if (only.empty() || only == "processes") {
        const std::string bodyFile = work + "login.body";
        std::vector<double> first, firstBare, cold, coldBare, exitMs, exitBare;
        std::vector<double> exitHandlers, exitEnd, bareHandlers, bareEnd;
        // Exit forms print the time before the last Release, then the time the exit handlers
        // were done: the split of the figure into the handlers' part and the process's end.
        auto split = [](const ChildResult& r, std::vector<double>& handlers, std::vector<double>& end) {
            // Both stamps are in nanoseconds and endMs is in milliseconds. A start of 5,000,000,
            // handlers done at 7,500,000 and an end at 9.0 ms give 2.5 ms for the handlers and 1.5
            // ms for the process's end. Output without both numbers adds nothing.
            long long start = 0, done = 0;
            if (r.status != 0 || std::sscanf(r.out.c_str(), "%lld %lld", &start, &done) != 2) return;
            handlers.push_back((done - start) / 1e6);
            end.push_back(r.endMs - done / 1e6);
        };
        std::vector<double> coldLoad, coldInit, coldLogin, bareLoad, barePost;
        auto parts = [](const ChildResult& r, std::vector<double>& a, std::vector<double>& b,
                        std::vector<double>* c) {
            // The first number is the total, which `number` has already taken, so it is read and
            // dropped here. The component's form has three parts after it and the bare one has
            // two; a null `c` selects the bare form.
            double x = 0, y = 0, z = 0, w = 0;
            if (r.status != 0) return;
            if (c && std::sscanf(r.out.c_str(), "%lf %lf %lf %lf", &x, &y, &z, &w) == 4) {
                a.push_back(y);
                b.push_back(z);
                c->push_back(w);
            } else if (!c && std::sscanf(r.out.c_str(), "%lf %lf %lf", &x, &y, &z) == 3) {
                a.push_back(y);
                b.push_back(z);
            }
        };
        const std::vector<std::string> env = {endpointsEnv};
        // atof stops after the first number, so this also works for helpers that print their parts
        // after the total.
        auto number = [](const ChildResult& r, double& out) {
            if (r.status != 0) return false;
            out = std::atof(r.out.c_str());
            return true;
        };
        int failures = 0;
        for (int i = 0; i < runs; ++i) {
            double v = 0;
            if (number(RunChild({host, "first", library, hostConfig}, env), v)) first.push_back(v); else ++failures;
            if (number(RunChild({host, "first-bare", target.url, target.pin, target.caFile, bodyFile}), v)) firstBare.push_back(v); else ++failures;
            ChildResult c = RunChild({host, "cold", library, hostConfig}, env);
            if (number(c, v)) cold.push_back(v); else ++failures;
            parts(c, coldLoad, coldInit, &coldLogin);
            c = RunChild({host, "cold-bare", target.url, target.pin, target.caFile, bodyFile});
            if (number(c, v)) coldBare.push_back(v); else ++failures;
            parts(c, bareLoad, barePost, nullptr);
            ChildResult r = RunChild({host, "exit", library, hostConfig}, env);
            // The helper prints a nanosecond stamp taken just before the measured steps, and the
            // end is seen from here by waitpid. The subtraction holds only while the helper's
            // stamp and NowMs use the same clock.
            if (r.status == 0) exitMs.push_back(r.endMs - std::atoll(r.out.c_str()) / 1e6); else ++failures;
            split(r, exitHandlers, exitEnd);
            r = RunChild({host, "exit-bare", target.url, target.pin, target.caFile, bodyFile});
            if (r.status == 0) exitBare.push_back(r.endMs - std::atoll(r.out.c_str()) / 1e6); else ++failures;
            split(r, bareHandlers, bareEnd);
        }
        if (failures) std::printf("(%d of the helper processes failed)\n", failures);
        Line("first login", Fmt("first Login -> OnLoginResult of a process %.3f ms (median of ", Median(first)) +
                                std::to_string(first.size()) + ")");
        Line("", Fmt("baseline: first fresh-handle POST of a process %.3f ms", Median(firstBare)));
        Ratio("", "vs fresh handle", Median(first), Median(firstBare), 1.1);
        Line("cold start", Fmt("dlopen + object + Init + first login %.3f ms", Median(cold)) +
                               Fmt(" (dlopen %.3f, ", Median(coldLoad)) + Fmt("object + Init %.3f, ", Median(coldInit)) +
                               Fmt("first login %.3f)", Median(coldLogin)));
        Line("", Fmt("baseline: dlopen libcurl + global set-up + fresh POST %.3f ms", Median(coldBare)) +
                     Fmt(" (dlopen + set-up %.3f, ", Median(bareLoad)) + Fmt("POST %.3f)", Median(barePost)));
        Ratio("", "vs bare", Median(cold), Median(coldBare), 1.1);
        Line("exit", Fmt("last Release + dlclose to process end %.3f ms", Median(exitMs)) +
                         Fmt(" (to the last exit handler %.3f, ", Median(exitHandlers)) +
                         Fmt("then the process's end %.3f)", Median(exitEnd)));
        Line("", Fmt("baseline: libcurl's dlclose to process end %.3f ms", Median(exitBare)) +
                     Fmt(" (to the last exit handler %.3f, ", Median(bareHandlers)) +
                     Fmt("then the process's end %.3f)", Median(bareEnd)));
        Ratio("", "vs bare libcurl's exit", Median(exitMs), Median(exitBare), 1.5);
    }

    // ---- the command-line client against the sandbox, against one curl POST ----
    if (only.empty()) {
        const std::string sandboxDir = work + "sandbox";
        int sandboxOut = -1;
        // Its output is discarded because nothing here reads it; a pipe left unread could fill up
        // and block the sandbox. The endpoints file it writes tells which address to use.
        const pid_t sandbox = Spawn({KY_SANDBOX, "--port", "0", "--dir", sandboxDir}, {}, sandboxOut, false);
        const std::string sbEndpoints = sandboxDir + "/endpoints.json";
        // The endpoints file shows that the sandbox is up. The wait lasts at most 200 times 50 ms,
        // or 10 s, plus a further 0.1 s before the file is read. If it cannot be parsed, no
        // samples are taken and the empty baseline counts as a miss.
        for (int i = 0; i < 200 && access(sbEndpoints.c_str(), R_OK) != 0; ++i) usleep(50000);
        usleep(100000);
        ky::Settings sb;
        std::vector<double> cli, curlMs;
        if (ky::ParseEndpointsJson(ReadFile(sbEndpoints), ky::DefaultSettings(), sb)) {
            const std::string url = sb.loginHosts[0].Url(true, "/login");
            const std::string cliConfig = MakeDir(work, "cli-config");
            const std::vector<std::string> env = {"KYACCOUNT_ENDPOINTS=" + sbEndpoints,
                                                  "KYACCOUNT_SIGN_KEY=demo-sign-key",
                                                  "KYACCOUNT_PASSWORD=demo-password"};
            // The leading @ makes curl read the data from the file, and --data-binary sends it
            // unchanged.
            const std::string bodyArg = "@" + work + "login.body";
            for (int i = 0; i < runs + 2; ++i) {
                double t0 = NowMs();
                ChildResult r = RunChild({KY_CLI, "--config", cliConfig, "login", "demo", "userinfo", "logout"}, env);
                const double c = r.endMs - t0;
                t0 = NowMs();
                ChildResult k = RunChild({"/usr/bin/curl", "-s", "-o", "/dev/null", "--cacert", sb.caBundlePath,
                                          "-H", kJsonHeader, "--data-binary", bodyArg, url});
                const double b = k.endMs - t0;
                // The first two rounds warm up. A round in which either program failed is dropped
                // for both, so the two medians cover the same rounds.
                if (i < 2 || r.status != 0 || k.status != 0) continue;
                cli.push_back(c);
                curlMs.push_back(b);
            }
        }
        if (sandbox > 0) {
            kill(sandbox, SIGTERM);
            waitpid(sandbox, nullptr, 0);
        }
        Line("cli", Fmt("kyaccount login demo userinfo logout %.3f ms (median of ", Median(cli)) +
                        std::to_string(cli.size()) + ")");
        Line("", Fmt("baseline: curl POST with the same CA bundle %.3f ms", Median(curlMs)));
        Ratio("", "vs curl", Median(cli), Median(curlMs), 2.0);
    }

    // ---- crowds: each run in a process of its own ----
    for (int n : only.empty() ? crowds : std::vector<int>{}) {
        if (n <= 0) continue;  // --crowds 0 skips them
        std::vector<double> wall, infos, mem, bareWall, bareMem, idleMem;
        long threads = 0, bareThreads = 0;
        int failed = 0;
        for (int i = 0; i < 3; ++i) {
            for (const char* mode : {"component", "bare"}) {
                // Runs this same program again, so the peak memory read there belongs to one crowd
                // alone. The order of the arguments must match what --crowd-child parses.
                ChildResult r = RunChild({"/proc/self/exe", "--crowd-child", mode, std::to_string(n), port,
                                          std::to_string(service.httpPort), service.caFile, work});
                double w = 0, iw = 0;
                long hwm = 0, th = 0, rss = 0;
                int ok = 0;
                // A run counts only if the child ended normally, printed all six numbers and had
                // every one of the `n` logins succeed. A partial crowd would look faster and
                // smaller than it is.
                if (r.status != 0 || std::sscanf(r.out.c_str(), "%lf %lf %ld %ld %d %ld", &w, &iw, &hwm, &th, &ok, &rss) != 6 || ok != n) {
                    ++failed;
                    continue;
                }
                if (std::string(mode) == "bare") {
                    bareWall.push_back(w);
                    bareMem.push_back(static_cast<double>(hwm));
                    bareThreads = std::max(bareThreads, th);
                } else {
                    wall.push_back(w);
                    infos.push_back(iw);
                    mem.push_back(static_cast<double>(hwm));
                    idleMem.push_back(static_cast<double>(rss));
                    threads = std::max(threads, th);
                }
            }
        }
        const std::string name = "crowd " + std::to_string(n);
        Line(name.c_str(), Fmt("all logged in: %.1f ms (user information of all: ", Median(wall)) +
                               Fmt("%.1f ms), ", Median(infos)) + Fmt("peak memory %.0f kB ", Median(mem)) +
                               Fmt("(%.0f kB with the objects made, before the logins), ", Median(idleMem)) +
                               "peak threads " + std::to_string(threads) +
                               (failed ? ", " + std::to_string(failed) + " runs with a failed login" : ", every login succeeded"));
        Line("", Fmt("baseline: bare POSTs on as many threads %.1f ms, ", Median(bareWall)) +
                     Fmt("peak memory %.0f kB, ", Median(bareMem)) + "peak threads " + std::to_string(bareThreads));
        // One miss for the crowd size, however many of its runs failed; the two ratios below are
        // still judged on the runs that succeeded.
        if (failed) ++g_missed;
        Ratio("", "wall vs bare threads", Median(wall), Median(bareWall), 1.1);
        Ratio("", "peak memory vs bare threads", Median(mem), Median(bareMem), 1.1);
    }

    // ---- idle: the process started first, measured now over the window ----
    if (idlePid > 0) {
        // Reads up to the first newline, and so waits until the helper reports. If it ends without
        // a report, end-of-file leaves the text incomplete and the branch for a failed login is
        // taken.
        std::string line;
        char c;
        while (read(idleOut, &c, 1) == 1 && c != '\n') line += c;
        if (line == "ready") {
            usleep(1000000);  // past the login's own aftermath
            ThreadStats before, after;
            const bool read0 = SchedStat(idlePid, before);
            const double t0 = NowMs();
            usleep(static_cast<useconds_t>(idleSeconds) * 1000000);
            const bool read1 = SchedStat(idlePid, after);
            // The measured length of the window is used and not the requested one, because usleep
            // may sleep longer.
            const double seconds = (NowMs() - t0) / 1e3;
            long long run = 0, n = 0;
            SchedDelta(before, after, run, n);
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the process still runs. Asking after the
            // second reading shows that it lived through the whole window; an ended process would
            // otherwise look perfectly idle.
            if (!read0 || !read1 || before.empty() || waitpid(idlePid, &status, WNOHANG) != 0) {
                Line("idle", "the idle process ended before the window did");
                ++g_missed;
            } else {
            // 18,000,000 ns run over 60 s is 0.018 / 60 * 100 = 0.03 % of one core, and 90 slices
            // in that time are 1.5 wake-ups per second.
            const double cpuPercent = (static_cast<double>(run) / 1e9) / seconds * 100.0;
            const double wakeups = static_cast<double>(n) / seconds;
            Line("idle", Fmt("logged-in process over %.0f s: ", seconds) +
                             Fmt("%.4f %% of a core, ", cpuPercent) + Fmt("%.2f wake-ups per second", wakeups));
            Absolute("", "CPU", cpuPercent, 0.05, "% of a core");
            Absolute("", "wake-ups", wakeups, 2.0, "per second");
            }
        } else {
            Line("idle", "the idle process did not log in");
            ++g_missed;
        }
        kill(idlePid, SIGKILL);
        waitpid(idlePid, nullptr, 0);
        close(idleOut);
    }

    // Comes last, because the sessions, the helpers and the crowds above all depend on the
    // service.
    StopService(service);
    std::system(("rm -rf '" + work + "'").c_str());
    std::printf("\n%s\n", g_missed ? "some targets MISSED" : "every target met");
    return g_missed ? 1 : 0;
}
