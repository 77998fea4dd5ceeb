// The sandbox's message channel service and the two web pages that read the component's
// tokens, as plain handlers over the sessions the account service issued.
//
// Channel ("/channel/put" on three hosts): a request is decrypted with the secure key of a
// live session of its "userid" (the key whose text decrypts it and whose session ID it
// carries); anything else is answered 403. Each user has a queue of messages pushed through
// the control calls, numbered 1, 2, ...; an answer carries every message above the request's
// "lastSequence" and the server's time. A message that asked for an acknowledgement stays
// until an "ack" for it arrives; the others go once the client's lastSequence passed them. A
// client that already holds higher numbers (from an earlier sandbox) moves the numbering on.
// A kick-out or session end naming a session goes only to that session, once, whatever its
// number; it is forgotten when that session is no longer live.
// Everything the client posted is kept per user (decrypted) for the control calls.
//
// Tokens: "/jump?jk=jk100.<user>.<hex>" decrypts the jump key with the secure key of one of
// the user's live sessions and checks the session ID and that the time stamp lies within
// kTokenWindow seconds of the server's clock; the web-verification page does the same for
// "code=mc100.<user>.<hex>" with the secure key handed out with the user's last web-verify
// error. Both answer a small HTML page saying who was recognised, or why not (403).
//
// Thread-safe: every handler may run on any server thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "SandboxService.h"

namespace ky::sandbox {

struct ChannelSessionKey {
    std::string sessionID;
    std::string secureKey;  // hexadecimal text, as in the login answer after "skN."
    std::uint64_t userID = 0;
    std::string userName;
};

class SandboxChannel {
public:
    static constexpr std::int64_t kTokenWindow = 300;  // seconds either side of the server clock
    static constexpr int kHosts = 3;

    // `sessions(userID)`: the user's live sessions. `now()`: the server's clock. `endSession`:
    // called with the session ID once a kick-out or session end was delivered (may be empty).
    // `verifyKey(userID)`: the key of the user's last web-verification answer ("" for none).
    SandboxChannel(std::function<std::vector<ChannelSessionKey>(std::uint64_t)> sessions,
                   std::function<std::int64_t()> now,
                   std::function<void(const std::string&)> endSession = {},
                   std::function<std::string(std::uint64_t)> verifyKey = {});

    // One "/channel/put" request on host 0..2; `target` with its query.
    Reply Put(int host, const std::string& target, const std::string& body);

    // Queues a message for `userID`; its sequence number in `*sequence`. A "kickout" or
    // "session_timeout" without data goes to the session that polls next, with its session ID
    // filled in. False (with `error`) for an unknown user, an empty type, or a user whose
    // message numbers are used up (the largest 32-bit one).
    bool Push(std::uint64_t userID, const std::string& type, const Json::Value& data,
              bool needAck, std::string& error, int* sequence = nullptr);
    // What the user's client posted: [{"host", "time", "lastSequence", "messages": [...]}].
    Json::Value Posted(std::uint64_t userID) const;
    // Per user: next sequence, waiting messages, acknowledged sequences.
    Json::Value State() const;
    // Host 0..2 answers `status` to every request (0: serves again). False for another host.
    bool FailHost(int host, int status);
    void Reset();

    // "/jump" and the web-verification page; `target` with its query (not decoded further:
    // the verification parameters are Base64 as sent).
    Reply JumpPage(const std::string& target) const;
    Reply WebVerifyPage(const std::string& target) const;

private:
    struct Pending {
        int sequence = 0;
        std::string type;
        bool needAck = false;
        Json::Value data;
        bool delivered = false;
        std::string forSession;  // a session end's named session ("" for any)
    };
    struct User {
        int nextSequence = 1;
        std::vector<Pending> queue;
        std::vector<int> acked;
        Json::Value posted{Json::arrayValue};
    };

    std::function<std::vector<ChannelSessionKey>(std::uint64_t)> m_sessions;
    std::function<std::int64_t()> m_now;
    std::function<void(const std::string&)> m_endSession;
    std::function<std::string(std::uint64_t)> m_verifyKey;
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, User> m_users;
    int m_failStatus[kHosts] = {0, 0, 0};
};

class Sandbox;
// Serves the channel on the three channel hosts, "/jump" and "/webverify" on the login hosts,
// and the control calls under "/control/channel" (README.md), over the sandbox's sessions.
void RegisterChannel(Sandbox& sandbox);
// After Start: writes DIR/jump-url, the jump page's address the command-line client reads.
bool WriteChannelFiles(const Sandbox& sandbox, std::string& error);

// The value of `name` in the query of `target`, without decoding ("+" stays "+").
std::string RawQueryValue(const std::string& target, const std::string& name);

}  // namespace ky::sandbox
