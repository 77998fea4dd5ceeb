#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/thread.h"

extern char** environ;

using namespace ky::platform;

namespace {

// The process id keeps test runs going on at the same time from sharing an event.
std::string UniqueName(const char* what) {
    return std::string("KyAccountTest_") + what + "_" + std::to_string(getpid());
}

// Removes the test's event name whatever the outcome.
struct NameGuard {
    // Removing the name at the start as well clears what a killed run with the same process id may
    // have left.
    explicit NameGuard(std::string n) : name(std::move(n)) { NamedEvent::RemoveName(name); }
    ~NameGuard() { NamedEvent::RemoveName(name); }
    std::string name;
};

}  // namespace

TEST(PlatformThread, DetachedThreadRunsOnItsOwnThreadUnderItsName) {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t workerId = 0;
    std::string name;
    // A name longer than the kernel keeps is cut, not refused (the thread would stay unnamed).
    ASSERT_TRUE(StartDetachedThread("ky-detached-worker", [&] {
        std::lock_guard<std::mutex> lock(mu);
        name = CurrentThreadName();
        workerId = CurrentThreadId();
        cv.notify_all();
    }));
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return workerId != 0; }));
    EXPECT_NE(workerId, CurrentThreadId());
    EXPECT_EQ(CurrentThreadId(), CurrentThreadId());
    EXPECT_EQ(name, std::string("ky-detached-worker").substr(0, kMaxThreadNameLength));
}

TEST(PlatformThread, ExceptionInWorkerEndsOnlyTheWorker) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(StartDetachedThread("ky-test-throw", [&] {
        ran = true;
        throw std::runtime_error("worker failure");
    }));
    while (!ran.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SUCCEED();
}

TEST(PlatformNamedEvent, ManualResetSemantics) {
    for (const std::string& name : {std::string(), UniqueName("manual")}) {
        SCOPED_TRACE(name.empty() ? "unnamed" : "named");
        NameGuard guard(name);
        auto ev = NamedEvent::Create(name, false);
        ASSERT_TRUE(ev);
        EXPECT_FALSE(ev->Wait(0));
        EXPECT_FALSE(ev->Wait(20));
        ev->Set();
        EXPECT_TRUE(ev->Wait(0));
        EXPECT_TRUE(ev->Wait(kInfinite));  // stays signalled
        ev->Set();
        // The event was set twice, yet one Reset clears it: signals do not add up.
        ev->Reset();
        EXPECT_FALSE(ev->Wait(0));
        auto initiallySet = NamedEvent::Create(name.empty() ? "" : name + "_b", true);
        NameGuard guardB(name.empty() ? "" : name + "_b");
        ASSERT_TRUE(initiallySet);
        EXPECT_TRUE(initiallySet->Wait(0));
    }
}

TEST(PlatformNamedEvent, SetWakesEveryWaiterEvenWhenResetFollows) {
    auto ev = NamedEvent::Create("", false);
    ASSERT_TRUE(ev);
    std::atomic<int> woken{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            waiting.fetch_add(1);
            if (ev->Wait(kInfinite)) woken.fetch_add(1);
        });
    while (waiting.load() < 4) std::this_thread::yield();
    // waiting is raised just before Wait is called, so the pause lets the threads get from the
    // count into the wait itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ev->Set();
    // A waiter that wakes up and merely looks at the state would find it reset and go back to
    // sleep for good. The Set itself has to release those already waiting.
    ev->Reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
}

TEST(PlatformNamedEvent, NameIsSharedAndInitialStateAppliesOnlyToANewEvent) {
    NameGuard guard(UniqueName("shared"));
    EXPECT_EQ(NamedEvent::Open(guard.name), nullptr);
    EXPECT_EQ(GetLastError(), kErrFileNotFound);

    auto a = NamedEvent::Create(guard.name, false);
    ASSERT_TRUE(a);
    auto b = NamedEvent::Create(guard.name, true);  // exists: its initial state is ignored
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->Wait(0));
    auto c = NamedEvent::Open(guard.name);
    ASSERT_TRUE(c);
    c->Set();
    EXPECT_TRUE(a->Wait(0));
    a->Reset();
    // A Reset through one handle is seen through another, as the Set was.
    EXPECT_FALSE(b->Wait(0));

    // Once nobody holds it, the name starts afresh and Open does not find the leftover.
    a->Set();
    a.reset();
    b.reset();
    c.reset();
    EXPECT_EQ(NamedEvent::Open(guard.name), nullptr);
    auto fresh = NamedEvent::Create(guard.name, false);
    ASSERT_TRUE(fresh);
    // The old event was left signalled, so an unsignalled one here must be new.
    EXPECT_FALSE(fresh->Wait(0));
}

// As on Windows, a name lives while somebody holds the event: the last holder removes it, at
// its close or when its process ends with the event still open, so a run leaves nothing in
// /dev/shm.
TEST(PlatformNamedEvent, TheLastHolderRemovesTheName) {
    NameGuard guard(UniqueName("last"));
    // The backing file is named after the event, a dot and the user id; the existence checks
    // depend on that form.
    const std::string path = "/dev/shm/" + guard.name + "." + std::to_string(getuid());
    auto exists = [&] { return access(path.c_str(), F_OK) == 0; };
    auto a = NamedEvent::Create(guard.name, false);
    ASSERT_TRUE(a);
    auto b = NamedEvent::Open(guard.name);
    ASSERT_TRUE(b);
    a.reset();
    EXPECT_TRUE(exists());  // b still holds it
    b->Set();
    auto c = NamedEvent::Open(guard.name);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Wait(0));  // the same object, still signalled
    b.reset();
    c.reset();
    EXPECT_FALSE(exists());

    // A process that ends holding it: the name goes, unless this one holds it too.
    auto run = [&] {
        std::string helper = KY_TEST_EVENT_HELPER;
        std::string flag = "--create-and-leave";
        char* argv[] = {helper.data(), flag.data(), guard.name.data(), nullptr};
        pid_t pid = 0;
        int status = -1;
        // A failed spawn and an abnormal end both give -1, so 0 means that the helper ran and
        // exited normally.
        if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(run(), 0);
    EXPECT_FALSE(exists());
    auto held = NamedEvent::Create(guard.name, false);
    ASSERT_TRUE(held);
    // This time the test holds the event too, so the helper's exit must leave the name in place.
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(exists());
    held->Set();  // the object the helper opened is still this one
    EXPECT_TRUE(held->Wait(0));
    held.reset();
    EXPECT_FALSE(exists());
}

TEST(PlatformNamedEvent, SignalledFromAnotherProcessByName) {
    NameGuard guard(UniqueName("child"));
    auto ev = NamedEvent::Create(guard.name, false);
    ASSERT_TRUE(ev);

    std::string helper = KY_TEST_EVENT_HELPER;
    char* argv[] = {helper.data(), guard.name.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    // The wait comes before waitpid, so it is the helper's signal and not its exit that ends it.
    EXPECT_TRUE(ev->Wait(60000));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
