// The process-wide trace provider behind KyTrace.h, and its Linux carrier.
//
// A controller enables the provider at a level and disables it again, as a trace session does;
// the carrier's controllers are the environment variable KYACCOUNT_TRACE=<level>[:<file>] (read
// when the library loads), SetTraceLevel and the exported KyAccount_SetTraceLevel. Each line the
// provider accepts becomes one event: a short event (class type 20) when the line's total size is
// below 1024 characters, a long event (class type 21) below 30720, and above that the fixed
// overflow line as a short event. "Characters" are UTF-16 units of the text.
//
// The carrier writes each event to its sink (standard error, or a file opened for appending) as
// one line: the local time of the write ("YYYY-MM-DD HH:MM:SS.mmm"), a space, the trace line and
// a line feed, in a single write. The binary event layout of Windows trace sessions (header,
// GUIDs, SYSTEMTIME payload) has no reader here and is not built; TraceEventInfo keeps the parts
// of it that decide behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ky::trace {

// Request codes of the controller callback.
constexpr int kControlEnable = 4;
constexpr int kControlDisable = 5;

// Class types of the two event layouts.
constexpr int kShortEvent = 20;
constexpr int kLongEvent = 21;

// What a controller hands over with an enable request.
struct TraceSession {
    int level = 0;               // 0: no level given, the provider uses 3; 1..255 otherwise
    const char* file = nullptr;  // null or empty: keep the current sink
};

// The controller callback. Enable: opens `file` when named (on failure prints
// "GetTraceLoggerHandle failed with, %d.\n" and stays disabled), checks the level (out of range:
// "GetTraceEnableLevel failed with, 87.\n", stays disabled), enables and prints
// "Tracing enabled for Level %u\n" to standard output. Disable: drops every later line.
// Returns 0, or 87 for an unknown code. A null `session` does nothing and returns 0.
int TraceControl(int requestCode, const TraceSession* session);

// Applies a KYACCOUNT_TRACE value ("<level>[:<file>]"; an empty level means none given, "0"
// leaves tracing disabled). Run once at load with the environment's value; null does nothing.
void ApplyTraceSetting(const char* value);
// The parts of such a value: the level (-1 when it is not a decimal number, at most 1000) and
// the file ("" for standard error). False when the value asks for nothing ("0").
bool ParseTraceSetting(std::string_view value, int& level, std::string& file);

// The enable level while enabled, else 0. Taken under the provider's lock.
int EnabledLevel();

// The parts of an event that decide its handling.
struct TraceEventInfo {
    int classType = 0;          // kShortEvent or kLongEvent
    int level = 0;              // the line's level
    std::size_t size = 0;       // event size in bytes (82 + 2 x characters, or 82 + text bytes)
    std::size_t textBytes = 0;  // long events: UTF-16 byte length of the line with its terminator
};

// Test hook: sees each event handed to the sink, with its line, under the provider's lock (it
// must not trace). An empty function removes it.
void SetTraceEventObserverForTesting(
    std::function<void(const TraceEventInfo& info, const std::string& line)> observer);

// How many messages the provider has formatted since the process started.
std::uint64_t TraceFormatCountForTesting();

// The file as trace lines name it: ".\" + base name without its extension ("src/KyUser.cpp" ->
// ".\KyUser"). Writes at most `room` - 1 characters and a terminator; returns the length written.
std::size_t FormatSourceFile(const char* file, char* out, std::size_t room);

// "Class::Method" from a compiler's pretty function name: drops the return type, arguments,
// qualifiers, template arguments and the component's namespaces; keeps the innermost class and
// the method (a function outside any class keeps its own name). A lambda names its enclosing
// method. Writes at most `room` - 1 characters and a terminator; returns the length written.
std::size_t FormatMethodName(const char* pretty, char* out, std::size_t room);

}  // namespace ky::trace
