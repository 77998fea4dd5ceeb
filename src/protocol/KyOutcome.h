// Shared by every requester: the process-wide command id counter and the outcome codes.
#pragma once

#include <cstdint>

namespace ky {

// Next id of the process-wide counter: the first call returns 1; ids are never reused.
// Thread-safe.
std::uint32_t NextCommandId();

// Outcome codes of a request (besides the service's errorCode and an HTTP status).
constexpr int kOutcomeTransportBase = 1100;  // 1100 + transport (libcurl) code
constexpr int kOutcomeBadAnswer = 1200;      // not JSON, or larger than the receive buffer
constexpr int kOutcomeOffline = 1201;        // the machine is offline
constexpr int kOutcomeClockWrong = 1202;     // certificate rejected while the local clock is wrong
constexpr int kOutcomeNoCABundle = 1203;     // CA bundle missing

}  // namespace ky
