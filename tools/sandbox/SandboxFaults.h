// Injected faults of the sandbox: each matches a host, a path or both (or every service
// request) and answers in place of the service, once, N times or until cleared. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/LoopbackServer.h"

namespace ky::sandbox {

enum class Host : int;

struct Fault {
    enum class Kind { kLatency, kStatus, kReset, kStall, kMalformed, kOversized, kError };
    int id = 0;
    std::optional<Host> host;  // absent: every host
    std::string path;          // empty: every path
    Kind kind = Kind::kStatus;
    std::uint32_t ms = 0;      // latency, stall
    int status = 0;            // status
    std::uint32_t bytes = 0;   // oversized
    int code = 0;              // error
    int remaining = -1;        // uses left; -1 until cleared
    int hits = 0;

    Json::Value ToJson() const;
    // Latency and stall hold the service's own answer back by `ms` (a stall outlasts the
    // client's time-out; clearing the fault sends the answer at once); the other kinds answer
    // in place of the service with ToAnswer().
    bool Delays() const { return kind == Kind::kLatency || kind == Kind::kStall; }
    ky::testkit::Answer ToAnswer() const;
    std::string Describe() const;  // "status 503", "reset", ...
};

class FaultTable {
public:
    // Adds the fault `request` describes ({"server", "path", "kind", "ms", "status", "bytes",
    // "code", "count"}); false with `error` naming the member when it is unusable.
    bool Add(const Json::Value& request, Fault& added, std::string& error);
    bool Remove(int id);
    void Clear();
    Json::Value List() const;
    // The first fault matching the request, with one use consumed (a used-up fault is dropped).
    std::optional<Fault> Take(Host host, const std::string& path);

private:
    mutable std::mutex m_mutex;
    std::vector<Fault> m_faults;
    int m_nextId = 1;
};

}  // namespace ky::sandbox
