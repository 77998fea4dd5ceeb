#include "SandboxChannel.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "Sandbox.h"
#include "SandboxFiles.h"
#include "SandboxJson.h"
#include "data/KyBase64.h"
#include "data/KyHex.h"
#include "data/KyJson.h"
#include "support/ChannelServer.h"

namespace ky::sandbox {

namespace {

// Works byte by byte and replaces five ASCII characters, so multi-byte UTF-8 text passes
// unchanged. "<b>" becomes "&lt;b&gt;".
std::string Html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Escapes the title but inserts `body` as markup, so callers must pass their own text through Html
// or Row first.
Reply Page(int status, const std::string& title, const std::string& body) {
    Reply r;
    r.status = status;
    r.contentType = "text/html;charset=UTF-8";
    r.body = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + Html(title) +
             "</title></head>\n<body><h1>" + Html(title) + "</h1>\n" + body + "</body></html>\n";
    return r;
}

Reply Refusal(const std::string& why) { return Page(403, "Not recognised", "<p>" + Html(why) + "</p>\n"); }

// "PREFIX<user>.<hex>": the user ID (signed decimal, as the component writes it) and the
// cipher bytes. False when the token does not have that form.
bool SplitToken(const std::string& token, const std::string& prefix, std::uint64_t& userID,
                std::string& cipher) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // For "jk100.42.0aff" the prefix has 6 characters, the dot is found at 8, the ID is "42" and
    // the cipher is the two bytes of "0aff".
    if (token.rfind(prefix, 0) != 0) return false;
    const std::size_t dot = token.find('.', prefix.size());
    if (dot == std::string::npos || dot == prefix.size()) return false;
    const std::string id = token.substr(prefix.size(), dot - prefix.size());
    char* end = nullptr;
    const long long v = std::strtoll(id.c_str(), &end, 10);
    // Refuses trailing characters, as in "42x". A negative ID is accepted and wraps in the cast
    // below, so -1 becomes the largest 64-bit user ID.
    if (*end != '\0') return false;
    userID = static_cast<std::uint64_t>(v);
    const std::string hex = token.substr(dot + 1);
    if (hex.empty() || hex.size() % 2 != 0) return false;
    cipher = HexDecode(hex);
    // The cipher must have one byte for each two digits; a decoded result of another length counts
    // as a bad token.
    return cipher.size() * 2 == hex.size();
}

// The whole text must be a decimal number. The empty text needs its own test, because strtoll
// would stop at its end and it would pass as 0. `out` may be written even when the result is
// false.
bool ParseLong(const std::string& text, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return *end == '\0';
}

std::string Row(const std::string& name, const std::string& value) {
    return "<tr><th>" + Html(name) + "</th><td>" + Html(value) + "</td></tr>\n";
}

}  // namespace

// Returns the value exactly as it stands in the target, with no percent-decoding: for
// "/jump?a=1&jk=x%2B" the name "jk" gives "x%2B". The first match wins. A missing name and a name
// without a value both give an empty string, so callers cannot tell them apart.
std::string RawQueryValue(const std::string& target, const std::string& name) {
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return {};
    std::size_t pos = q + 1;
    // The last pair sets `amp` to the target's size, which moves `pos` one past it and ends the
    // loop.
    while (pos <= target.size()) {
        std::size_t amp = target.find('&', pos);
        if (amp == std::string::npos) amp = target.size();
        const std::string pair = target.substr(pos, amp - pos);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        pos = amp + 1;
    }
    return {};
}

// `sessions` and `now` are called without a test and must be set. `endSession` and `verifyKey` may
// be empty: then no session is ended, and WebVerifyPage refuses each code that is well formed.
SandboxChannel::SandboxChannel(std::function<std::vector<ChannelSessionKey>(std::uint64_t)> sessions,
                               std::function<std::int64_t()> now,
                               std::function<void(const std::string&)> endSession,
                               std::function<std::string(std::uint64_t)> verifyKey)
    : m_sessions(std::move(sessions)),
      m_now(std::move(now)),
      m_endSession(std::move(endSession)),
      m_verifyKey(std::move(verifyKey)) {}

Reply SandboxChannel::Put(int host, const std::string& target, const std::string& body) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (host >= 0 && host < kHosts && m_failStatus[host] != 0)
            return Reply{m_failStatus[host], "", "text/plain"};
    }
    long long id = 0;
    if (!ParseLong(RawQueryValue(target, "userid"), id)) return Reply{400, "", "text/plain"};
    const std::uint64_t userID = static_cast<std::uint64_t>(id);
    // The key of the live session the request was made under.
    ChannelSessionKey session;
    Json::Value request;
    bool found = false;
    const std::vector<ChannelSessionKey> live = m_sessions(userID);
    for (const ChannelSessionKey& s : live) {
        std::string plain;
        Json::Value root;
        if (testkit::ChannelDecrypt(s.secureKey, body, plain) && ParseJsonAnswer(plain, root) &&
            root.isObject() && root["sessionID"].isString() &&
            root["sessionID"].asString() == s.sessionID) {
            session = s;
            request = root;
            found = true;
            break;
        }
    }
    if (!found) return Reply{403, "", "text/plain"};

    const std::int64_t now = m_now();
    int lastSequence = request["lastSequence"].isInt() ? request["lastSequence"].asInt() : 0;
    Json::Value messages(Json::arrayValue);
    std::vector<std::string> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        User& user = m_users[userID];
        // The client already holds numbers we never gave it (from an earlier sandbox): what
        // was never delivered is numbered after them, so it is not taken as received.
        bool behind = false;
        std::int64_t undelivered = 0;
        for (const Pending& p : user.queue) {
            behind = behind || (!p.delivered && p.forSession.empty() && p.sequence <= lastSequence);
            undelivered += p.delivered ? 0 : 1;
        }
        if (behind) {
            // Numbers are the client's 32-bit ones: a last sequence with no room above it for
            // what waits cannot be served.
            const std::int64_t first =
                std::max<std::int64_t>(std::int64_t{lastSequence} + 1, user.nextSequence);
            if (first + undelivered > INT_MAX) return Reply{400, "", "text/plain"};
            int next = static_cast<int>(first);
            for (Pending& p : user.queue)
                if (!p.delivered) p.sequence = next++;
            user.nextSequence = next;
        }
        Json::Value record(Json::objectValue);
        record["host"] = host;
        record["time"] = static_cast<Json::Int64>(now);
        record["lastSequence"] = lastSequence;
        record["messages"] = request["messages"].isArray() ? request["messages"]
                                                           : Json::Value(Json::arrayValue);
        user.posted.append(record);
        if (user.posted.size() > 200) user.posted.removeIndex(0, nullptr);
        for (const Json::Value& m : record["messages"]) {
            if (!m.isObject() || m["type"] != "ack" || !m["data"].isObject() ||
                !m["data"]["sequence"].isInt())
                continue;
            const int acked = m["data"]["sequence"].asInt();
            user.acked.push_back(acked);
            for (auto it = user.queue.begin(); it != user.queue.end(); ++it)
                if (it->sequence == acked && it->needAck) {
                    user.queue.erase(it);
                    break;
                }
        }
        // Received: the ones the client's last sequence passed, unless they wait for an ack.
        // A session end for another session waits while that one lives; one for this session
        // goes once.
        auto isLive = [&](const std::string& id) {
            return std::any_of(live.begin(), live.end(),
                               [&](const ChannelSessionKey& s) { return s.sessionID == id; });
        };
        std::vector<Pending> keep;
        for (Pending& p : user.queue) {
            const bool kept = p.forSession.empty()
                                  ? p.sequence > lastSequence || p.needAck
                                  : p.forSession == session.sessionID ? !p.delivered || p.needAck
                                                                      : isLive(p.forSession);
            if (kept) keep.push_back(std::move(p));
        }
        user.queue.swap(keep);
        for (Pending& p : user.queue) {
            if (!p.forSession.empty() ? p.forSession != session.sessionID || p.delivered
                                      : p.sequence <= lastSequence)
                continue;  // another session's, or delivered and waiting for its ack
            p.delivered = true;
            const bool ends = p.type == "kickout" || p.type == "session_timeout";
            if (ends && p.data.isNull()) p.data["sessionID"] = session.sessionID;
            Json::Value m(Json::objectValue);
            m["type"] = p.type;
            m["sequence"] = p.sequence;
            m["needAck"] = p.needAck ? 1 : 0;
            m["data"] = p.data;
            messages.append(m);
            if (ends && p.data.isObject() && p.data["sessionID"].isString())
                ended.push_back(p.data["sessionID"].asString());
        }
    }
    Json::Value answer(Json::objectValue);
    answer["errorCode"] = 200;
    answer["timestamp"] = static_cast<Json::UInt64>(now);
    answer["messages"] = messages;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = testkit::ChannelEncrypt(session.secureKey, Json::writeString(builder, answer));
    if (m_endSession)
        for (const std::string& s : ended) m_endSession(s);
    return Reply{200, text, "application/json;charset=UTF-8"};
}

bool SandboxChannel::Push(std::uint64_t userID, const std::string& type, const Json::Value& data,
                          bool needAck, std::string& error, int* sequence) {
    if (type.empty()) {
        error = "type must not be empty";
        return false;
    }
    const std::vector<ChannelSessionKey> sessions = m_sessions(userID);
    Json::Value d = data;
    if ((type == "kickout" || type == "session_timeout") && d.isNull()) {
        // Filled in with the session ID of the session that polls next.
        if (sessions.empty()) {
            error = "user " + std::to_string(userID) + " has no live session";
            return false;
        }
    } else if (type == "update_info" && d.isNull()) {
        d = Json::Value(Json::objectValue);
        d["userid"] = static_cast<Json::UInt64>(userID);
    } else if (d.isNull()) {
        d = Json::Value(Json::objectValue);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    User& user = m_users[userID];
    if (user.nextSequence == INT_MAX) {
        error = "user " + std::to_string(userID) + " has no message number left";
        return false;
    }
    Pending p;
    p.sequence = user.nextSequence++;
    p.type = type;
    p.needAck = needAck;
    p.data = d;
    if ((type == "kickout" || type == "session_timeout") && d.isObject() &&
        d["sessionID"].isString())
        p.forSession = d["sessionID"].asString();
    user.queue.push_back(p);
    if (sequence) *sequence = p.sequence;
    return true;
}

Json::Value SandboxChannel::Posted(std::uint64_t userID) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Uses find rather than the index operator, so asking about an unknown user does not create a
    // record. The result is a copy, which the caller can use after the lock is gone.
    const auto it = m_users.find(userID);
    return it == m_users.end() ? Json::Value(Json::arrayValue) : it->second.posted;
}

Json::Value SandboxChannel::State() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value out(Json::arrayValue);
    for (const auto& [id, user] : m_users) {
        Json::Value u(Json::objectValue);
        u["userID"] = static_cast<Json::UInt64>(id);
        u["nextSequence"] = user.nextSequence;
        Json::Value waiting(Json::arrayValue);
        // The queue holds messages not yet sent as well as those sent and not yet confirmed, so
        // "waiting" lists both.
        for (const Pending& p : user.queue) {
            Json::Value m(Json::objectValue);
            m["sequence"] = p.sequence;
            m["type"] = p.type;
            m["needAck"] = p.needAck;
            waiting.append(m);
        }
        u["waiting"] = waiting;
        Json::Value acked(Json::arrayValue);
        for (int a : user.acked) acked.append(a);
        u["acked"] = acked;
        // Stops growing at 200, the number of posts that Put keeps.
        u["posts"] = user.posted.size();
        out.append(u);
    }
    Json::Value failing(Json::arrayValue);
    for (int h = 0; h < kHosts; ++h) failing.append(m_failStatus[h]);
    Json::Value root(Json::objectValue);
    root["users"] = out;
    root["hostStatus"] = failing;
    return root;
}

// `host` counts from 0 here, unlike in the control command. The status is stored unchecked, and 0
// means that the host serves normally.
bool SandboxChannel::FailHost(int host, int status) {
    if (host < 0 || host >= kHosts) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failStatus[host] = status;
    return true;
}

// Numbering starts over along with the queues. A client that still holds higher numbers is handled
// by the renumbering in Put.
void SandboxChannel::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users.clear();
    for (int& s : m_failStatus) s = 0;
}

// Recognises a jump key by trying the user's live sessions in turn. The first one whose key opens
// the token and whose ID it contains decides the outcome, so a bad format or time is refused there
// without trying the others.
Reply SandboxChannel::JumpPage(const std::string& target) const {
    std::uint64_t userID = 0;
    std::string cipher;
    if (!SplitToken(RawQueryValue(target, "jk"), "jk100.", userID, cipher))
        return Refusal("no jump key, or not of the form jk100.<user>.<hex>");
    const std::vector<ChannelSessionKey> sessions = m_sessions(userID);
    if (sessions.empty()) return Refusal("user " + std::to_string(userID) + " has no live session");
    for (const ChannelSessionKey& s : sessions) {
        std::string plain;
        if (!testkit::ChannelDecryptBytes(s.secureKey, cipher, plain)) continue;
        // "<session> <time stamp> <business type> <argument>"
        const std::size_t a = plain.find(' ');
        // Decrypting is not enough: the text must also start with this session's ID. Otherwise the
        // next session is tried.
        if (a == std::string::npos || plain.substr(0, a) != s.sessionID) continue;
        const std::string rest = plain.substr(a + 1);
        // For "1000 3 7" b is 4 and c is 6, so the parts are "1000", then 6 - 4 - 1 = 1 character
        // "3", then "7". Without a first space the second search also finds nothing. A fourth part
        // would stay in the last piece and fail ParseLong.
        const std::size_t b = rest.find(' '), c = rest.find(' ', b == std::string::npos ? b : b + 1);
        long long ts = 0, biz = 0, arg = 0;
        if (b == std::string::npos || c == std::string::npos || !ParseLong(rest.substr(0, b), ts) ||
            !ParseLong(rest.substr(b + 1, c - b - 1), biz) || !ParseLong(rest.substr(c + 1), arg))
            return Refusal("the jump key's content is not session, time, business type, argument");
        const std::int64_t now = m_now();
        // Both ends of the window are accepted, so a client clock may run behind or ahead by
        // exactly kTokenWindow seconds.
        if (ts < now - kTokenWindow || ts > now + kTokenWindow)
            return Refusal("the jump key's time stamp " + std::to_string(ts) + " is more than " +
                           std::to_string(kTokenWindow) + " s from the server's time " +
                           std::to_string(now));
        return Page(200, "Recognised",
                    "<p>Jump key of user " + Html(std::to_string(userID)) + " (" + Html(s.userName) +
                        ") accepted.</p>\n<table>\n" + Row("user ID", std::to_string(userID)) +
                        Row("user name", s.userName) + Row("time stamp", std::to_string(ts)) +
                        Row("business type", std::to_string(biz)) +
                        Row("argument", std::to_string(arg)) + "</table>\n");
    }
    // Reached as well when a key did open the token but the session ID inside was a different one.
    return Refusal("the jump key does not decrypt under any live session of user " +
                   std::to_string(userID));
}

// Unlike JumpPage, this does not look at live sessions: the user has one verification key, taken
// from the callback, and the decrypted text must be a time stamp and nothing else.
Reply SandboxChannel::WebVerifyPage(const std::string& target) const {
    std::uint64_t userID = 0;
    std::string cipher;
    if (!SplitToken(RawQueryValue(target, "code"), "mc100.", userID, cipher))
        return Refusal("no web verification code, or not of the form mc100.<user>.<hex>");
    const std::string key = m_verifyKey ? m_verifyKey(userID) : std::string();
    if (key.empty())
        return Refusal("user " + std::to_string(userID) + " was not asked for web verification");
    std::string plain;
    long long ts = 0;
    if (!testkit::ChannelDecryptBytes(key, cipher, plain) || !ParseLong(plain, ts))
        return Refusal("the code does not decrypt under the key of the web-verification answer");
    const std::int64_t now = m_now();
    // The code carries the client's clock truncated to 32 bits.
    const long long ours = static_cast<std::int32_t>(now);
    if (ts < ours - kTokenWindow || ts > ours + kTokenWindow)
        return Refusal("the code's time " + std::to_string(ts) + " is more than " +
                       std::to_string(kTokenWindow) + " s from the server's time");
    std::string desc;
    const std::string descText = RawQueryValue(target, "err_desc");
    // The description is for display only, so text that cannot be decoded is replaced by a marker
    // and the page still answers 200.
    if (!descText.empty() && !Base64DecodeString(descText, desc)) desc = "(not Base64)";
    return Page(200, "Web verification",
                "<p>User " + Html(std::to_string(userID)) + " recognised.</p>\n<table>\n" +
                    Row("user ID", std::to_string(userID)) +
                    Row("business type", RawQueryValue(target, "bizid")) + Row("error", desc) +
                    Row("device", RawQueryValue(target, "devid")) + "</table>\n");
}

bool WriteChannelFiles(const Sandbox& sandbox, std::string& error) {
    return WriteOwnFile(sandbox.Dir() + "jump-url", sandbox.Url(Host::kLogin1, "/jump") + "\n", error);
}

// The callbacks keep a reference to the service, so the sandbox's service must outlive the
// handlers registered here.
void RegisterChannel(Sandbox& sandbox) {
    SandboxService& service = sandbox.Service();
    // Lives as long as the program: the routes below may run until the servers stop.
    auto channel = std::make_shared<SandboxChannel>(
        [&service](std::uint64_t userID) {
            std::vector<ChannelSessionKey> out;
            // Sessions without a key are left out, as nothing could be decrypted or answered under
            // them. The service's order is kept, and Push relies on it when it picks the last
            // session.
            for (const SessionInfo& s : service.Sessions())
                if (s.userID == userID && !s.secureKey.empty())
                    out.push_back({s.sessionID, s.secureKey, s.userID, s.userName});
            return out;
        },
        [&service] { return service.Now(); },
        [&service](const std::string& sessionID) { service.RevokeSession(sessionID); },
        [&service](std::uint64_t userID) { return service.WebVerifyKey(userID); });

    // The position in this array is the index that Put and FailHost use, so it needs kHosts
    // entries. All three hosts share one channel, so a message queued once can be fetched from any
    // of them.
    const Host hosts[] = {Host::kChannel1, Host::kChannel2, Host::kChannel3};
    for (int i = 0; i < SandboxChannel::kHosts; ++i)
        sandbox.Route(hosts[i], "/channel/put",
                      [channel, i](const Request& r) { return channel->Put(i, r.target, r.body); });
    for (Host h : {Host::kLogin1, Host::kLogin2, Host::kLogin3}) {
        sandbox.Route(h, "/jump", [channel](const Request& r) { return channel->JumpPage(r.target); });
        sandbox.Route(h, "/webverify",
                      [channel](const Request& r) { return channel->WebVerifyPage(r.target); });
    }

    // Tests for the member first, so that a missing userID gets its own message instead of being
    // passed on as 0.
    auto userOf = [](const Json::Value& body, std::uint64_t& userID, std::string& error) {
        std::int64_t id = 0;
        if (!body.isMember("userID")) {
            error = "request body: userID is required";
            return false;
        }
        if (!OptInt(body, "userID", 1, INT64_MAX, "request body", id, error)) return false;
        userID = static_cast<std::uint64_t>(id);
        return true;
    };
    sandbox.Control(
        "POST", "/control/channel/push",
        "push a message to a user: {\"userID\", \"type\" (kickout, session_timeout, "
        "update_info or any other), \"data\" (optional), \"needAck\" (optional)}",
        [channel, userOf](const ControlRequest& r) {
            // A request without a body is treated as an empty object, so it ends in the ordinary
            // message about the missing userID.
            const Json::Value body = r.body.isNull() ? Json::Value(Json::objectValue) : r.body;
            std::string error, type;
            std::uint64_t userID = 0;
            if (!OnlyMembers(body, {"userID", "type", "data", "needAck"}, "request body", error) ||
                !userOf(body, userID, error) ||
                !OptString(body, "type", "request body", type, error))
                return ControlError(400, error);
            if (body.isMember("needAck") && !body["needAck"].isBool())
                return ControlError(400, "request body: needAck must be true or false");
            const bool needAck = body.get("needAck", false).asBool();
            int sequence = 0;
            // Push fails for two reasons: an empty type, which is a bad request, or no live
            // session to name, which is reported as 404.
            if (!channel->Push(userID, type, body.get("data", Json::Value()), needAck, error,
                               &sequence))
                return ControlError(type.empty() ? 400 : 404, error);
            Json::Value a(Json::objectValue);
            a["sequence"] = sequence;
            return ControlOk(a);
        });
    sandbox.Control("GET", "/control/channel/posted",
                    "what a user's client posted (?userID=N): host, time, lastSequence, messages",
                    [channel](const ControlRequest& r) {
                        const auto it = r.query.find("userID");
                        long long id = 0;
                        // A missing, malformed, zero or negative ID gets the same answer, so the
                        // cast below sees positive numbers only.
                        if (it == r.query.end() || !ParseLong(it->second, id) || id <= 0)
                            return ControlError(400, "query: userID=N is required");
                        Json::Value a(Json::objectValue);
                        a["posts"] = channel->Posted(static_cast<std::uint64_t>(id));
                        return ControlOk(a);
                    });
    sandbox.Control("GET", "/control/channel", "the channel's queues and host statuses",
                    [channel](const ControlRequest&) { return ControlOk(channel->State()); });
    sandbox.Control("POST", "/control/channel/fail",
                    "make channel host 1, 2 or 3 answer an HTTP status: {\"host\", \"status\"} "
                    "(status 0 serves again)",
                    [channel](const ControlRequest& r) {
                        const Json::Value body =
                            r.body.isNull() ? Json::Value(Json::objectValue) : r.body;
                        std::string error;
                        // Both start outside the ranges allowed below, so a member that was left
                        // out can be recognised afterwards.
                        std::int64_t host = 0, status = -1;
                        if (!OnlyMembers(body, {"host", "status"}, "request body", error) ||
                            !OptInt(body, "host", 1, 3, "request body", host, error) ||
                            !OptInt(body, "status", 0, 599, "request body", status, error))
                            return ControlError(400, error);
                        // Also closes the gap in the range check above: a status of 50 passes 0 to
                        // 599 but is no HTTP status, while 0 and 100 are accepted.
                        if (host == 0 || status < 0 || (status != 0 && status < 100))
                            return ControlError(400, "request body: host (1-3) and status (0 or "
                                                     "100-599) are required");
                        // Hosts 1 to 3 of the command become indexes 0 to 2. The range was checked
                        // above, so the result of FailHost is not needed.
                        channel->FailHost(static_cast<int>(host - 1), static_cast<int>(status));
                        return ControlOk();
                    });
    sandbox.Control("POST", "/control/channel/reset",
                    "forget every queue and what clients posted; every channel host serves",
                    [channel](const ControlRequest&) {
                        channel->Reset();
                        return ControlOk();
                    });
    sandbox.OnReset([channel] { channel->Reset(); });  // the sessions the queues served are gone
}

}  // namespace ky::sandbox
