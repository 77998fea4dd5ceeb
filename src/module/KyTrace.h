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

#include <cstdarg>
#include <cstdint>

namespace ky::trace {

constexpr int kLevel = 4;  // the level of every line of the component

// True when a carrier is enabled at `level` or above. Cheap; thread-safe.
bool IsEnabled(int level);

// The trace call. A null `file`, `method` or `format` writes nothing. `file` is the caller's
// source file name ("KyUser.cpp" is written as ".\KyUser"); `method` is either "Class::Method"
// or a compiler's pretty function name, reduced to "Class::Method".
void Trace(const char* file, const char* method, int level, unsigned line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void TraceV(const char* file, const char* method, int level, unsigned line, const char* format,
            va_list args);

}  // namespace ky::trace

// KY_TRACE("received %d bytes", n): one line from the calling method at level 4.
#define KY_TRACE(...)                                                                 \
    do {                                                                              \
        if (::ky::trace::IsEnabled(::ky::trace::kLevel))                              \
            ::ky::trace::Trace(__FILE_NAME__, __PRETTY_FUNCTION__, ::ky::trace::kLevel, \
                               __LINE__, __VA_ARGS__);                                \
    } while (0)

// For the rare line whose method name is not the enclosing function (a thread procedure, a
// static helper that stands for a method): KY_TRACE_AS("CHostIPManager::CheckThread", ...).
#define KY_TRACE_AS(method, ...)                                                                \
    do {                                                                                        \
        if (::ky::trace::IsEnabled(::ky::trace::kLevel))                                        \
            ::ky::trace::Trace(__FILE_NAME__, method, ::ky::trace::kLevel, __LINE__, __VA_ARGS__); \
    } while (0)
