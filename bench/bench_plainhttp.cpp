// The plain-HTTP stack against curl's easy interface, in the same run, against Debian's nginx
// on loopback (started here with a configuration written here):
//
//   1 MB GET into memory, kept-alive connection:   asyn_http          / curl, reused handle     <= 1.5
//   1 MB download to a file, new connection each:  asyn_http_file     / curl, fresh handle,
//                                                  same file steps (write, flush, rename)       <= 1.5
//   1000 small GETs on one kept-alive connection:  asyn_http          / curl, one handle        <= 1.5
//
// Modes run interleaved in rounds so that drift of the machine hits them alike; the figure of a
// mode is its median round. Usage: bench_plainhttp [rounds] (default 15).
#include <curl/curl.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "net/asyn/asyn_http_file.h"
#include "support/NginxServer.h"
#include "support/pump_util.h"

namespace {

using namespace ky::win32::net;
using ky::testing::PumpUntil;

// Milliseconds on a clock that does not jump when the system time is set. For example, 2 s and
// 500000 ns give 2000.5.
double NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// curl aborts the transfer unless the callback returns the full byte count it was given.
size_t Append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A short write returns fewer bytes than offered, and -1 becomes a huge value. Neither matches
// what curl passed in, so a disk error ends the transfer as a write error.
size_t WriteFd(char* data, size_t size, size_t n, void* fd) {
    return static_cast<size_t>(::write(*static_cast<int*>(fd), data, size * n));
}

// The client is given this object's address for its callbacks, so an Http must stay where it was
// built. The counters run on across calls, and callers work with differences.
struct Http : asyn_http_event {
    asyn_http http{this};
    int done = 0;
    std::size_t bytes = 0;
    bool failed = false;
    std::function<void()> next;
    int on_asyn_http_response(int, http_response& r) override {
        bytes += r.body.size();
        // Counted before next runs, because next compares done with its target to decide on
        // another request.
        ++done;
        if (next) next();
        return 0;
    }
    int on_asyn_http_error(int, int code) override {
        std::fprintf(stderr, "asyn_http error %d\n", code);
        failed = true;
        return 0;
    }
};

// Like Http, it hands its own address to its client. The failed flag is never cleared, so one
// error in any round still shows at the end of main.
struct File : asyn_http_file_event {
    asyn_http_file file{this};
    int done = 0;
    bool failed = false;
    void on_asyn_http_file_ready(int, const std::string&, const std::string&, int) override { ++done; }
    void on_asyn_http_file_error(int, const std::string&, int code) override {
        std::fprintf(stderr, "asyn_http_file error %d\n", code);
        failed = true;
    }
};

const std::vector<http_header> kKeepAlive = {{"Connection", "Keep-Alive"}};

// Ours: `count` GETs of `url`, each started from the previous one's response.
double OursGets(Http& h, const std::string& url, int count) {
    const double t0 = NowMs();
    const int start = h.done;
    // Each response starts the next request until the count is reached. With start 10 and count 3,
    // the responses bring done to 11 and 12, which each send another GET, and to 13, which sends
    // none: three requests with the first one below.
    h.next = [&] {
        if (h.done - start < count) h.http.get(1, url, kKeepAlive);
    };
    h.http.get(1, url, kKeepAlive);
    // Stops on an error as well, since a failed request would never bring done to its target.
    PumpUntil([&] { return h.failed || h.done - start >= count; }, 120000);
    // The lambda holds references to this call's locals and must not outlive it.
    h.next = nullptr;
    return NowMs() - t0;
}

double CurlGets(CURL* c, const std::string& url, int count, std::string& sink) {
    // The options are set before the clock starts, so only the transfers count. The caller's
    // handle keeps its connection open between calls, which makes this the kept-alive baseline.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 40960L);  // the receive block of asyn_tcp_socket
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const double t0 = NowMs();
    for (int i = 0; i < count; ++i) {
        // Clearing keeps the string's capacity, so after the first large body the later ones are
        // appended without reallocating.
        sink.clear();
        if (curl_easy_perform(c) != CURLE_OK) std::fprintf(stderr, "curl failed\n");
    }
    return NowMs() - t0;
}

double OursFile(File& f, const std::string& url, const std::string& path) {
    ::unlink(path.c_str());  // no conditional request: a full download each time
    const double t0 = NowMs();
    // The ready callback raises done, so the wait below ends when it passes this value.
    const int before = f.done;
    f.file.download(1, url, {}, path);
    PumpUntil([&] { return f.failed || f.done > before; }, 120000);
    return NowMs() - t0;
}

// The same file steps as asyn_http_file: a temporary file beside the target, flushed, renamed.
double CurlFile(const std::string& url, const std::string& path) {
    ::unlink(path.c_str());
    const double t0 = NowMs();
    // A new handle has no open connection to reuse, so every call connects again. Creating it and
    // cleaning it up both fall inside the timed span.
    CURL* c = curl_easy_init();
    const std::string tmp = path + ".tmp";
    // Being in the target's directory, the temporary file is on the same file system, which rename
    // needs in order to replace the target in one step.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteFd);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 40960L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &fd);
    if (curl_easy_perform(c) != CURLE_OK) std::fprintf(stderr, "curl failed\n");
    ::fdatasync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
    curl_easy_cleanup(c);
    return NowMs() - t0;
}

// Takes a copy, so the caller's order is kept. The vector must not be empty; main ensures that
// with at least three rounds. Fifteen values give the one at index 7, and an even count gives the
// upper of the two middle ones.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    static const char kUsage[] =
        "Usage: bench_plainhttp [ROUNDS]\n"
        "The plain-HTTP stack against curl over a local nginx; ROUNDS (at least 3, default 15).\n";
    int rounds = 15;
    if (argc > 1) {
        const std::string arg = argv[1];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        char* end = nullptr;
        const long n = std::strtol(argv[1], &end, 10);
        if (argc > 2 || *end != '\0' || n < 1 || n > 100000) {
            std::fputs(kUsage, stderr);
            return 1;
        }
        rounds = std::max(3, static_cast<int>(n));
    }
    ky::testkit::NginxServer nginx;
    if (!nginx.Ok()) {
        std::fprintf(stderr, "bench_plainhttp: nginx is not installed or did not start (scripts/setup)\n");
        return 1;
    }
    nginx.PutFile("big.bin", std::string(1 << 20, 'B'));
    nginx.PutFile("small.txt", std::string(200, 's'));
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dirPattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/ky-bench-http-XXXXXX";
    std::vector<char> pattern(dirPattern.begin(), dirPattern.end());
    pattern.push_back('\0');
    const char* dir = ::mkdtemp(pattern.data());
    if (!dir) return 1;
    const std::string oursPath = std::string(dir) + "/ours.bin", curlPath = std::string(dir) + "/curl.bin";

    curl_global_init(CURL_GLOBAL_DEFAULT);
    Http big, small;
    File file;
    CURL* bigCurl = curl_easy_init();
    CURL* smallCurl = curl_easy_init();
    std::string sink;
    const std::string bigUrl = nginx.Url("/big.bin"), smallUrl = nginx.Url("/small.txt");
    // Warm-up: connections open, files cached.
    OursGets(big, bigUrl, 2);
    CurlGets(bigCurl, bigUrl, 2, sink);
    OursGets(small, smallUrl, 10);
    CurlGets(smallCurl, smallUrl, 10, sink);

    std::vector<double> bigOurs, bigCurlT, fileOurs, fileCurl, smallOurs, smallCurlT;
    for (int r = 0; r < rounds; ++r) {
        bigOurs.push_back(OursGets(big, bigUrl, 1));
        bigCurlT.push_back(CurlGets(bigCurl, bigUrl, 1, sink));
        fileOurs.push_back(OursFile(file, bigUrl, oursPath));
        fileCurl.push_back(CurlFile(bigUrl, curlPath));
        smallOurs.push_back(OursGets(small, smallUrl, 1000));
        smallCurlT.push_back(CurlGets(smallCurl, smallUrl, 1000, sink));
    }
    const bool failed = big.failed || small.failed || file.failed;
    curl_easy_cleanup(bigCurl);
    curl_easy_cleanup(smallCurl);
    curl_global_cleanup();
    ::unlink(oursPath.c_str());
    ::unlink(curlPath.c_str());
    ::rmdir(dir);

    struct Row {
        const char* name;
        double ours, base;
    } rows[] = {
        {"1 MB GET, kept-alive connection     (asyn_http / curl reused handle)", Median(bigOurs), Median(bigCurlT)},
        {"1 MB download to a file, new conn.  (asyn_http_file / curl fresh handle)", Median(fileOurs), Median(fileCurl)},
        {"1000 small GETs, one connection     (asyn_http / curl one handle)", Median(smallOurs), Median(smallCurlT)},
    };
    int failures = failed ? 1 : 0;
    std::printf("%d rounds, median ms per round\n", rounds);
    for (const Row& row : rows) {
        const double ratio = row.ours / row.base;
        const bool ok = ratio <= 1.5;
        failures += ok ? 0 : 1;
        std::printf("%-76s ours %8.3f  baseline %8.3f  ratio %.2f (<= 1.5) %s\n", row.name, row.ours,
                    row.base, ratio, ok ? "ok" : "FAILED");
    }
    return failures == 0 ? 0 : 1;
}
