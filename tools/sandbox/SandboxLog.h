// The sandbox's request log: every request a service host received, with its time, host,
// path, outcome and body (secrets masked), newest last, bounded. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

namespace ky::sandbox {

// `body` with the value of every secret member ("passWord", "loginKey", "sessionID", ...)
// replaced by "***"; a body that is not JSON becomes "(N bytes, not JSON)". At most
// kMaxLoggedBody bytes of the result are kept.
constexpr std::size_t kMaxLoggedBody = 16384;
std::string MaskedBody(const std::string& body);
// A request target as the log shows it: the values of the token parameters the pages read
// ("jk" the jump key, "code" the web verification code) as "***".
std::string MaskedTarget(const std::string& target);
// A header's value as the log shows it: cookies and credentials as "***".
std::string MaskedHeader(const std::string& name, const std::string& value);
// The user a request names: its "userName" or "userID" member, else `queryUser`.
std::string LoggedUser(const std::string& body, const std::string& queryUser);

class RequestLog {
public:
    explicit RequestLog(std::size_t capacity = 1000) : m_capacity(capacity) {}

    struct Entry {
        std::uint64_t id = 0;
        std::int64_t timeMs = 0;  // wall clock, milliseconds since 1970
        std::string host, method, path, body;
        int status = 0;       // HTTP status answered (0: the connection was dropped)
        std::string code;     // errorCode of a JSON answer, else empty
        std::string fault;    // the injected fault that answered, else empty
        std::string user;     // LoggedUser()
        // The whole exchange, masked: GET /control/log/ID.
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers, answerHeaders;
        std::string answer, answerType;
    };

    // Adds a finished entry (its id and time are set here); wakes Since() waiters.
    std::uint64_t Add(Entry entry);
    // Entries with an id above `after`, at most `limit` of the newest; waits up to `waitMs` for
    // one to arrive when there is none yet.
    Json::Value Since(std::uint64_t after, std::size_t limit, std::uint32_t waitMs) const;
    // The whole entry `id` (request and answer); null when it is gone or never was.
    Json::Value Get(std::uint64_t id) const;
    void Clear();
    // Ends every wait of Since() now and from now on (the sandbox is stopping).
    void Close();

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::deque<Entry> m_entries;
    std::uint64_t m_nextId = 1;
    bool m_closed = false;
};

}  // namespace ky::sandbox
