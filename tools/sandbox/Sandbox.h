// The running sandbox: every service host on a fixed loopback port counted from one base port,
// the lock on its folder, the request log, injected faults, and the control server (the JSON
// control API under "/control/" and the web console at "/console").
//
// Registration point. A service of its own file plugs in with one function that takes the
// sandbox, called from sandbox_main.cpp before Start():
//
//     void RegisterChannel(Sandbox& sandbox) {                // in SandboxChannel.cpp
//         for (Host h : {Host::kChannel1, Host::kChannel2, Host::kChannel3})
//             sandbox.Route(h, "/channel/put", [&sandbox](const Request& r) {
//                 return Reply{200, Answer(sandbox.Service(), r.body)};
//             });
//         sandbox.Control("POST", "/control/channel/kick", "push a kick-out to a user",
//                         [&sandbox](const ControlRequest& r) { ...; return ControlOk(); });
//     }
//
// Route() serves one exact path (without the query) on one host; every request passes through
// the request log and the fault table first, so faults and the log work for every service
// without its help. Control() adds a control call: an exact path, or every path below it when
// `path` ends in '/'; the body is already parsed strictly (malformed JSON never reaches the
// handler, a null body means none was sent), and `help` is listed by GET /control, --help and
// the console. Handlers run on server threads, several at once, and must not throw (a throw
// is answered 500 and logged). Both may be called before or after Start(). OnReset() adds what
// a service forgets when the whole sandbox is reset.
//
// The shared state a service needs is reached through Service(): accounts, sessions, the
// server clock (Service().Now()), the verification-code check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "SandboxService.h"

namespace ky::sandbox {

// Every host of the sandbox, in port order: host h listens on base + int(h).
enum class Host : int {
    kControl = 0,  // control API and console (HTTP)
    kLogin1,       // account service, three login servers (HTTPS)
    kLogin2,
    kLogin3,
    kPortal,       // portal service (HTTPS)
    kStat,         // statistics (HTTP)
    kChannel1,     // message channel, three hosts (HTTP)
    kChannel2,
    kChannel3,
    kPicture,      // verification pictures (HTTP)
    kUpdate,       // self-update (HTTP)
    kAvatar,       // avatars (HTTP)
    kDaytime,      // daytime service (TCP)
    kCount
};

constexpr int kDefaultBasePort = 28700;

// "control", "login1", ..., "daytime"; false for an unknown name.
const char* HostName(Host host);
bool HostByName(const std::string& name, Host& host);
bool IsTlsHost(Host host);

// One request to a service host.
struct Request {
    Host host = Host::kControl;
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, with the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string Header(const std::string& name) const;  // case-insensitive; empty when absent
    std::string Query(const std::string& name) const;   // decoded; empty when absent
};
using RouteHandler = std::function<Reply(const Request&)>;

struct ControlRequest {
    std::string method;
    std::string path;
    std::string remote;  // the client's address
    std::map<std::string, std::string> query;
    Json::Value body;  // null when the request had no body
};

struct ControlAnswer {
    int status = 200;
    Json::Value body{Json::objectValue};
};
using ControlHandler = std::function<ControlAnswer(const ControlRequest&)>;

ControlAnswer ControlOk(Json::Value body = Json::Value(Json::objectValue));
// {"error": message} with `status` (400 for a request the call refuses, 404 for an unknown thing).
ControlAnswer ControlError(int status, const std::string& message);

// Request bodies beyond these are refused (413) before they are read.
constexpr std::size_t kMaxServiceBody = 1 << 20;
constexpr std::size_t kMaxControlBody = 8 << 20;

struct SandboxOptions {
    std::string dir;                  // empty: a new folder under $TMPDIR or /tmp, removed at the end
    int basePort = kDefaultBasePort;  // 0: every host on an ephemeral port
    std::string accountsFile;         // empty: the demo accounts
    int verifyAfter = 3;
    std::int64_t sessionLifetime = 86400;  // seconds
    bool seeded = false;                   // issue values from `seed` (reproducible runs)
    std::uint64_t seed = 0;
};

class Sandbox {
public:
    explicit Sandbox(SandboxOptions options);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // ---- registration point
    SandboxService& Service();
    void Route(Host host, const std::string& path, RouteHandler handler);
    void Control(const std::string& method, const std::string& path, const std::string& help,
                 ControlHandler handler);
    // Runs at every POST /control/reset, after the sandbox's own state is back at the start.
    void OnReset(std::function<void()> reset);

    // Locks the folder, loads the accounts, starts every host and writes the files a client
    // needs (cacert.pem, endpoints.json, sandbox.json). False with a message for the user; a
    // folder it made for the attempt is removed again.
    bool Start(std::string& error);
    // What Start() restored from an earlier run, for the banner ("" when nothing).
    const std::string& StartNote() const;
    // Writes state.json now (it is also written at every change made through the control API
    // and when the sandbox stops).
    void SaveState();

    const std::string& Dir() const;  // ends in '/'
    int Port(Host host) const;
    // "http[s]://127.0.0.1:PORT" + path
    std::string Url(Host host, const std::string& path) const;
    std::string EndpointsFile() const;
    std::string ClientConfigDir() const;  // the configuration folder the README's steps use

    // Stops or starts one service host (its port is kept): connections are refused while it
    // is stopped. False for the control and daytime hosts and when the port cannot be bound.
    bool StopHost(Host host);
    bool StartHost(Host host, std::string& error);
    bool HostRunning(Host host) const;
    // Ends every answer held back by a stall or latency fault now.
    void ReleaseStalled();

    // Every control call: "METHOD path  help" lines.
    std::string ControlHelp() const;
    // Runs the OnReset() functions (POST /control/reset).
    void ResetServices();

    // In process, without servers: one control call as the control server routes it (`body`
    // the request's bytes, parsed strictly), and one request to a service host through the
    // fault table, the route and the request log (`target` as sent, its path the part before
    // '?'; a delay a fault asks for is not waited).
    ControlAnswer ControlForTesting(const std::string& method, const std::string& path,
                                    const std::map<std::string, std::string>& query,
                                    const std::string& body);
    Reply ServeForTesting(Host host, const std::string& method, const std::string& target,
                          const std::string& body);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ky::sandbox
