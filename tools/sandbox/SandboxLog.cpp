#include "SandboxLog.h"

#include <strings.h>

#include <chrono>

#include "SandboxJson.h"

namespace ky::sandbox {

namespace {

bool IsSecretMember(const std::string& name) {
    static const char* const kSecrets[] = {"passWord", "password", "loginKey", "sessionID",
                                           "secureKey", "thirdToken", "thirdSig", "verifyCode",
                                           "verifyKey", "signKey", "jumpKey", "token", "sign"};
    for (const char* s : kSecrets)
        if (name == s) return true;
    return false;
}

void Mask(Json::Value& v) {
    if (v.isObject()) {
        for (const std::string& name : v.getMemberNames()) {
            Json::Value& m = v[name];
            // A secret is replaced whatever its type, objects included, but an empty string stays
            // visible: {"loginKey":"","token":{"a":1}} becomes {"loginKey":"","token":"***"}.
            if (IsSecretMember(name) && !(m.isString() && m.asString().empty()))
                m = "***";
            else
                Mask(m);
        }
    } else if (v.isArray()) {
        for (Json::Value& e : v) Mask(e);
    }
}

Json::Value HeadersJson(const std::vector<std::pair<std::string, std::string>>& headers) {
    Json::Value list(Json::arrayValue);
    for (const auto& [k, v] : headers) {
        Json::Value h(Json::arrayValue);
        h.append(k);
        h.append(v);
        list.append(h);
    }
    return list;
}

Json::Value ToJson(const RequestLog::Entry& e, bool whole = false) {
    Json::Value j(Json::objectValue);
    j["id"] = Json::UInt64(e.id);
    j["timeMs"] = Json::Int64(e.timeMs);
    j["host"] = e.host;
    j["method"] = e.method;
    j["path"] = e.path;
    j["status"] = e.status;
    j["code"] = e.code;
    j["fault"] = e.fault;
    j["body"] = e.body;
    j["user"] = e.user;
    if (whole) {
        j["target"] = e.target;
        j["headers"] = HeadersJson(e.headers);
        j["answer"] = e.answer;
        j["answerType"] = e.answerType;
        j["answerHeaders"] = HeadersJson(e.answerHeaders);
    }
    return j;
}

}  // namespace

std::string MaskedBody(const std::string& body) {
    if (body.empty()) return body;
    Json::Value v;
    std::string error;
    if (!ParseStrictJson(body, v, error))
        return "(" + std::to_string(body.size()) + " bytes, not JSON)";
    Mask(v);
    std::string text = CompactJson(v);
    if (text.size() > kMaxLoggedBody) {
        text.resize(kMaxLoggedBody);
        text += "... (cut at " + std::to_string(kMaxLoggedBody) + " bytes)";
    }
    return text;
}

std::string MaskedTarget(const std::string& target) {
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return target;
    std::string out = target.substr(0, q + 1);
    for (std::size_t pos = q + 1; pos <= target.size();) {
        std::size_t amp = target.find('&', pos);
        if (amp == std::string::npos) amp = target.size();
        const std::string pair = target.substr(pos, amp - pos);
        const std::size_t eq = pair.find('=');
        const std::string name = pair.substr(0, eq);
        out += eq != std::string::npos && (name == "jk" || name == "code") ? name + "=***" : pair;
        if (amp < target.size()) out += '&';
        pos = amp + 1;
    }
    return out;
}

std::string MaskedHeader(const std::string& name, const std::string& value) {
    for (const char* secret : {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"})
        if (strcasecmp(name.c_str(), secret) == 0) return "***";
    return value;
}

std::string LoggedUser(const std::string& body, const std::string& queryUser) {
    Json::Value v;
    std::string error;
    if (!body.empty() && body[0] == '{' && ParseStrictJson(body, v, error) && v.isObject())
        for (const char* name : {"userName", "userID"}) {
            const Json::Value& m = v[name];
            if (m.isString() && !m.asString().empty() && m.asString() != "0") return m.asString();
            if (m.isUInt64() && m.asUInt64() != 0) return std::to_string(m.asUInt64());
        }
    return queryUser;
}

std::uint64_t RequestLog::Add(Entry entry) {
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entry.id = id = m_nextId++;
        entry.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        m_entries.push_back(std::move(entry));
        while (m_entries.size() > m_capacity) m_entries.pop_front();
    }
    m_cv.notify_all();
    return id;
}

Json::Value RequestLog::Since(std::uint64_t after, std::size_t limit, std::uint32_t waitMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The test uses the last id given out, not the deque, so after Clear an old `after` returns at
    // once with no entries.
    m_cv.wait_for(lock, std::chrono::milliseconds(waitMs),
                  [&] { return m_closed || m_nextId - 1 > after; });
    Json::Value list(Json::arrayValue);
    // Steps back from the newest entry, then lists oldest first. With ids 1 to 5, `after` 1 and
    // `limit` 2, it yields 4 and 5, and "last" is 5.
    std::size_t first = m_entries.size();
    while (first > 0 && m_entries[first - 1].id > after && m_entries.size() - first < limit)
        --first;
    for (std::size_t i = first; i < m_entries.size(); ++i) list.append(ToJson(m_entries[i]));
    Json::Value answer(Json::objectValue);
    answer["entries"] = list;
    answer["last"] = Json::UInt64(m_nextId - 1);
    return answer;
}

Json::Value RequestLog::Get(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& e : m_entries)
        if (e.id == id) return ToJson(e, true);
    return Json::Value();
}

void RequestLog::Close() {
    {
        // Set under the mutex so that a waiter cannot miss it between its test and its sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_cv.notify_all();
}

void RequestLog::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The id counter is kept, so an `after` that a reader already holds still works for later
    // entries.
    m_entries.clear();
}

}  // namespace ky::sandbox
