/*
 * Exercises the trace module from name formatting up to its sinks, and leans on compiler-generated
 * function names from small probe types for the formatting half. The rest runs through one fixture
 * that resets the module's global level, hooks and sink around each test. A trace call passes the
 * level test, is formatted, is shown to a capture or observer hook that the test installed, and is
 * written to a file or standard error. Because that state belongs to the process, a test installs
 * its hook and sink first, enables a level next and traces last. Failures of a sink are read back
 * from the message printed on standard output.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module/KyTrace.h"
#include "module/KyTraceProvider.h"
#include "platform/errors.h"

namespace ky {
// Real compiler output for the reduction table.
class CProbe {
public:
    // A constructor returns nothing, so it leaves its own name in a field for the table to read.
    CProbe() : ctor(__PRETTY_FUNCTION__) {}
    virtual ~CProbe() = default;
    virtual const char* Virtual(int, const char*) { return __PRETTY_FUNCTION__; }
    static const char* Static() { return __PRETTY_FUNCTION__; }
    // The return type puts colons and angle brackets ahead of the method name, so the reduction
    // can't simply cut at the first of either.
    std::vector<std::string> Returning() const { return {__PRETTY_FUNCTION__}; }
    // Calling this with 1.5 deduces T as double, which makes the compiler add the template
    // argument to the text; the expected name has no trace of it.
    template <typename T>
    const char* Templated(T) {
        return __PRETTY_FUNCTION__;
    }
    // The text comes from inside the lambda, yet the reduction must give the enclosing method,
    // CProbe::Lambda.
    const char* Lambda() {
        return [] { return __PRETTY_FUNCTION__; }();
    }
    // The result type is fixed to bool, so the name leaves through a field; the field is mutable
    // because this operator is const.
    bool operator==(const CProbe&) const { return (last = __PRETTY_FUNCTION__), true; }
    int Traced(int n) {
        // This must stay directly above the trace statement: the value returned is the line after
        // this one, and LineNamesFileMethodAndLine compares it with the number in the output. A
        // line inserted between the two breaks that test.
        const int line = __LINE__ + 1;
        KY_TRACE("hello %d", n);
        return line;
    }
    const char* ctor;
    // Null until operator== has run. A std::string must not be built from it before then.
    mutable const char* last = nullptr;

    // A nested class shows that just the innermost class survives: CInner::Get, without CProbe.
    struct CInner {
        const char* Get() { return __PRETTY_FUNCTION__; }
    };
};
// Instantiated with std::vector<int>, so that template arguments sit in the middle of the
// qualified name and have to be dropped to give CBox::Get.
template <typename T>
struct CBox {
    const char* Get() { return __PRETTY_FUNCTION__; }
};
namespace win32::net {
// Two further namespaces in front of the class, both of which the reduction has to remove.
struct asyn_probe {
    const char* on_event() { return __PRETTY_FUNCTION__; }
};
}  // namespace win32::net
namespace {
const char* FreeHelper() { return __PRETTY_FUNCTION__; }
}  // namespace
}  // namespace ky

namespace {

using ky::trace::TraceEventInfo;

// One observed event: its layout data together with the text of the line it carries.
struct Event {
    TraceEventInfo info;
    std::string line;
};

// Owns the event list that the observer fills. Since the module's state outlives a test, both
// SetUp and TearDown put it back.
class TraceTest : public ::testing::Test {
protected:
    // Lines go nowhere unless a test chooses a sink.
    void SetUp() override { Reset("/dev/null"); }
    // Runs after the test body, whose locals the capture hooks refer to; no trace may be made
    // between the end of the body and this reset.
    void TearDown() override { Reset(""); }

    static void Reset(const std::string& sink) {
        // Tracing goes off before the hooks and the sink are exchanged, so the steps after it
        // happen at level 0.
        ky::trace::SetTraceLevel(0);
        ky::trace::SetTraceCaptureForTesting({});
        ky::trace::SetTraceEventObserverForTesting({});
        ky::trace::SetTraceFile(sink);
    }

    // Records every event; returns the recorded list (guarded, read after the traces).
    std::vector<Event>& Observe() {
        // The callback holds a pointer to the fixture, so it has to be removed before the fixture
        // dies; TearDown does that.
        ky::trace::SetTraceEventObserverForTesting(
            [this](const TraceEventInfo& info, const std::string& line) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_events.push_back({info, line});
            });
        return m_events;
    }

    // Enables quietly (the enable message goes to standard output).
    static void Enable(int level) {
        // GoogleTest allows one capture of standard output at a time, so call this before a test
        // starts its own capture or after it has ended.
        testing::internal::CaptureStdout();
        ky::trace::SetTraceLevel(level);
        testing::internal::GetCapturedStdout();
    }

    std::mutex m_lock;
    std::vector<Event> m_events;
};

std::string Repeat(const std::string& unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// A path that can't be opened gives an empty string, not a failure.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The process id keeps test processes that run at the same time out of each other's files.
std::string TempPath(const char* name) {
    return testing::TempDir() + "ky_trace_" + std::to_string(getpid()) + "_" + name;
}

// Results are limited by the 256-byte buffer. The returned string is a copy, so it outlives that
// buffer.
std::string Method(const char* pretty) {
    char out[256];
    ky::trace::FormatMethodName(pretty, out, sizeof out);
    return out;
}

TEST(TraceNames, MethodNameReduction) {
    ky::CProbe probe;
    // Has to run before the table is built, because it fills probe.last.
    probe.operator==(probe);
    ky::CProbe::CInner inner;
    ky::CBox<std::vector<int>> box;
    ky::win32::net::asyn_probe asyn;
    const struct {
        // A std::string and not a pointer: the entry from Returning() lives in a temporary vector
        // that is gone once the table has been initialised.
        std::string pretty;
        const char* expected;
    } cases[] = {
        {probe.ctor, "CProbe::CProbe"},
        {probe.Virtual(0, nullptr), "CProbe::Virtual"},
        {ky::CProbe::Static(), "CProbe::Static"},
        {probe.Returning()[0], "CProbe::Returning"},
        {probe.Templated(1.5), "CProbe::Templated"},
        {probe.Lambda(), "CProbe::Lambda"},
        {probe.last, "CProbe::operator=="},
        {inner.Get(), "CInner::Get"},
        {box.Get(), "CBox::Get"},
        {asyn.on_event(), "asyn_probe::on_event"},
        {ky::FreeHelper(), "FreeHelper"},
        // Shapes the other compiler writes, and plain names.
        {"CKyUser::Login", "CKyUser::Login"},
        {"CHostIPManager::CheckThread", "CHostIPManager::CheckThread"},
        {"virtual HRESULT ky::CKyUser::Login(BSTR, BSTR)", "CKyUser::Login"},
        {"void *ky::CHostIPManager::CheckThread(void *)", "CHostIPManager::CheckThread"},
        {"std::map<std::basic_string<char>, int> ky::CFoo::Get() const", "CFoo::Get"},
        {"auto ky::CKyUser::Login(BSTR)::(anonymous class)::operator()() const", "CKyUser::Login"},
        {"void (anonymous namespace)::Helper(int)", "Helper"},
        {"void ky::CFoo<T>::Bar(T) [with T = int]", "CFoo::Bar"},
        {"void ky::CFoo::operator()(int)", "CFoo::operator()"},
        {"bool ky::CFoo::operator<(const ky::CFoo&) const", "CFoo::operator<"},
        {"ky::CFoo::operator bool() const", "CFoo::operator bool"},
        {"ky::CKyUser::~CKyUser()", "CKyUser::~CKyUser"},
        {"int main()", "main"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Method(c.pretty.c_str()), c.expected) << c.pretty;
}

TEST(TraceNames, SourceFileReduction) {
    const struct {
        const char* file;
        const char* expected;
    } cases[] = {
        {"KyUser.cpp", ".\\KyUser"}, {"src/account/KyUserCmdBase.cpp", ".\\KyUserCmdBase"},
        {".\\KyUser", ".\\KyUser"},  {"asyn_tcp_socket.h", ".\\asyn_tcp_socket"},
        {"Makefile", ".\\Makefile"},
    };
    for (const auto& c : cases) {
        char out[64];
        ky::trace::FormatSourceFile(c.file, out, sizeof out);
        EXPECT_STREQ(out, c.expected) << c.file;
    }
    // Four bytes hold three characters and the terminator, so ".\KyUser" is cut to ".\K" and the
    // result is the 3 characters written, not the length wanted.
    char tiny[4];
    EXPECT_EQ(ky::trace::FormatSourceFile("KyUser.cpp", tiny, sizeof tiny), 3u);
    EXPECT_STREQ(tiny, ".\\K");
}

TEST_F(TraceTest, LineNamesFileMethodAndLine) {
    std::vector<std::string> lines;
    ky::trace::SetTraceCaptureForTesting([&](const std::string& l) { lines.push_back(l); });
    Enable(4);
    ky::CProbe probe;
    const int line = probe.Traced(7);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[.\\trace_test - CProbe::Traced - " + std::to_string(line) + "] hello 7");
}

TEST_F(TraceTest, LevelThreshold) {
    // The threshold lies between 3 and 4. A controller that gives level 0 gets level 3, which is
    // too low for this component's lines, so tracing counts as enabled but nothing arrives.
    const struct {
        int controllerLevel;  // 0: enabled without a level
        bool receives;
        int enabledLevel;
    } cases[] = {{0, false, 3}, {3, false, 3}, {4, true, 4}, {5, true, 5}};
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        ky::trace::SetTraceCaptureForTesting([&](const std::string& l) { lines.push_back(l); });
        testing::internal::CaptureStdout();
        ky::trace::TraceSession session;
        session.level = c.controllerLevel;
        EXPECT_EQ(ky::trace::TraceControl(ky::trace::kControlEnable, &session), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Tracing enabled for Level " + std::to_string(c.enabledLevel) + "\n");
        EXPECT_EQ(ky::trace::EnabledLevel(), c.enabledLevel);
        // The macro and the direct call are separate ways in, and both have to obey the level: two
        // lines at 4 and 5, none at 3.
        KY_TRACE("x");
        ky::trace::Trace("F.cpp", "A::B", ky::trace::kLevel, 1, "direct");
        EXPECT_EQ(lines.size(), c.receives ? 2u : 0u) << c.controllerLevel;
        // The hook refers to this pass's own list, so tracing is switched off before the list goes
        // out of scope.
        ky::trace::SetTraceLevel(0);
    }
}

TEST_F(TraceTest, DisabledFormatsNothingAndWritesNothing) {
    std::vector<std::string> lines;
    ky::trace::SetTraceCaptureForTesting([&](const std::string& l) { lines.push_back(l); });
    int evaluated = 0;
    // Counts how often the argument is evaluated. A disabled KY_TRACE must skip its arguments
    // altogether, not just discard the finished line.
    auto observed = [&] {
        ++evaluated;
        return "secret";
    };
    // Compared as a difference, so formatting done by earlier tests doesn't matter.
    const auto before = ky::trace::TraceFormatCountForTesting();
    KY_TRACE("%s", observed());
    ky::trace::Trace("F.cpp", "A::B", 4, 1, "%d", 1);
    Enable(3);  // below the component's level: the locked test refuses the direct call too
    KY_TRACE("%s", observed());
    ky::trace::Trace("F.cpp", "A::B", 4, 1, "%d", 1);
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(ky::trace::TraceFormatCountForTesting(), before);
    EXPECT_TRUE(lines.empty());

    Enable(4);
    KY_TRACE("%s", observed());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(ky::trace::TraceFormatCountForTesting(), before + 1);
    // Switching off must also stop a direct call: the count below stays at the one line written at
    // level 4.
    ky::trace::SetTraceLevel(0);
    ky::trace::Trace("F.cpp", "A::B", 4, 1, "%d", 1);
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(TraceTest, NullArgumentsWriteNothing) {
    auto& events = Observe();
    // Level 5 admits these level 4 calls, so the null argument is the one reason left for writing
    // nothing.
    Enable(5);
    ky::trace::Trace(nullptr, "A::B", 4, 1, "x");
    ky::trace::Trace("F.cpp", nullptr, 4, 1, "x");
    ky::trace::Trace("F.cpp", "A::B", 4, 1, nullptr);
    EXPECT_TRUE(events.empty());
}

// total = message units + 1 + 3 (".\F") + 4 ("A::B") + 21
TEST_F(TraceTest, EventLayoutFollowsLineSize) {
    const std::string euro = "\xE2\x82\xAC";      // 3 bytes, 1 unit
    const std::string face = "\xF0\x9F\x98\x80";  // 4 bytes, 2 units
    // The totals sit on both sides of each limit: 1023 is the last short event and 1024 the first
    // long one, 30719 the last that fits and 30720 the first overflow. Sizes count UTF-16 units,
    // not bytes: 500 faces are 2000 bytes but 1000 units, and 1000 + 29 gives 1029.
    const struct {
        std::string message;
        std::size_t total;
        int classType;  // 0: the overflow line
    } cases[] = {
        {std::string(1023 - 29, 'a'), 1023, ky::trace::kShortEvent},
        {std::string(1024 - 29, 'a'), 1024, ky::trace::kLongEvent},
        {Repeat(euro, 1023 - 29), 1023, ky::trace::kShortEvent},
        {Repeat(face, 500), 1029, ky::trace::kLongEvent},     // 2000 bytes, but 1000 units
        {Repeat(euro, 10000), 10029, ky::trace::kLongEvent},  // beyond the stack buffer
        {std::string(30719 - 29, 'a'), 30719, ky::trace::kLongEvent},
        {std::string(30720 - 29, 'a'), 30720, 0},
        {Repeat(euro, 30719 - 29), 30719, ky::trace::kLongEvent},
        {Repeat(euro, 30720 - 29), 30720, 0},
        {std::string(40000, 'a'), 40029, 0},
    };
    auto& events = Observe();
    Enable(4);
    for (const auto& c : cases) {
        events.clear();
        ky::trace::Trace("F.cpp", "A::B", 4, 1, "%s", c.message.c_str());
        ASSERT_EQ(events.size(), 1u) << c.total;
        const Event& e = events[0];
        EXPECT_EQ(e.info.level, 4);
        // An oversized message still produces exactly one event, but a fixed text takes the place
        // of the message and the event is a short one.
        if (c.classType == 0) {
            EXPECT_EQ(e.info.classType, ky::trace::kShortEvent) << c.total;
            EXPECT_EQ(e.line,
                      "[.\\F - A::B - 1] etw logger buffer is bigger than 60k so it is over flow");
            continue;
        }
        EXPECT_EQ(e.info.classType, c.classType) << c.total;
        EXPECT_EQ(e.line, "[.\\F - A::B - 1] " + c.message);
        // The line has 8 characters of its own plus the names and the message.
        const std::size_t lineChars = c.total - 29 + 3 + 4 + 10;
        if (c.classType == ky::trace::kShortEvent) {
            EXPECT_EQ(e.info.size, 82 + 2 * lineChars);
        } else {
            // A long event also counts a terminator: total 1024 gives a line of 1012 characters, 2
            // * 1013 = 2026 text bytes and a size of 2108.
            EXPECT_EQ(e.info.textBytes, 2 * (lineChars + 1));
            EXPECT_EQ(e.info.size, 82 + e.info.textBytes);
        }
    }
}

TEST_F(TraceTest, ControllerCallback) {
    // A null session is accepted even with an unknown control code; the same code with a session
    // gives 87. Null is therefore tested first.
    EXPECT_EQ(ky::trace::TraceControl(99, nullptr), 0);
    ky::trace::TraceSession session;
    EXPECT_EQ(ky::trace::TraceControl(99, &session), 87);
    EXPECT_EQ(ky::trace::TraceControl(ky::trace::kControlEnable, nullptr), 0);
    EXPECT_EQ(ky::trace::EnabledLevel(), 0);

    const std::string missing = TempPath("no_such_dir") + "/trace.log";
    const struct {
        int level;
        const char* file;
        const char* printed;
        int enabled;
    } cases[] = {
        {5, nullptr, "Tracing enabled for Level 5\n", 5},
        {0, nullptr, "Tracing enabled for Level 3\n", 3},
        {256, nullptr, "GetTraceEnableLevel failed with, 87.\n", 0},
        {4, missing.c_str(), "GetTraceLoggerHandle failed with, 3.\n", 0},
    };
    for (const auto& c : cases) {
        // Starting from off shows that a refused enable leaves tracing off. The callback still
        // returns 0 then, and the printed message is what reports the error.
        ky::trace::SetTraceLevel(0);
        session.level = c.level;
        session.file = c.file;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ky::trace::TraceControl(ky::trace::kControlEnable, &session), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(ky::trace::EnabledLevel(), c.enabled);
    }
    EXPECT_EQ(ky::trace::TraceControl(ky::trace::kControlDisable, &session), 0);
    EXPECT_EQ(ky::trace::EnabledLevel(), 0);
}

TEST_F(TraceTest, EnvironmentSetting) {
    const std::string file = TempPath("env.log");
    // The permission check at the end is about a file the sink creates itself, so an old one must
    // not be there.
    unlink(file.c_str());
    // The form is level, colon, file, with either part optional. A missing level gives 3, while
    // "0" and text that isn't a number leave tracing off.
    const struct {
        std::string value;
        int enabled;
        bool toFile;
    } cases[] = {
        {"4:" + file, 4, true}, {"", 3, false},    {":" + file, 3, true},
        {"0", 0, false},        {"abc", 0, false}, {"5", 5, false},
    };
    for (const auto& c : cases) {
        Reset("/dev/null");
        testing::internal::CaptureStdout();
        ky::trace::ApplyTraceSetting(c.value.c_str());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ky::trace::EnabledLevel(), c.enabled) << c.value;
        if (c.toFile) {
            // The ":file" case is enabled at 3, which would refuse the level 4 line below.
            Enable(4);
            testing::internal::CaptureStderr();
            ky::trace::Trace("F.cpp", "A::B", 4, 9, "to the file");
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            const std::string text = ReadFile(file);
            EXPECT_TRUE(std::regex_search(
                text,
                std::regex(
                    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\.\\F - A::B - 9\] to the file\n$)")))
                << text;
        }
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(file.c_str());
}

TEST_F(TraceTest, FileSinkAppendsAndRefusesUnopenablePath) {
    const std::string file = TempPath("sink.log");
    { std::ofstream(file) << "earlier\n"; }
    ASSERT_TRUE(ky::trace::SetTraceFile(file));
    // A failed change must keep the sink that was open: the next two lines are still expected in
    // the first file.
    EXPECT_FALSE(ky::trace::SetTraceFile(TempPath("no_such_dir") + "/x.log"));
    Enable(4);
    ky::trace::Trace("F.cpp", "A::B", 4, 1, "one");
    ky::trace::Trace("F.cpp", "A::B", 4, 2, "two");
    // Read while the sink is still open, so each line must have reached the file without waiting
    // for a close.
    const std::string text = ReadFile(file);
    EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
    EXPECT_NE(text.find("[.\\F - A::B - 1] one\n"), std::string::npos);
    EXPECT_NE(text.find("[.\\F - A::B - 2] two\n"), std::string::npos);

    // An empty path leaves the file and goes back to standard error.
    ASSERT_TRUE(ky::trace::SetTraceFile(""));
    testing::internal::CaptureStderr();
    ky::trace::Trace("F.cpp", "A::B", 4, 3, "three");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[.\\F - A::B - 3] three\n"),
              std::string::npos);
    EXPECT_EQ(ReadFile(file).find("three"), std::string::npos);
    unlink(file.c_str());
}

// Replaces standard error for the life of the object.
class StderrSwap {
public:
    // Saves the current descriptor first. A negative replacement leaves standard error closed;
    // otherwise it is duplicated, and the caller still has to close its own descriptor.
    explicit StderrSwap(int replacement) : m_saved(dup(STDERR_FILENO)) {
        if (replacement < 0)
            close(STDERR_FILENO);
        else
            dup2(replacement, STDERR_FILENO);
    }
    ~StderrSwap() {
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
    }

private:
    int m_saved;
};

TEST_F(TraceTest, InvalidHandleDisablesUntilNextEnable) {
    std::vector<std::string> lines;
    ky::trace::SetTraceCaptureForTesting([&](const std::string& l) { lines.push_back(l); });
    ky::trace::SetTraceFile("");
    Enable(4);
    testing::internal::CaptureStdout();
    {
        StderrSwap closed(-1);
        ky::trace::Trace("F.cpp", "A::B", 4, 1, "first");
        ky::trace::Trace("F.cpp", "A::B", 4, 2, "second");
    }
    // The message appears once for two calls: the first failure turns tracing off, and the second
    // call is refused by the level.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TraceEvent() event failed, 6\n");
    EXPECT_EQ(ky::trace::EnabledLevel(), 0);
    // The capture hook saw "first" although its write failed, so a captured line is no proof that
    // the sink took it.
    EXPECT_EQ(lines.size(), 1u);

    Enable(4);
    testing::internal::CaptureStderr();
    ky::trace::Trace("F.cpp", "A::B", 4, 3, "third");
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[.\\F - A::B - 3] third");
}

TEST_F(TraceTest, ClosedPipeDoesNotKillTheHost) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no reader left, a write to the pipe fails with EPIPE and by default raises SIGPIPE,
    // which would end the test process.
    close(fds[0]);
    Enable(4);
    testing::internal::CaptureStdout();
    {
        StderrSwap toPipe(fds[1]);
        ky::trace::SetTraceFile("");  // notices that the sink is now a pipe
        ky::trace::Trace("F.cpp", "A::B", 4, 1, "nobody reads this");
        ky::trace::SetTraceFile("");
    }
    close(fds[1]);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TraceEvent() event failed, " +
                  std::to_string(ky::platform::WinErrorFromErrno(EPIPE)) + "\n");
    // A broken pipe is not an invalid handle: tracing stays on.
    EXPECT_EQ(ky::trace::EnabledLevel(), 4);
}

TEST_F(TraceTest, ConcurrentTracingAndSwitching) {
    std::atomic<int> captured{0};
    std::atomic<bool> malformed{false};
    // Runs on the worker threads, so it touches atomics alone; the checks wait until the threads
    // have been joined.
    ky::trace::SetTraceCaptureForTesting([&](const std::string& l) {
        if (l.rfind("[.\\F - A::B - ", 0) != 0 || l.find("] worker ") == std::string::npos)
            malformed = true;
        ++captured;
    });
    const std::string file = TempPath("threads.log");
    ASSERT_TRUE(ky::trace::SetTraceFile(file));
    Enable(4);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([t, &stop] {
            for (int i = 0; i < 2000 && !stop; ++i)
                ky::trace::Trace("F.cpp", "A::B", 4, i, "worker %d line %d", t, i);
        });
    testing::internal::CaptureStdout();
    // Odd passes enable and even ones disable. The last pass, 49, is odd, so tracing ends up on
    // and workers still running can write.
    for (int i = 0; i < 50; ++i) ky::trace::SetTraceLevel(i % 2 ? 4 : 0);
    testing::internal::GetCapturedStdout();
    // The workers use the counters and the file through the hook, so the checks below are valid
    // only after all of them have finished.
    for (auto& w : workers) w.join();
    EXPECT_FALSE(malformed);
    EXPECT_GT(captured.load(), 0);
    // One write per line: every line of the file is whole.
    std::istringstream in(ReadFile(file));
    std::string row;
    int rows = 0;
    while (std::getline(in, row)) {
        ++rows;
        EXPECT_NE(row.find("[.\\F - A::B - "), std::string::npos) << row;
    }
    // Equal counts mean that no captured line was lost, split or merged on its way to the file,
    // even while the level was changing.
    EXPECT_EQ(rows, captured.load());
    unlink(file.c_str());
}

}  // namespace
