// Latency and CPU of one HTTPS POST through CKyHttpsClient against bare libcurl, in the same run,
// against a kit server (RSA-2048, TLS 1.3, 600-byte answer) in a child process, so the CPU
// figures are the client's alone.
//
// Modes run interleaved in rounds, so drift of the machine hits them alike. Printed: median and
// 90th percentile latency, CPU per request, and the two ratios the client is held to:
//   client / bare fresh handle           <= 1.10
//   client, system-size bundle / 1 root  <= 1.20
// and, for the record, the client against a reused handle and against fresh handles sharing a
// curl share object (the floors of a request on a kept connection).
//
// Usage: bench_https [requests-per-mode]   (default 300; the slow re-read baseline runs a third)
#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_bare.h"
#include "module/KySettings.h"
#include "net/KyHttpsClient.h"
#include "support/LoopbackServer.h"
#include "support/pump_util.h"
#include "support/TestPki.h"

namespace {

using namespace ky;
using namespace ky::testkit;
using ky::testing::PumpUntil;

const char* kHost = "login1.kyaccount.example";
const char* kHeader = "Content-Type:application/json;charset=UTF-8";
const std::string kBody = R"({"account":"bench","password":"x","sequenceNo":"1"})";

// Wall time in milliseconds: 2 s and 500,000 ns give 2000.5. The monotonic clock is not set back
// or forward with the system time, so the difference of two readings is a valid latency.
double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU milliseconds used by all threads of this process together. Work done on a client's or a
// helper's thread is therefore counted, while the server, being a child process, is not.
double Cpu() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

using Target = ky::bench::BareTarget;

bool BareFresh(const Target& t, CURLSH* share = nullptr) {
    return ky::bench::BarePost(t, kBody, share, 10);
}

// Turns the client's callbacks into two flags that a pump loop can poll. Each outcome sets done,
// so the wait ends on errors too; only OnResponse sets ok, so an overflowing answer counts as a
// failure.
class Waiter : public CKyHttpsClientEvent {
public:
    void OnResponse(const char*, int) override { done = ok = true; }
    void OnBufOverFlow(const char*, int) override { done = true; }
    void OnHttpError(int) override { done = true; }
    void OnNetError(int) override { done = true; }
    bool done = false;
    bool ok = false;
};

struct Mode {
    Mode(std::string n, std::function<bool()> f, int s)
        : name(std::move(n)), once(std::move(f)), share(s) {}
    std::string name;
    std::function<bool()> once;
    int share;  // 3: every turn; 1: every third turn
    std::vector<double> latency;
    // Sum over all measured requests in milliseconds; it is divided by the number of latency
    // samples only when printed.
    double cpu = 0;
};

// Takes the vector by value, so sorting leaves the caller's samples in the order they were
// measured. The index is rounded down, without interpolation: with 300 samples, 0.5 gives index
// 149 and 0.9 gives index 269. An empty vector gives 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// Forks a child that serves until it is killed and returns its pid, with the port it listens on in
// the out parameter. The port comes back through a pipe, so the parent's read also waits until the
// server object exists and its answer is set. Returns -1 if the pipe, the fork or the read fails.
pid_t StartServer(const TestPki& pki, int& port) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Has the kernel end the server when the parent dies, so an aborted run leaves no process
        // behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        {
            LoopbackServer server(
                {.tls = true, .cert = CertKind::kValid, .pki = &pki, .threads = 8});
            // 600 spaces with the first and last replaced by braces: an empty JSON object of
            // exactly 600 bytes.
            Answer a = Answer::Json(std::string(600, ' '));
            a.body.front() = '{';
            a.body.back() = '}';
            server.SetAnswer("/login", a);
            int p = server.Port();
            (void)!write(fds[1], &p, sizeof p);
            close(fds[1]);
            pause();
        }
        _exit(0);
    }
    // The parent must drop its copy of the write end. Otherwise a child that died before writing
    // would leave the read below blocked instead of returning 0 bytes.
    close(fds[1]);
    bool ok = read(fds[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
    close(fds[0]);
    return ok ? pid : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // At least 30 requests, which still leaves 10 samples for a mode that runs every third turn.
    // Text that is not a number becomes 0 and so also ends up as 30.
    const int perMode = argc > 1 ? std::max(30, std::atoi(argv[1])) : 300;
    TestPki pki(KeyType::kRsa2048);
    const std::string oneRoot = pki.CaBundleFile();
    const std::string bigBundle = pki.Dir() + "system-and-kit.pem";
    // The big bundle needs the kit's own root beside the system's, or the handshake with the kit
    // server could not be verified.
    if (SystemCaBundle().empty() || !WriteCaBundle(bigBundle, {pki.CaPem()}, {SystemCaBundle()})) {
        std::fprintf(stderr,
                     "needs /etc/ssl/certs/ca-certificates.crt (package ca-certificates)\n");
        return 2;
    }
    // Counts the certificates by their PEM header lines, only to print the size of the bundle.
    int roots = 0;
    {
        FILE* f = std::fopen(bigBundle.c_str(), "r");
        char line[256];
        while (f && std::fgets(line, sizeof line, f))
            if (std::string(line).rfind("-----BEGIN CERTIFICATE-----", 0) == 0) ++roots;
        if (f) std::fclose(f);
    }

    int port = 0;
    pid_t server = StartServer(pki, port);
    if (server < 0) {
        std::fprintf(stderr, "cannot start the server\n");
        return 2;
    }
    // The second field is a libcurl resolve entry, host:port:address. It sends the connection to
    // loopback while the URL keeps the host name for SNI and the certificate check.
    const Target t{std::string("https://") + kHost + ":" + std::to_string(port) + "/login",
                   std::string(kHost) + ":" + std::to_string(port) + ":127.0.0.1", oneRoot};
    Target tBig = t;
    tBig.caFile = bigBundle;
    const std::string portText = std::to_string(port);

    // Order matters here: set the bundle path, initialise, then build the client, once for each
    // bundle. The comparison rests on clientOne being built before the settings switch to the big
    // bundle.
    Settings s = DefaultSettings();
    s.caBundlePath = oneRoot;
    SetSettingsForTesting(s);
    InitHttpsEnvironment();
    Waiter w1;
    CKyHttpsClient clientOne(&w1);
    s.caBundlePath = bigBundle;
    SetSettingsForTesting(s);
    InitHttpsEnvironment();
    Waiter w2;
    CKyHttpsClient clientBig(&w2);

    // One blocking request over the asynchronous client. The flags are cleared before Post, so an
    // earlier outcome cannot end this wait. If Post refuses, no wait is made; if the wait runs
    // out, ok is still false and the request counts as failed.
    auto viaClient = [&](CKyHttpsClient& c, Waiter& w) {
        w.done = w.ok = false;
        c.AddResolve(kHost, portText, "127.0.0.1");
        if (!c.Post(1, t.url, kHeader, kBody)) return false;
        PumpUntil([&] { return w.done; }, 20000);
        return w.ok;
    };

    // Lets fresh handles share TLS sessions, connections and DNS entries. No lock callbacks are
    // set, so the share must stay on one thread; the only mode using it runs on the main thread.
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);

    CURL* reused = curl_easy_init();
    curl_slist* rHeaders = curl_slist_append(nullptr, kHeader);
    // libcurl does not copy these lists, so both must live as long as the handle that uses them.
    curl_slist* rResolve = curl_slist_append(nullptr, t.pin.c_str());
    ky::bench::SetBareOptions(reused, t, kBody, rHeaders, rResolve, 10);

    // The ratios at the end pick modes by position, so inserting or reordering entries here means
    // changing those indexes too.
    std::vector<Mode> modes;
    modes.emplace_back(
        "bare libcurl, fresh handle, caller's thread", [&] { return BareFresh(t); }, 3);
    modes.emplace_back(
        "CKyHttpsClient Post -> OnResponse", [&] { return viaClient(clientOne, w1); }, 3);
    modes.emplace_back(
        "bare libcurl, fresh handle, new thread",
        [&] {
            bool ok = false;
            // Adds the cost of starting a thread to the bare request. The join makes reading ok
            // afterwards free of a race.
            std::thread th([&] { ok = BareFresh(t); });
            th.join();
            return ok;
        },
        3);
    modes.emplace_back(
        "bare libcurl, reused handle",
        [&] {
            long status = 0;
            // curl_easy_perform can succeed on an HTTP error answer, so the status is checked as
            // well.
            return curl_easy_perform(reused) == CURLE_OK &&
                   curl_easy_getinfo(reused, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                   status == 200;
        },
        3);
    modes.emplace_back(
        "bare libcurl, fresh handles + share (floor)", [&] { return BareFresh(t, share); },
        3);
    modes.emplace_back(
        "CKyHttpsClient, system-size bundle", [&] { return viaClient(clientBig, w2); }, 3);
    modes.emplace_back(
        "bare libcurl, fresh handle, system-size bundle", [&] { return BareFresh(tBig); },
        1);

    // Warm-up: first handshakes, allocator, page cache.
    for (Mode& m : modes)
        for (int i = 0; i < 5; ++i)
            if (!m.once()) {
                std::fprintf(stderr, "%s: request failed\n", m.name.c_str());
                kill(server, SIGTERM);
                return 1;
            }

    // One request of each mode in turn (the slow re-read baseline every third turn).
    for (int i = 0; i < perMode; ++i)
        for (Mode& m : modes) {
            // With 300 turns, such a mode runs at i = 0, 3, ... 297, which is 100 samples.
            if (m.share == 1 && i % 3 != 0) continue;
            // The CPU readings enclose the wall clock readings, so the cost of reading the CPU
            // clock stays out of the latency.
            double cpu0 = Cpu();
            double t0 = Now();
            bool ok = m.once();
            m.latency.push_back(Now() - t0);
            m.cpu += Cpu() - cpu0;
            if (!ok) std::fprintf(stderr, "%s: request failed\n", m.name.c_str());
        }

    std::printf(
        "HTTPS POST, 600-byte answer, RSA-2048 server on loopback, %d roots in the big bundle\n",
        roots);
    std::printf("%-50s %8s %10s %10s %12s\n", "mode", "requests", "median ms", "p90 ms",
                "CPU ms/req");
    for (const Mode& m : modes)
        std::printf("%-50s %8zu %10.3f %10.3f %12.3f\n", m.name.c_str(), m.latency.size(),
                    Percentile(m.latency, 0.5), Percentile(m.latency, 0.9),
                    m.cpu / static_cast<double>(m.latency.size()));
    const double bare = Percentile(modes[0].latency, 0.5);
    const double client = Percentile(modes[1].latency, 0.5);
    const double clientBigMedian = Percentile(modes[5].latency, 0.5);
    // Ratios of medians, so a few slow outliers hardly move them. For example, 2.15 ms against
    // 2.00 ms gives 1.075 and "met"; 2.30 ms gives 1.150 and "MISSED". A missed target changes
    // only the text, not the exit code.
    const double r1 = client / bare;
    const double r2 = clientBigMedian / client;
    std::printf("client / bare fresh handle:            %.3f (target <= 1.10) %s\n", r1,
                r1 <= 1.10 ? "met" : "MISSED");
    std::printf("client / bare reused handle:           %.3f\n",
                client / Percentile(modes[3].latency, 0.5));
    std::printf("client / fresh handles + share:        %.3f\n",
                client / Percentile(modes[4].latency, 0.5));
    std::printf("client big bundle / client one root:   %.3f (target <= 1.20) %s\n", r2,
                r2 <= 1.20 ? "met" : "MISSED");
    std::printf("bare big bundle / bare one root:       %.3f (what the shared store avoids)\n",
                Percentile(modes[6].latency, 0.5) / bare);

    // The handle goes first because it still points to both lists.
    curl_easy_cleanup(reused);
    curl_slist_free_all(rHeaders);
    curl_slist_free_all(rResolve);
    curl_share_cleanup(share);
    kill(server, SIGTERM);
    // Reaps the child, so that it has ended before the benchmark returns.
    waitpid(server, nullptr, 0);
    return 0;
}
