// The component's trace call. Every line is written at level 4 as
// "[<file> - <Class::Method> - <line>] <message>".
//
// Format strings are narrow, UTF-8, with the printf family's conventions: "%s" takes a UTF-8
// `const char*`; wide text (BSTR, std::u16string) is converted to UTF-8 by the caller first.
// Secrets (passwords, login keys, session IDs, signing keys, tokens, jump keys, verification keys,
// decrypted file or channel contents) are never passed to it.
//
// Thread-safe; may be called from any thread. Never fails towards its caller, never throws.
// While tracing is disabled the call costs one atomic load and formats nothing.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

namespace ky::trace {

constexpr int kLevel = 4;  // the level of every line of the component

namespace detail {
// The enable level while tracing is enabled, 0 while it is disabled. Written only by the
// provider, under its lock; read without it, so a disabled call costs this one load.
extern std::atomic<int> g_enabledLevel;
}  // namespace detail

// True when a carrier is enabled at `level` or above. Cheap; thread-safe. A stale answer only
// sends the line on to the provider's own locked test.
inline bool IsEnabled(int level) {
    const int enabled = detail::g_enabledLevel.load(std::memory_order_relaxed);
    return enabled != 0 && level <= enabled;
}

// The trace call. A null `file`, `method` or `format` writes nothing. `file` is the caller's
// source file name ("KyUser.cpp" is written as ".\KyUser"); `method` is either "Class::Method"
// or a compiler's pretty function name, reduced to "Class::Method".
void Trace(const char* file, const char* method, int level, unsigned line, const char* format,
           ...) noexcept __attribute__((format(printf, 5, 6)));
void TraceV(const char* file, const char* method, int level, unsigned line, const char* format,
            va_list args) noexcept;

// The run-time switch: lines of level <= `level` are written; 0 disables. Thread-safe.
void SetTraceLevel(int level);
// Lines go to standard error (empty path) or are appended to a file. False when it cannot open.
bool SetTraceFile(const std::string& path);

// Test hook: every line that is written is also handed to `hook` (empty function removes it).
// The hook runs on the tracing thread, under the provider's lock: it must not trace.
void SetTraceCaptureForTesting(std::function<void(const std::string& line)> hook);

}  // namespace ky::trace

// KY_TRACE("received %d bytes", n): one line from the calling method at level 4.
#define KY_TRACE(...)                                                                             \
    do {                                                                                          \
        if (::ky::trace::IsEnabled(::ky::trace::kLevel))                                          \
            ::ky::trace::Trace(__FILE_NAME__, __PRETTY_FUNCTION__, ::ky::trace::kLevel, __LINE__, \
                               __VA_ARGS__);                                                      \
    } while (0)

// For the rare line whose method name is not the enclosing function (a thread procedure, a
// static helper that stands for a method): KY_TRACE_AS("CHostIPManager::CheckThread", ...).
#define KY_TRACE_AS(method, ...)                                                                   \
    do {                                                                                           \
        if (::ky::trace::IsEnabled(::ky::trace::kLevel))                                           \
            ::ky::trace::Trace(__FILE_NAME__, method, ::ky::trace::kLevel, __LINE__, __VA_ARGS__); \
    } while (0)
