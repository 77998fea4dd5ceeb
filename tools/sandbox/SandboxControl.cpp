#include "SandboxControl.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "Sandbox.h"
#include "SandboxFaults.h"
#include "SandboxJson.h"
#include "SandboxLog.h"

namespace ky::sandbox {

namespace {

// For input the caller has to correct; handlers use ControlError directly where 404 or 500 fits
// better.
ControlAnswer Refuse(const std::string& error) { return ControlError(400, error); }

// The body of a call that takes an object (an absent body counts as {}).
bool BodyObject(const ControlRequest& r, std::initializer_list<const char*> members,
                Json::Value& out, std::string& error) {
    // `out` is a copy, so the handler can go on reading members from an object even when the
    // request had no body. The caller passes the members it knows, and an empty list, as for the
    // reset, means the call takes none.
    out = r.body.isNull() ? Json::Value(Json::objectValue) : r.body;
    return OnlyMembers(out, members, "request body", error);
}

// A query parameter as a whole number in [min, max]; `def` when absent.
bool QueryInt(const ControlRequest& r, const char* name, std::int64_t min, std::int64_t max,
              std::int64_t def, std::int64_t& out, std::string& error) {
    // `out` is written on success alone and `error` on failure alone.
    const auto it = r.query.find(name);
    if (it == r.query.end()) {
        out = def;
        return true;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look bad.
    errno = 0;
    const long long v = std::strtoll(it->second.c_str(), &end, 10);
    // Each test catches a different case: empty text yields 0 with *end already at the terminator
    // and would pass as a zero; "12x" leaves end at the x; a number beyond 64 bits sets errno.
    if (it->second.empty() || *end || errno || v < min || v > max) {
        error = std::string("query \"") + name + "\" must be a whole number from " +
                std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    out = v;
    return true;
}

// `prefix` must be the path the call was registered under, final slash included. substr throws
// std::out_of_range if the path is shorter than the prefix, and gives an empty string when nothing
// follows it, so handlers have to deal with an empty argument.
std::string Tail(const ControlRequest& r, const std::string& prefix) {
    return r.path.substr(prefix.size());
}

Json::Value SessionJson(const SessionInfo& s) {
    Json::Value j(Json::objectValue);
    j["sessionID"] = s.sessionID;
    j["userID"] = Json::UInt64(s.userID);
    j["userName"] = s.userName;
    j["created"] = Json::Int64(s.created);
    j["expires"] = Json::Int64(s.expires);
    j["via"] = s.via;
    return j;
}

// Long polls of the request log held at once, per client and in all: the control server has few
// threads, and a page that opens many polls must not take them all.
class PollSlots {
public:
    static constexpr int kPerClient = 2;
    static constexpr int kTotal = 4;
    // False when the client may not wait now (it is answered at once instead).
    bool Take(const std::string& client) {
        std::lock_guard<std::mutex> lock(m_mu);
        if (m_total >= kTotal || m_held[client] >= kPerClient) return false;
        ++m_total;
        ++m_held[client];
        return true;
    }
    void Give(const std::string& client) {
        std::lock_guard<std::mutex> lock(m_mu);
        --m_total;
        if (--m_held[client] == 0) m_held.erase(client);
    }

private:
    std::mutex m_mu;
    std::map<std::string, int> m_held;
    int m_total = 0;
};

}  // namespace

void RegisterBuiltinControls(Sandbox& sb, RequestLog& log, FaultTable& faults) {
    sb.Control("GET", "/control", "this list, and the address of every host",
               [&sb](const ControlRequest&) {
                   Json::Value a(Json::objectValue);
                   Json::Value hosts(Json::objectValue);
                   for (int i = 0; i < static_cast<int>(Host::kCount); ++i) {
                       const Host h = static_cast<Host>(i);
                       Json::Value e(Json::objectValue);
                       e["port"] = sb.Port(h);
                       e["running"] = h == Host::kControl || h == Host::kDaytime || sb.HostRunning(h);
                       hosts[HostName(h)] = e;
                   }
                   a["hosts"] = hosts;
                   a["endpoints"] = sb.EndpointsFile();
                   a["clientConfig"] = sb.ClientConfigDir();
                   Json::Value calls(Json::arrayValue);
                   std::string help = sb.ControlHelp(), line;
                   for (char c : help) {
                       if (c != '\n') {
                           line += c;
                           continue;
                       }
                       std::size_t b = line.find_first_not_of(' ');
                       calls.append(line.substr(b == std::string::npos ? 0 : b));
                       line.clear();
                   }
                   a["calls"] = calls;
                   return ControlOk(a);
               });

    sb.Control("POST", "/control/reset",
               "accounts back to the start set; no sessions, login keys, channel queues, update "
               "announcement, faults, log; real clock; every host running",
               [&sb, &log, &faults](const ControlRequest& r) {
                   Json::Value body;
                   std::string error;
                   if (!BodyObject(r, {}, body, error)) return Refuse(error);
                   faults.Clear();
                   sb.ReleaseStalled();
                   sb.Service().Reset();
                   log.Clear();
                   for (int i = static_cast<int>(Host::kLogin1); i < static_cast<int>(Host::kDaytime); ++i)
                       if (!sb.StartHost(static_cast<Host>(i), error)) return ControlError(500, error);
                   sb.ResetServices();
                   return ControlOk();
               });

    // ---- accounts
    sb.Control("GET", "/control/accounts", "the accounts (userName, userID, nickName, ...)",
               [&sb](const ControlRequest&) {
                   Json::Value doc = sb.Service().ExportAccounts();
                   for (Json::Value& a : doc["accounts"]) a.removeMember("password");
                   return ControlOk(doc);
               });
    sb.Control("POST", "/control/accounts", "add one account (an entry of the accounts file)",
               [&sb](const ControlRequest& r) {
                   std::string error;
                   if (!sb.Service().AddAccount(r.body, error)) return Refuse(error);
                   return ControlOk();
               });
    sb.Control("POST", "/control/accounts/import",
               "replace every account with an accounts document ({\"accounts\": [...]})",
               [&sb](const ControlRequest& r) {
                   std::string error;
                   if (!sb.Service().LoadAccounts(CompactJson(r.body), error))
                       return Refuse("request body: " + error);
                   return ControlOk();
               });
    sb.Control("PUT", "/control/accounts/", "replace the account NAME ending the path by an entry",
               [&sb](const ControlRequest& r) {
                   std::string error;
                   if (!sb.Service().ReplaceAccount(Tail(r, "/control/accounts/"), r.body, error))
                       return error.rfind("no account", 0) == 0 ? ControlError(404, error)
                                                                : Refuse(error);
                   return ControlOk();
               });
    sb.Control("DELETE", "/control/accounts/",
               "remove the account NAME ending the path, with its sessions and login keys",
               [&sb](const ControlRequest& r) {
                   const std::string name = Tail(r, "/control/accounts/");
                   if (!sb.Service().RemoveAccount(name))
                       return ControlError(404, "no account \"" + name + "\"");
                   return ControlOk();
               });
    sb.Control("GET", "/control/accounts/export",
               "the accounts as an accounts document, passwords included",
               [&sb](const ControlRequest&) { return ControlOk(sb.Service().ExportAccounts()); });

    // ---- sessions and login keys
    sb.Control("GET", "/control/sessions", "live sessions with their session IDs",
               [&sb](const ControlRequest&) {
                   Json::Value list(Json::arrayValue);
                   for (const SessionInfo& s : sb.Service().Sessions()) list.append(SessionJson(s));
                   Json::Value a(Json::objectValue);
                   a["sessions"] = list;
                   return ControlOk(a);
               });
    sb.Control("DELETE", "/control/sessions/", "revoke the session whose ID ends the path",
               [&sb](const ControlRequest& r) {
                   const std::string id = Tail(r, "/control/sessions/");
                   if (!sb.Service().RevokeSession(id)) return ControlError(404, "no live session " + id);
                   return ControlOk();
               });
    sb.Control("GET", "/control/loginkeys", "login keys issued, by user",
               [&sb](const ControlRequest&) {
                   Json::Value list(Json::arrayValue);
                   for (const LoginKeyInfo& k : sb.Service().LoginKeys()) {
                       Json::Value j(Json::objectValue);
                       j["userID"] = Json::UInt64(k.userID);
                       j["userName"] = k.userName;
                       j["loginKey"] = k.loginKey;
                       list.append(j);
                   }
                   Json::Value a(Json::objectValue);
                   a["loginKeys"] = list;
                   return ControlOk(a);
               });
    sb.Control("DELETE", "/control/loginkeys/", "revoke every login key of the user whose ID ends the path",
               [&sb](const ControlRequest& r) {
                   const std::string id = Tail(r, "/control/loginkeys/");
                   char* end = nullptr;
                   const unsigned long long user = std::strtoull(id.c_str(), &end, 10);
                   if (id.empty() || *end || user == 0) return Refuse("USERID must be a user ID");
                   bool known = false;
                   for (const Account& a : sb.Service().Accounts()) known = known || a.userID == user;
                   if (!known) return Refuse("no account with user ID " + id);
                   if (!sb.Service().RevokeLoginKeys(user))
                       return ControlError(404, "no login keys for user " + id);
                   return ControlOk();
               });

    // ---- request log
    sb.Control("GET", "/control/log",
               "the request log (?after=ID newer ones only, &wait=MS until one comes, &limit=N)",
               [&log, slots = std::make_shared<PollSlots>()](const ControlRequest& r) {
                   std::int64_t after = 0, wait = 0, limit = 200;
                   std::string error;
                   if (!QueryInt(r, "after", 0, INT64_MAX, 0, after, error) ||
                       !QueryInt(r, "wait", 0, 25000, 0, wait, error) ||
                       !QueryInt(r, "limit", 1, 1000, 200, limit, error))
                       return Refuse(error);
                   const bool waits = wait > 0 && slots->Take(r.remote);
                   Json::Value answer = log.Since(static_cast<std::uint64_t>(after),
                                                  static_cast<std::size_t>(limit),
                                                  waits ? static_cast<std::uint32_t>(wait) : 0);
                   if (waits) slots->Give(r.remote);
                   answer["waited"] = waits || wait == 0;
                   return ControlOk(answer);
               });
    sb.Control("GET", "/control/log/", "one request of the log whole: headers, body and answer, masked",
               [&log](const ControlRequest& r) {
                   const std::string id = Tail(r, "/control/log/");
                   char* end = nullptr;
                   const unsigned long long v = std::strtoull(id.c_str(), &end, 10);
                   if (id.empty() || *end || v == 0) return Refuse("ID must be a log entry's id");
                   Json::Value e = log.Get(v);
                   if (e.isNull()) return ControlError(404, "no log entry " + id);
                   return ControlOk(e);
               });
    sb.Control("DELETE", "/control/log", "empty the request log", [&log](const ControlRequest&) {
        log.Clear();
        return ControlOk();
    });

    // ---- clock
    auto clockJson = [&sb] {
        Json::Value a(Json::objectValue);
        a["time"] = Json::Int64(sb.Service().Now());
        a["offset"] = Json::Int64(sb.Service().ClockOffset());
        return a;
    };
    sb.Control("GET", "/control/clock", "the server clock (time, offset in seconds)",
               [clockJson](const ControlRequest&) { return ControlOk(clockJson()); });
    sb.Control("POST", "/control/clock",
               "set the server clock: {\"time\": UNIXSECONDS} or {\"offset\": SECONDS}; {} for the "
               "real clock",
               [&sb, clockJson](const ControlRequest& r) {
                   Json::Value body;
                   std::string error;
                   if (!BodyObject(r, {"time", "offset"}, body, error)) return Refuse(error);
                   if (body.isMember("time") && body.isMember("offset"))
                       return Refuse("request body: give \"time\" or \"offset\", not both");
                   // Within what the daytime line and 32-bit clients can show.
                   std::int64_t time = 0, offset = 0;
                   if (!OptInt(body, "time", 946684800, 4102444799, "request body", time, error) ||
                       !OptInt(body, "offset", -3153600000, 3153600000, "request body", offset, error))
                       return Refuse(error);
                   if (body.isMember("time"))
                       offset = time - (sb.Service().Now() - sb.Service().ClockOffset());
                   sb.Service().SetClockOffset(offset);
                   return ControlOk(clockJson());
               });

    // ---- verification codes
    sb.Control("POST", "/control/captcha",
               "demand a verification code at the next password logins of an account: "
               "{\"userName\": NAME, \"code\": CODE}",
               [&sb](const ControlRequest& r) {
                   Json::Value body;
                   std::string error, user, code;
                   if (!BodyObject(r, {"userName", "code"}, body, error) ||
                       !OptString(body, "userName", "request body", user, error) ||
                       !OptString(body, "code", "request body", code, error))
                       return Refuse(error);
                   if (user.empty()) return Refuse("request body: member \"userName\" is required");
                   if (code.size() > 16) return Refuse("request body: member \"code\" is longer than 16");
                   if (!sb.Service().DemandVerification(user, code, error)) return Refuse(error);
                   return ControlOk();
               });

    // ---- faults
    sb.Control("GET", "/control/faults", "the faults in force", [&faults](const ControlRequest&) {
        Json::Value a(Json::objectValue);
        a["faults"] = faults.List();
        return ControlOk(a);
    });
    sb.Control("POST", "/control/faults",
               "inject a fault: {\"server\", \"path\", \"kind\": latency|status|reset|stall|"
               "malformed|oversized|error, \"ms\", \"status\", \"bytes\", \"code\", \"count\"}",
               [&faults](const ControlRequest& r) {
                   Fault f;
                   std::string error;
                   if (!faults.Add(r.body.isNull() ? Json::Value(Json::objectValue) : r.body, f, error))
                       return Refuse(error);
                   return ControlOk(f.ToJson());
               });
    sb.Control("DELETE", "/control/faults", "clear every fault (stalled answers go out)",
               [&sb, &faults](const ControlRequest&) {
                   faults.Clear();
                   sb.ReleaseStalled();
                   return ControlOk();
               });
    sb.Control("DELETE", "/control/faults/", "clear the fault whose id ends the path",
               [&sb, &faults](const ControlRequest& r) {
                   const std::string id = Tail(r, "/control/faults/");
                   char* end = nullptr;
                   const long v = std::strtol(id.c_str(), &end, 10);
                   if (id.empty() || *end || v <= 0 || v > 1000000000)
                       return Refuse("ID must be a fault's id");
                   if (!faults.Remove(static_cast<int>(v)))
                       return ControlError(404, "no fault " + id);
                   sb.ReleaseStalled();
                   return ControlOk();
               });

    // ---- hosts
    auto hostCall = [&sb](bool start) {
        return [&sb, start](const ControlRequest& r) {
            std::string name = Tail(r, "/control/hosts/");
            const std::string verb = start ? "/start" : "/stop";
            if (name.size() <= verb.size() || name.compare(name.size() - verb.size(), verb.size(), verb) != 0)
                return ControlError(404, "no control call POST " + r.path);
            name.resize(name.size() - verb.size());
            Host h{};
            if (!HostByName(name, h) || h == Host::kControl || h == Host::kDaytime)
                return Refuse("\"" + name + "\" is no service host (login1, login2, login3, "
                              "portal, stat, channel1..3, picture, update, avatar)");
            std::string error;
            if (start ? !sb.StartHost(h, error) : !sb.StopHost(h)) return ControlError(500, error);
            return ControlOk();
        };
    };
    sb.Control("POST", "/control/hosts/", "NAME/stop, NAME/start: stop or start the host NAME "
               "(login1, ...; connections are refused while it is stopped)",
               [stop = hostCall(false), start = hostCall(true)](const ControlRequest& r) {
                   return r.path.size() > 5 && r.path.compare(r.path.size() - 6, 6, "/start") == 0
                              ? start(r)
                              : stop(r);
               });
}

}  // namespace ky::sandbox
