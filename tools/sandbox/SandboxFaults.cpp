/*
 * Keeps an ordered list of faults built from JSON requests and picks one for each service request.
 * Add checks the whole description before it takes the lock, then numbers the fault and appends
 * it. Take walks the list from the front and returns a copy of the first match, so an earlier
 * broad fault hides a later narrow one until it is used up or removed. The copy can be turned into
 * an answer or a log text without the lock, which guards only the list and the id counter.
 */
#include "SandboxFaults.h"

#include "Sandbox.h"
#include "SandboxJson.h"

namespace ky::sandbox {

namespace {

using ky::testkit::Answer;

struct KindName {
    Fault::Kind kind;
    const char* name;
};
// Add reads this table from name to kind and KindText from kind to name, so a new kind needs a row
// here as well as its cases in the switches below.
constexpr KindName kKinds[] = {
    {Fault::Kind::kLatency, "latency"},     {Fault::Kind::kStatus, "status"},
    {Fault::Kind::kReset, "reset"},         {Fault::Kind::kStall, "stall"},
    {Fault::Kind::kMalformed, "malformed"}, {Fault::Kind::kOversized, "oversized"},
    {Fault::Kind::kError, "error"},
};

const char* KindText(Fault::Kind kind) {
    for (const KindName& k : kKinds)
        if (k.kind == kind) return k.name;
    return "?";
}

// Larger than the client's 64 KiB receive buffer.
constexpr std::uint32_t kDefaultOversized = 70000;
// A stall outlasts every client time-out; clearing the fault or stopping the host ends it.
constexpr std::uint32_t kDefaultStallMs = 600000;

}  // namespace

// Only the parameter of the fault's own kind is written: a latency fault shows "ms" but no
// "status", "bytes" or "code". An absent host becomes an empty "server", which Add in turn reads
// as every host.
Json::Value Fault::ToJson() const {
    Json::Value j(Json::objectValue);
    j["id"] = id;
    j["server"] = host ? HostName(*host) : "";
    j["path"] = path;
    j["kind"] = KindText(kind);
    if (kind == Kind::kLatency || kind == Kind::kStall) j["ms"] = ms;
    if (kind == Kind::kStatus) j["status"] = status;
    if (kind == Kind::kOversized) j["bytes"] = bytes;
    if (kind == Kind::kError) j["code"] = code;
    j["remaining"] = remaining;  // -1: until cleared
    j["hits"] = hits;
    return j;
}

std::string Fault::Describe() const {
    std::string d = KindText(kind);
    switch (kind) {
        case Kind::kLatency:
        case Kind::kStall: return d + " " + std::to_string(ms) + " ms";
        case Kind::kStatus: return d + " " + std::to_string(status);
        case Kind::kOversized: return d + " " + std::to_string(bytes) + " bytes";
        case Kind::kError: return d + " " + std::to_string(code);
        default: return d;
    }
}

Answer Fault::ToAnswer() const {
    switch (kind) {
        case Kind::kStatus: return Answer::Status(status);
        case Kind::kReset: return Answer::Reset();
        // The text stops right after a colon, so a JSON parser runs out of input before the object
        // closes.
        case Kind::kMalformed: return Answer::Json("{\"errorCode\":\"0\",\"sessionID\":");
        case Kind::kOversized: return Answer::Sized(bytes);
        case Kind::kError: {
            Json::Value a(Json::objectValue);
            a["errorCode"] = code;
            a["errorDesc"] = "injected fault";
            a["errorDescUrl"] = "";
            a["errorIsRetry"] = 0;
            a["verifyType"] = "";
            return Answer::Json(CompactJson(a));
        }
        case Kind::kLatency:
        case Kind::kStall: break;
    }
    return Answer::Status(500);
}

// Fills `f` while it checks, so a failed call can leave `f` partly set, though nothing enters the
// table. `f` should arrive default-constructed, because an absent "server" or "path" leaves that
// field as it was.
bool FaultTable::Add(const Json::Value& request, Fault& f, std::string& error) {
    const std::string where = "fault";
    if (!OnlyMembers(request, {"server", "path", "kind", "ms", "status", "bytes", "code", "count"},
                     where, error))
        return false;
    std::string server, kind;
    if (!OptString(request, "server", where, server, error) ||
        !OptString(request, "path", where, f.path, error) ||
        !OptString(request, "kind", where, kind, error))
        return false;
    if (!server.empty()) {
        Host h{};
        if (!HostByName(server, h) || h == Host::kControl || h == Host::kDaytime) {
            error = where + ": member \"server\" names no service host (login1, login2, login3, "
                            "portal, stat, channel1..3, picture, update, avatar)";
            return false;
        }
        f.host = h;
    }
    if (!f.path.empty() && f.path[0] != '/') {
        error = where + ": member \"path\" must start with '/'";
        return false;
    }
    // An absent "kind" leaves the string empty, which matches no row, so the member is in effect
    // required.
    bool known = false;
    for (const KindName& k : kKinds)
        if (kind == k.name) f.kind = k.kind, known = true;
    if (!known) {
        error = where + ": member \"kind\" must be one of latency, status, reset, stall, "
                        "malformed, oversized, error";
        return false;
    }
    // Only the members of the kind are accepted, so a misplaced one is not silently ignored.
    auto only = [&](std::initializer_list<const char*> extra) {
        for (const char* m : {"ms", "status", "bytes", "code"}) {
            bool allowed = false;
            for (const char* e : extra) allowed = allowed || std::string(m) == e;
            if (!allowed && request.isMember(m)) {
                error = where + ": member \"" + m + "\" does not apply to kind \"" + kind + "\"";
                return false;
            }
        }
        return true;
    };
    // `v` is preset to the kind's default because OptInt leaves it alone when the member is
    // absent: latency without "ms" gets 1000. The ranges passed to OptInt also keep the narrowing
    // casts below lossless.
    std::int64_t v = 0, count = -1;
    switch (f.kind) {
        case Fault::Kind::kLatency:
            v = 1000;
            if (!only({"ms"}) || !OptInt(request, "ms", 1, 600000, where, v, error)) return false;
            f.ms = static_cast<std::uint32_t>(v);
            break;
        case Fault::Kind::kStall:
            v = kDefaultStallMs;
            if (!only({"ms"}) || !OptInt(request, "ms", 1, 3600000, where, v, error)) return false;
            f.ms = static_cast<std::uint32_t>(v);
            break;
        case Fault::Kind::kStatus:
            if (!only({"status"})) return false;
            // OptInt accepts an absent member, which would leave a status of 0, so presence is
            // tested first.
            if (!request.isMember("status")) {
                error = where + ": kind \"status\" needs member \"status\"";
                return false;
            }
            if (!OptInt(request, "status", 100, 599, where, v, error)) return false;
            f.status = static_cast<int>(v);
            break;
        case Fault::Kind::kOversized:
            v = kDefaultOversized;
            if (!only({"bytes"}) || !OptInt(request, "bytes", 1, 16 << 20, where, v, error))
                return false;
            f.bytes = static_cast<std::uint32_t>(v);
            break;
        case Fault::Kind::kError:
            if (!only({"code"})) return false;
            if (!request.isMember("code")) {
                error = where + ": kind \"error\" needs member \"code\"";
                return false;
            }
            if (!OptInt(request, "code", -2147483647 - 1, 2147483647, where, v, error))
                return false;
            f.code = static_cast<int>(v);
            break;
        case Fault::Kind::kReset:
        case Fault::Kind::kMalformed:
            if (!only({})) return false;
            break;
    }
    // When absent, the count stays -1 and the fault lasts until cleared. Zero is refused and Take
    // erases at zero, so no stored fault has 0 uses left.
    if (!OptInt(request, "count", 1, 1000000, where, count, error)) return false;
    f.remaining = static_cast<int>(count);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The id is set before the copy goes into the list, so the caller's `f` carries it too. A
    // rejected request uses up no id.
    f.id = m_nextId++;
    m_faults.push_back(f);
    return true;
}

bool FaultTable::Remove(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it)
        if (it->id == id) {
            m_faults.erase(it);
            return true;
        }
    return false;
}

void FaultTable::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

Json::Value FaultTable::List() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value list(Json::arrayValue);
    for (const Fault& f : m_faults) list.append(f.ToJson());
    return list;
}

std::optional<Fault> FaultTable::Take(Host host, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if ((it->host && *it->host != host) || (!it->path.empty() && it->path != path)) continue;
        // The hit is counted before the copy, but the copy's `remaining` is the value before this
        // use. With a count of 2, the first call returns 2 and leaves 1; the second returns 1 and
        // erases the fault. A `remaining` of -1 fails the test for > 0 and is not counted down.
        // Erasing invalidates `it`, so the copy must come first and the loop must end here.
        ++it->hits;
        Fault taken = *it;
        if (it->remaining > 0 && --it->remaining == 0) m_faults.erase(it);
        return taken;
    }
    return std::nullopt;
}

}  // namespace ky::sandbox
