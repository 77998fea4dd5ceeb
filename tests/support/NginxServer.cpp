/*
 * Runs a real nginx as a child process in a temporary folder and reads its behaviour back from its
 * access log. The constructor picks a port, writes the configuration, forks and probes until the
 * port accepts, with a new port for each retry. The log is the only channel back from the child,
 * so the counting and waiting methods read it again on each call. The destructor stops the child
 * before it removes the folder.
 */
#include "support/NginxServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace ky::testkit {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// The port is free only at the moment of the call: the socket is closed so nginx can bind it, and
// another process may get there first. The constructor's retries cover that. Returns 0 on failure.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// Without daemon and master process, the forked child is itself the server, so its pid is the one
// to signal and reap. Logs, pid file and temporary paths all point into `dir`, away from the
// system's own folders.
std::string Config(const std::string& dir, const std::string& root, int port) {
    std::ostringstream c;
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "error_log " << dir << "/error.log warn;\npid " << dir << "/nginx.pid;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  log_format ky '$connection $connection_requests $status \"$request\"';\n"
      << "  access_log " << dir << "/access.log ky;\n"
      << "  client_body_temp_path " << dir << "/tmp/body;\n"
      << "  proxy_temp_path " << dir << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n"
      << "  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
      << "  keepalive_requests 100000;\n  keepalive_timeout 60s;\n"
      << "  default_type application/octet-stream;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << ";\n"
      << "    root " << root << ";\n"
      << "    location /ssi/ { ssi on; ssi_types *; }\n"
      << "    location = /redirect/0 { return 200 \"done\"; }\n"
      << "    location = /relative/0 { return 200 \"done\"; }\n";
    // Each location leads to the next lower one, so /redirect/3 takes three redirects to reach the
    // 200 of /redirect/0. Eight is the longest chain.
    for (int n = 1; n <= 8; ++n)
        c << "    location = /redirect/" << n << " { return 302 /redirect/" << n - 1 << "; }\n"
          << "    location = /relative/" << n << " { absolute_redirect off; return 302 /relative/"
          << n - 1 << "; }\n";
    c << "  }\n}\n";
    return c.str();
}

}  // namespace

bool NginxServer::Installed() { return ::access(kNginx, X_OK) == 0; }

// Any failure leaves m_pid at -1, which Ok() reports as false; nothing is thrown for a missing
// nginx or a failed fork.
NginxServer::NginxServer() {
    if (!Installed()) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ky-nginx-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    // Set only once mkdtemp has made the folder and filled in its name, so the destructor never
    // removes a folder this object did not create.
    m_dir = tmpl;
    m_root = m_dir + "/www";
    std::filesystem::create_directories(m_root);
    std::filesystem::create_directories(m_dir + "/tmp");
    for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
        m_port = FreeLoopbackPort();
        if (m_port == 0) continue;
        const std::string conf = m_dir + "/nginx.conf";
        const std::string errorLog = m_dir + "/error.log";
        // The temporary stream is closed at the end of the statement, so the whole file is on disk
        // before nginx reads it.
        std::ofstream(conf) << Config(m_dir, m_root, m_port);
        const pid_t pid = ::fork();
        // The paths are built before the fork: in the child of a process with several threads,
        // allocating could wait for ever on a lock that another thread held.
        if (pid == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execl(kNginx, kNginx, "-p", m_dir.c_str(), "-c", conf.c_str(), "-e", errorLog.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) break;
        bool up = false;
        // Up to 500 probes 10 ms apart give nginx about five seconds to start.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) break;  // died (port taken): retry
            if (Accepts(m_port)) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (up) {
            m_pid = pid;
        } else {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The probe connections above are no requests, but nginx numbered them: drop the log.
    if (m_pid > 0) std::ofstream(m_dir + "/access.log", std::ios::trunc);
}

NginxServer::~NginxServer() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        // Allows about three seconds (300 times 10 ms) for an orderly exit before SIGKILL. waitpid
        // also reaps the child, so no zombie remains.
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
    if (!m_dir.empty()) {
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

// `path` is appended as it is and must bring its own leading slash.
std::string NginxServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void NginxServer::PutFile(const std::string& path, const std::string& bytes, std::int64_t mtime) {
    // `path` must be relative: joining an absolute path would discard the root and write outside
    // it.
    const std::filesystem::path full = std::filesystem::path(m_root) / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << bytes;
    // The time is set after the stream has closed, since writing would change it again. A negative
    // `mtime` keeps the time of writing.
    if (mtime >= 0) {
        timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        ::utimensat(AT_FDCWD, full.c_str(), times, 0);
    }
}

std::vector<std::string> NginxServer::AccessLog() const {
    std::vector<std::string> lines;
    std::ifstream in(m_dir + "/access.log");
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::size_t NginxServer::ConnectionCount() const {
    std::set<std::string> ids;
    // The first field is the connection serial, so "7 1 200 ..." and "7 2 200 ..." both give "7"
    // and count once.
    for (const std::string& line : AccessLog()) ids.insert(line.substr(0, line.find(' ')));
    return ids.size();
}

// Polls every 5 ms, as the writer is another process. The log is read before the deadline is
// tested, so a timeout of 0 still succeeds when the lines are already there.
bool NginxServer::WaitForLog(std::size_t lines, std::uint32_t timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (AccessLog().size() < lines) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace ky::testkit
