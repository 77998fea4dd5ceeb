// Debian's nginx on 127.0.0.1 with a free port and a configuration written for the test, as
// the stock web server the plain-HTTP stack must talk to.
//
// The server runs as a child process (one process, no daemon) in its own temporary folder,
// which holds the document root, the logs and the configuration; destruction stops the child and
// removes the folder. The access log writes one line per request:
// "<connection serial> <request number on the connection> <status> <request line>", so a test
// counts connections. Locations besides the static files under "/":
//   /ssi/...     server-side includes: answers go out with chunked transfer coding
//   /redirect/N  302 to /redirect/N-1 (absolute Location), /redirect/0 answers 200 "done"
//   /relative/N  the same with a relative Location
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ky::testkit {

class NginxServer {
public:
    // Starts nginx; Ok() tells whether it runs (false when nginx is not installed).
    NginxServer();
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    static bool Installed();
    bool Ok() const { return m_pid > 0; }
    int Port() const { return m_port; }
    std::string Url(const std::string& path) const;

    // Writes a document under the root ("a/b.txt"), with its last-write time when given.
    void PutFile(const std::string& path, const std::string& bytes, std::int64_t mtime = -1);
    const std::string& Root() const { return m_root; }

    // Lines of the access log so far (nginx writes each line when the request ends).
    std::vector<std::string> AccessLog() const;
    // Distinct connections in the access log.
    std::size_t ConnectionCount() const;
    // Waits until the access log holds at least `lines` lines.
    bool WaitForLog(std::size_t lines, std::uint32_t timeoutMs) const;

private:
    std::string m_dir;
    std::string m_root;
    int m_port = 0;
    int m_pid = -1;
};

}  // namespace ky::testkit
