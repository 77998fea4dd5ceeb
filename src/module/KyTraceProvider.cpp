#include "module/KyTraceProvider.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "data/KyStringConv.h"
#include "kyaccount/ky_host.h"
#include "module/KyTrace.h"
#include "platform/errors.h"

namespace ky::trace {

namespace detail {
constinit std::atomic<int> g_enabledLevel{0};
}  // namespace detail

namespace {

constexpr std::size_t kShortLimit = 1024;  // characters of a short event's line
constexpr std::size_t kLongLimit = 30720;  // 2 x 30720 bytes keeps an event below 64 KB
constexpr std::size_t kNameExtra = 21;     // brackets, separators and the line number
constexpr std::size_t kEventHeader = 82;
constexpr std::size_t kNameRoom = 256;
// A UTF-16 unit takes at most 3 bytes of UTF-8, so these hold any short line.
constexpr std::size_t kShortMessageBytes = 3 * kShortLimit;
constexpr std::size_t kShortLineBytes = 4 * kShortLimit;
// "YYYY-MM-DD HH:MM:SS.mmm " in front of every line the sink receives.
constexpr std::size_t kStampBytes = 24;
constexpr int kDefaultLevel = 3;  // an enable request without a level

struct Provider {
    std::mutex lock;
    int enableLevel = 0;
    bool enabled = false;
    int fd = STDERR_FILENO;
    bool ownsFd = false;
    bool fdIsPipe = false;
    std::function<void(const std::string&)> capture;
    std::function<void(const TraceEventInfo&, const std::string&)> observer;
};

// Never destroyed, and not on the heap: threads and static destructors of other objects may
// still call in at exit, and an unloaded library must not leave an unreachable block behind.
Provider& GetProvider() {
    alignas(Provider) static unsigned char storage[sizeof(Provider)];
    static Provider* provider = new (storage) Provider;
    return *provider;
}

std::atomic<std::uint64_t> g_formatCount{0};

bool IsPipe(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// REQUIRES: the provider's lock.
void ReplaceSink(Provider& p, int fd, bool owns) {
    if (p.ownsFd && p.fd != fd) close(p.fd);
    p.fd = fd;
    p.ownsFd = owns;
    p.fdIsPipe = IsPipe(fd);
}

// REQUIRES: the provider's lock.
void Disable(Provider& p) {
    p.enabled = false;
    detail::g_enabledLevel.store(0, std::memory_order_relaxed);
}

int OpenSink(const char* path, int& winError) {
    int fd;
    do {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    // With O_CREAT a missing name can only be a missing folder.
    if (fd < 0)
        winError =
            errno == ENOENT ? platform::kErrPathNotFound : platform::WinErrorFromErrno(errno);
    return fd;
}

// One write of the whole line; 0 or the Windows error number. A reader that went away must not
// kill the host with SIGPIPE, so a pipe sink is written with the signal blocked and any SIGPIPE
// this write raised is consumed.
int WriteAll(int fd, bool isPipe, const char* data, std::size_t size) {
    sigset_t pipeSet, oldSet;
    bool pipeWasPending = false;
    if (isPipe) {
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
        sigset_t pending;
        pipeWasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    int result = 0;
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = errno;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    if (isPipe) {
        if (result == EPIPE && !pipeWasPending) {
            const timespec zero{};
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    }
    return result == 0 ? 0 : platform::WinErrorFromErrno(result);
}

void FormatStamp(char* out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000) % 1000);
    std::memcpy(out, stamp, kStampBytes);
}

// The locked half of the is-enabled test.
bool LockedIsEnabled(int level) {
    Provider& p = GetProvider();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.enabled && level <= p.enableLevel;
}

// Hands one event to the sink. `buffer` holds kStampBytes of room, the line of `lineLen` bytes
// and one byte more for the line feed.
void WriteEvent(const TraceEventInfo& info, char* buffer, std::size_t lineLen) {
    Provider& p = GetProvider();
    std::lock_guard<std::mutex> guard(p.lock);
    // A disable request may have come in while the line was formatted.
    if (!p.enabled || info.level > p.enableLevel) return;
    const char* line = buffer + kStampBytes;
    if (p.observer || p.capture) {
        const std::string text(line, lineLen);
        try {
            if (p.observer) p.observer(info, text);
            if (p.capture) p.capture(text);
        } catch (...) {
        }
    }
    FormatStamp(buffer);
    buffer[kStampBytes + lineLen] = '\n';
    const int err = WriteAll(p.fd, p.fdIsPipe, buffer, kStampBytes + lineLen + 1);
    if (err != 0) {
        std::printf("TraceEvent() event failed, %d\n", err);
        std::fflush(stdout);
        // The sink is gone: stay quiet until a controller enables the provider again.
        if (err == platform::kErrInvalidHandle) Disable(p);
    }
}

std::size_t Units(const char* text, std::size_t len) {
    return Utf16LengthOfUtf8(std::string_view(text, len));
}

void WriteShort(int level, char* buffer, int lineLen) {
    if (lineLen < 0) return;
    const auto len = static_cast<std::size_t>(lineLen);
    TraceEventInfo info;
    info.classType = kShortEvent;
    info.level = level;
    info.size = kEventHeader + 2 * Units(buffer + kStampBytes, len);
    WriteEvent(info, buffer, len);
}

void WriteOverflow(const char* file, const char* method, int level, unsigned line) {
    char buffer[kStampBytes + kShortLimit + 1];
    const int len = std::snprintf(buffer + kStampBytes, kShortLimit,
                                  "[%s - %s - %u] etw logger buffer is bigger than 60k so it is "
                                  "over flow",
                                  file, method, line);
    WriteShort(level, buffer, len < 0 ? -1 : std::min(len, static_cast<int>(kShortLimit) - 1));
}

void WriteLong(const char* file, std::size_t fileLen, const char* method, std::size_t methodLen,
               int level, unsigned line, const char* message, std::size_t messageLen) {
    const std::size_t room = fileLen + methodLen + messageLen + 32;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kStampBytes + room + 1]);
    if (!buffer) return;
    const int len = std::snprintf(buffer.get() + kStampBytes, room, "[%s - %s - %u] %s", file,
                                  method, line, message);
    if (len < 0 || static_cast<std::size_t>(len) >= room) return;
    const auto lineLen = static_cast<std::size_t>(len);
    TraceEventInfo info;
    info.classType = kLongEvent;
    info.level = level;
    info.textBytes = 2 * (Units(buffer.get() + kStampBytes, lineLen) + 1);
    info.size = kEventHeader + info.textBytes;
    WriteEvent(info, buffer.get(), lineLen);
}

void TraceImpl(const char* rawFile, const char* rawMethod, int level, unsigned line,
               const char* format, va_list args) {
    if (rawFile == nullptr || rawMethod == nullptr || format == nullptr) return;
    if (!IsEnabled(level) || !LockedIsEnabled(level)) return;
    g_formatCount.fetch_add(1, std::memory_order_relaxed);

    char file[kNameRoom];
    char method[kNameRoom];
    const std::size_t fileLen = FormatSourceFile(rawFile, file, sizeof file);
    const std::size_t methodLen = FormatMethodName(rawMethod, method, sizeof method);
    const std::size_t nameChars = Units(file, fileLen) + Units(method, methodLen) + kNameExtra;

    char message[kShortMessageBytes];
    va_list again;
    va_copy(again, args);
    const int need = std::vsnprintf(message, sizeof message, format, args);
    if (need < 0) {
        va_end(again);
        return;
    }
    const auto bytes = static_cast<std::size_t>(need);
    if (bytes < sizeof message) {
        va_end(again);
        const std::size_t total = Units(message, bytes) + 1 + nameChars;
        if (total < kShortLimit) {
            char buffer[kStampBytes + kShortLineBytes + 1];
            const int len = std::snprintf(buffer + kStampBytes, kShortLineBytes,
                                          "[%s - %s - %u] %s", file, method, line, message);
            // The size rule keeps the line well inside the buffer; clamp all the same.
            WriteShort(level, buffer, std::min(len, static_cast<int>(kShortLineBytes) - 1));
        } else {
            WriteLong(file, fileLen, method, methodLen, level, line, message, bytes);
        }
        return;
    }
    // Each UTF-16 unit takes at most three bytes, which bounds the count before formatting.
    if ((bytes + 2) / 3 + 1 + nameChars >= kLongLimit) {
        va_end(again);
        WriteOverflow(file, method, level, line);
        return;
    }
    std::unique_ptr<char[]> longMessage(new (std::nothrow) char[bytes + 1]);
    if (!longMessage) {
        va_end(again);
        return;
    }
    const int written = std::vsnprintf(longMessage.get(), bytes + 1, format, again);
    va_end(again);
    if (written != need) return;
    if (Units(longMessage.get(), bytes) + 1 + nameChars >= kLongLimit) {
        WriteOverflow(file, method, level, line);
        return;
    }
    WriteLong(file, fileLen, method, methodLen, level, line, longMessage.get(), bytes);
}

bool IsIdentChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Namespaces of the component, which trace lines leave out.
bool IsDroppedNamespace(std::string_view part) {
    return part.empty() || part == "ky" || part == "win32" || part == "net" || part == "platform" ||
           part == "trace" || part == "detail" || part == "{anonymous}" ||
           part == "(anonymous namespace)";
}

bool StartsWith(std::string_view s, std::size_t at, std::string_view prefix) {
    return s.substr(at, prefix.size()) == prefix;
}

// Where "operator" begins as a name at `at`, not as part of a longer identifier.
bool IsOperatorAt(std::string_view s, std::size_t at) {
    if (!StartsWith(s, at, "operator")) return false;
    if (at > 0 && IsIdentChar(s[at - 1])) return false;
    const std::size_t after = at + 8;
    return after >= s.size() || !IsIdentChar(s[after]);
}

std::size_t CopyOut(std::string_view text, char* out, std::size_t room) {
    if (room == 0) return 0;
    const std::size_t n = std::min(text.size(), room - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

// Depth in template arguments and parentheses while scanning a signature.
struct Nesting {
    int angle = 0;
    int paren = 0;
    void Step(char c) {
        if (c == '<')
            ++angle;
        else if (c == '>' && angle > 0)
            --angle;
        else if (c == '(')
            ++paren;
        else if (c == ')' && paren > 0)
            --paren;
    }
    bool Outside() const { return angle == 0 && paren == 0; }
};

}  // namespace

std::size_t FormatSourceFile(const char* file, char* out, std::size_t room) {
    if (room == 0) return 0;
    std::string_view name = file ? file : "";
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    std::size_t n = CopyOut(".\\", out, room);
    n += CopyOut(name, out + n, room - n);
    return n;
}

std::size_t FormatMethodName(const char* pretty, char* out, std::size_t room) {
    const std::string_view s = pretty ? pretty : "";

    // The end of the qualified name: the opening of the first parameter list.
    std::size_t end = s.size();
    std::size_t operatorAt = std::string_view::npos;
    int angle = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (angle == 0 && IsOperatorAt(s, i)) {
            operatorAt = i;
            std::size_t j = i + 8;
            while (j < s.size() && s[j] == ' ') ++j;
            if (StartsWith(s, j, "()")) j += 2;
            const std::size_t paren = s.find('(', j);
            end = paren == std::string_view::npos ? s.size() : paren;
            break;
        }
        const char c = s[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>') {
            if (angle > 0) --angle;
        } else if (c == '(' && angle == 0) {
            if (StartsWith(s, i + 1, "anonymous") || StartsWith(s, i + 1, "lambda")) {
                const std::size_t close = s.find(')', i);
                if (close == std::string_view::npos) break;
                i = close;
                continue;
            }
            end = i;
            break;
        } else if (c == '[' && angle == 0 && StartsWith(s, i, "[with ")) {
            end = i;
            break;
        }
    }

    // The start: after the return type and qualifiers, i.e. the last space outside template
    // arguments and outside an operator's own name.
    const std::size_t scanEnd = std::min(end, operatorAt);
    std::size_t start = 0;
    Nesting depth;
    for (std::size_t i = 0; i < scanEnd; ++i) {
        const char c = s[i];
        depth.Step(c);
        if (c == ' ' && depth.Outside()) start = i + 1;
    }
    while (start < end && (s[start] == '*' || s[start] == '&')) ++start;
    while (end > start && s[end - 1] == ' ') --end;

    // Split into scope parts; keep the innermost two that are not the component's namespaces.
    std::string_view parts[2];
    int count = 0;
    depth = Nesting();
    std::size_t partStart = start;
    for (std::size_t i = start; i <= end; ++i) {
        const bool atEnd = i == end;
        if (!atEnd) {
            if (operatorAt != std::string_view::npos && i >= operatorAt) {
                i = end - 1;  // the operator's name is the last part, taken whole
                continue;
            }
            const char c = s[i];
            depth.Step(c);
            if (!(c == ':' && depth.Outside() && StartsWith(s, i, "::"))) continue;
        }
        std::string_view part = s.substr(partStart, i - partStart);
        const bool isOperator = operatorAt != std::string_view::npos && partStart >= operatorAt;
        if (!isOperator) {
            const std::size_t lt = part.find('<');
            if (lt != std::string_view::npos && lt > 0) part = part.substr(0, lt);
        }
        if (!IsDroppedNamespace(part)) {
            parts[0] = parts[1];
            parts[1] = part;
            if (count < 2) ++count;
        }
        if (atEnd) break;
        partStart = i + 2;
        ++i;
    }

    std::size_t n = 0;
    if (room > 0) out[0] = '\0';
    if (count == 2) {
        n = CopyOut(parts[0], out, room);
        n += CopyOut("::", out + n, room - n);
    }
    if (count >= 1) n += CopyOut(parts[1], out + n, room - n);
    return n;
}

void Trace(const char* file, const char* method, int level, unsigned line, const char* format,
           ...) noexcept {
    va_list args;
    va_start(args, format);
    TraceV(file, method, level, line, format, args);
    va_end(args);
}

void TraceV(const char* file, const char* method, int level, unsigned line, const char* format,
            va_list args) noexcept {
    try {
        TraceImpl(file, method, level, line, format, args);
    } catch (...) {
    }
}

int TraceControl(int requestCode, const TraceSession* session) {
    if (session == nullptr) return 0;
    Provider& p = GetProvider();
    std::lock_guard<std::mutex> guard(p.lock);
    switch (requestCode) {
        case kControlEnable: {
            if (session->file != nullptr && session->file[0] != '\0') {
                int err = 0;
                const int fd = OpenSink(session->file, err);
                if (fd < 0) {
                    std::printf("GetTraceLoggerHandle failed with, %d.\n", err);
                    std::fflush(stdout);
                    Disable(p);
                    return 0;
                }
                ReplaceSink(p, fd, true);
            } else {
                p.fdIsPipe = IsPipe(p.fd);
            }
            int level = session->level;
            if (level < 0 || level > 255) {
                std::printf("GetTraceEnableLevel failed with, %d.\n",
                            platform::kErrInvalidParameter);
                std::fflush(stdout);
                Disable(p);
                return 0;
            }
            if (level == 0) level = kDefaultLevel;
            p.enableLevel = level;
            p.enabled = true;
            detail::g_enabledLevel.store(level, std::memory_order_relaxed);
            std::printf("Tracing enabled for Level %u\n", static_cast<unsigned>(level));
            std::fflush(stdout);
            return 0;
        }
        case kControlDisable:
            Disable(p);
            return 0;
        default:
            return platform::kErrInvalidParameter;
    }
}

bool ParseTraceSetting(std::string_view text, int& level, std::string& file) {
    const std::size_t colon = text.find(':');
    const std::string_view levelText = text.substr(0, colon);
    file = colon == std::string_view::npos ? "" : std::string(text.substr(colon + 1));
    level = 0;
    for (const char c : levelText) {
        if (c < '0' || c > '9') {
            level = -1;
            break;
        }
        level = std::min(level * 10 + (c - '0'), 1000);
    }
    return !(level == 0 && !levelText.empty());  // "0": stays disabled
}

void ApplyTraceSetting(const char* value) {
    if (value == nullptr) return;
    int level = 0;
    std::string file;
    if (!ParseTraceSetting(value, level, file)) return;
    TraceSession session;
    session.level = level;
    session.file = file.c_str();
    TraceControl(kControlEnable, &session);
}

int EnabledLevel() {
    Provider& p = GetProvider();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.enabled ? p.enableLevel : 0;
}

void SetTraceLevel(int level) {
    TraceSession session;
    session.level = level;
    TraceControl(level > 0 ? kControlEnable : kControlDisable, &session);
}

bool SetTraceFile(const std::string& path) {
    Provider& p = GetProvider();
    if (path.empty()) {
        std::lock_guard<std::mutex> guard(p.lock);
        ReplaceSink(p, STDERR_FILENO, false);
        return true;
    }
    int err = 0;
    const int fd = OpenSink(path.c_str(), err);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> guard(p.lock);
    ReplaceSink(p, fd, true);
    return true;
}

void SetTraceCaptureForTesting(std::function<void(const std::string& line)> hook) {
    Provider& p = GetProvider();
    std::lock_guard<std::mutex> guard(p.lock);
    p.capture = std::move(hook);
}

void SetTraceEventObserverForTesting(
    std::function<void(const TraceEventInfo& info, const std::string& line)> observer) {
    Provider& p = GetProvider();
    std::lock_guard<std::mutex> guard(p.lock);
    p.observer = std::move(observer);
}

std::uint64_t TraceFormatCountForTesting() { return g_formatCount.load(std::memory_order_relaxed); }

namespace {

// The switch a host gives before the library loads. Ignored for set-uid hosts, whose
// environment must not choose a file the host then appends to.
// At unload the provider falls silent and gives its file back; later calls find it disabled.
struct LoadTimeSetting {
    LoadTimeSetting() { ApplyTraceSetting(secure_getenv("KYACCOUNT_TRACE")); }
    ~LoadTimeSetting() {
        Provider& p = GetProvider();
        std::lock_guard<std::mutex> guard(p.lock);
        Disable(p);
        ReplaceSink(p, STDERR_FILENO, false);
    }
} g_loadTimeSetting;

}  // namespace

}  // namespace ky::trace

KYACCOUNT_EXPORT void KyAccount_SetTraceLevel(int level) {
    try {
        ky::trace::SetTraceLevel(level);
    } catch (...) {
    }
}

KYACCOUNT_EXPORT int KyAccount_SetTraceFile(const char* path) {
    try {
        return ky::trace::SetTraceFile(path ? path : "") ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
