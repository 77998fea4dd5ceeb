/*
 * Drives the hidden-window message loop through its calls: posted messages, timers, socket
 * watches, hand-offs at the end of a pass and the descriptor a host can poll. The test thread
 * creates windows, queues work and pumps; handlers run inside the pump and record into locals
 * captured by reference, which the assertions read afterwards. Where exact tick times matter, a
 * virtual clock is installed before the first SetTimer, so ticks follow explicit advances. Other
 * threads post, write or advance the clock, and are joined before the locals they use go away.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kyaccount/ky_host.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/thread.h"
#include "support/pump_util.h"

using namespace ky::platform;
using ky::testing::PumpPending;
using ky::testing::PumpUntil;
using ky::testing::ScopedVirtualClock;

namespace {

struct Delivery {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// A window that records what it receives.
struct RecordingWindow {
    // The handler captures this, so the object must stay at one address for as long as the window
    // exists; a copied or moved object would not receive the deliveries.
    RecordingWindow() {
        hwnd = CreateHiddenWindow([this](UINT m, WPARAM w, LPARAM l) {
            got.push_back({m, w, l});
            return true;
        });
    }
    // A test may have destroyed the window already, hence the check. Destroying it in the
    // destructor body means the window goes before got does, so no handler can push into a dead
    // vector.
    ~RecordingWindow() {
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
    }
    // Each comparison adds 0 or 1: with WM_TIMER, WM_USER, WM_TIMER recorded, Count(WM_TIMER) is
    // 2.
    int Count(UINT msg) const {
        int n = 0;
        for (const auto& d : got) n += d.msg == msg;
        return n;
    }
    HWND hwnd;
    std::vector<Delivery> got;
};

// The zero time-out makes poll report the present state without waiting. The POLLIN test is needed
// because poll also returns 1 for a descriptor that has only an error or hang-up to report.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace

TEST(PlatformMessageLoop, ManySendersArriveOnceInOrderOnOwnerThread) {
    constexpr int kSenders = 8;
    constexpr int kPerSender = 2000;
    // One list per sender: wParam carries the sender's index and lParam its running number, so
    // order can be checked for each sender however the threads interleave.
    std::vector<std::vector<LPARAM>> seen(kSenders);
    std::set<std::uint64_t> handlerThreads;
    int total = 0;
    const HWND hwnd = CreateHiddenWindow([&](UINT m, WPARAM w, LPARAM l) {
        if (m != WM_USER + 1) return false;
        handlerThreads.insert(CurrentThreadId());
        seen.at(w).push_back(l);
        ++total;
        return true;
    });
    ASSERT_NE(hwnd, 0u);

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([hwnd, s] {
            // A failed ASSERT_TRUE in a lambda returns from that lambda only, so a refused post
            // stops this sender and leaves the total short of 16000.
            for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(PostMessage(hwnd, WM_USER + 1, s, i));
        });
    EXPECT_TRUE(PumpUntil([&] { return total == kSenders * kPerSender; }));
    for (auto& t : senders) t.join();
    // With all senders finished, one more pump gives a message delivered twice the chance to show
    // up, and the equality below would then fail.
    PumpPending();

    EXPECT_EQ(total, kSenders * kPerSender);
    EXPECT_EQ(handlerThreads, std::set<std::uint64_t>{CurrentThreadId()});
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), static_cast<std::size_t>(kPerSender));
        // Only the order within one sender is checked; nothing is promised about how two senders'
        // messages mix.
        for (int i = 0; i < kPerSender; ++i) EXPECT_EQ(s[i], i);
    }
    EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST(PlatformMessageLoop, OneQueueKeepsPostingOrderAcrossWindows) {
    std::vector<int> order;
    const HWND a = CreateHiddenWindow([&](UINT, WPARAM w, LPARAM) { order.push_back(int(w)); return true; });
    const HWND b = CreateHiddenWindow([&](UINT, WPARAM w, LPARAM) { order.push_back(int(w)); return true; });
    // Even numbers go to a and odd ones to b. Queues kept per window would give 0, 2, 4, 1, 3, 5
    // instead of the posting order.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(PostMessage(i % 2 ? b : a, WM_USER, i, 0));
    PumpPending();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST(PlatformMessageLoop, TimerFiresAtItsPeriodInVirtualTime) {
    ScopedVirtualClock clock;
    RecordingWindow w;
    ASSERT_TRUE(SetTimer(w.hwnd, 3024, 300000));

    // (advance, ticks expected after it): the first tick one period after SetTimer, then one per
    // period; missed periods coalesce into one tick.
    const struct {
        std::uint64_t advance;
        int ticks;
    } steps[] = {{299999, 0}, {1, 1}, {299999, 1}, {1, 2}, {300000, 3}, {900000, 4}, {299999, 4},
                 {1, 5}};
    // The steps add up to times 299999, 300000, 599999, 600000, 900000, 1800000, 2099999 and
    // 2100000. The jump to 1800000 passes two due times but adds one tick, and the next tick comes
    // a full period after it, at 2100000.
    for (const auto& s : steps) {
        clock.AdvanceAndPump(s.advance);
        EXPECT_EQ(w.Count(WM_TIMER), s.ticks) << "after advancing " << s.advance;
    }
    // The loop covers everything the window received, so it also proves that nothing but this
    // timer's id ever came in wParam.
    for (const auto& d : w.got) EXPECT_EQ(d.wParam, 3024u);
    EXPECT_TRUE(KillTimer(w.hwnd, 3024));
}

TEST(PlatformMessageLoop, SetTimerOnExistingIdRearmsAndKillTimerStops) {
    ScopedVirtualClock clock;
    RecordingWindow w;
    ASSERT_TRUE(SetTimer(w.hwnd, 1, 100));
    ASSERT_TRUE(SetTimer(w.hwnd, 2, 250));
    clock.AdvanceAndPump(60);
    ASSERT_TRUE(SetTimer(w.hwnd, 1, 100));  // re-armed: next tick 100 after this, not at 100
    // Time is now 100, where the first arming would have ticked; the second, made at 60, is due at
    // 160.
    clock.AdvanceAndPump(40);
    EXPECT_EQ(w.Count(WM_TIMER), 0);
    clock.AdvanceAndPump(60);
    ASSERT_EQ(w.got.size(), 1u);
    EXPECT_EQ(w.got[0].wParam, 1u);

    // The first call removes the timer and the second finds none, which is how KillTimer reports
    // an unknown id.
    ASSERT_TRUE(KillTimer(w.hwnd, 1));
    EXPECT_FALSE(KillTimer(w.hwnd, 1));
    // This goes from 160 to 1160, past timer 2's due times at 250, 500, 750 and 1000, and still
    // yields one tick.
    clock.AdvanceAndPump(1000);
    ASSERT_EQ(w.got.size(), 2u);  // only timer 2, coalesced
    EXPECT_EQ(w.got[1].wParam, 2u);
}

TEST(PlatformMessageLoop, TimerAcrossTickWrap) {
    // The clock starts 0x100 before the 32-bit tick count wraps, so a 0x200 period ends at 0x100
    // after the wrap. Comparing the raw values would make the timer look due at once, since 0x100
    // is less than 0xFFFFFF00.
    ScopedVirtualClock clock(0xFFFFFF00u);
    RecordingWindow w;
    ASSERT_TRUE(SetTimer(w.hwnd, 9, 0x200));
    clock.AdvanceAndPump(0x1FF);
    EXPECT_EQ(w.Count(WM_TIMER), 0);
    clock.AdvanceAndPump(1);
    EXPECT_EQ(w.Count(WM_TIMER), 1);
    EXPECT_LT(GetTickCount(), 0x1000u);
}

TEST(PlatformMessageLoop, KillingATimerFromAnotherTimersHandlerSuppressesItsDueTick) {
    ScopedVirtualClock clock;
    std::vector<WPARAM> ticks;
    // Declared before the window is created because the handler captures it by reference and reads
    // it only when called, by which time it holds the handle.
    HWND hwnd = 0;
    hwnd = CreateHiddenWindow([&](UINT m, WPARAM id, LPARAM) {
        if (m != WM_TIMER) return false;
        ticks.push_back(id);
        // Both timers are due at 10. Whichever ticks first kills the other, whose tick must then
        // be withheld although its time has come; the test checks the count and leaves open which
        // one wins.
        KillTimer(hwnd, id == 1 ? 2 : 1);
        return true;
    });
    SetTimer(hwnd, 1, 10);
    SetTimer(hwnd, 2, 10);
    clock.AdvanceAndPump(10);
    EXPECT_EQ(ticks.size(), 1u);
    DestroyWindow(hwnd);
}

TEST(PlatformMessageLoop, HandlerMayDestroyItsOwnWindow) {
    ScopedVirtualClock clock;
    int calls = 0;
    HWND hwnd = 0;
    // The handler owns state the destruction frees; ASan flags any use after it.
    auto state = std::make_shared<std::vector<int>>(100, 7);
    // state is captured by value while hwnd and calls are captured by reference. After the reset
    // below, the handler's copy is the only owner of the vector.
    hwnd = CreateHiddenWindow([&, state](UINT m, WPARAM, LPARAM) {
        ++calls;
        EXPECT_TRUE(DestroyWindow(hwnd));
        (*state)[0] = 1;  // still alive until the handler returns
        // The handle is dead as soon as DestroyWindow returns, even though its handler is still
        // running.
        EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
        return true;
    });
    state.reset();
    SetTimer(hwnd, 5, 10);
    PostMessage(hwnd, WM_USER, 1, 0);
    PostMessage(hwnd, WM_USER, 2, 0);
    // Advancing does not pump, so the tick and both posts are pending together. The first to be
    // delivered destroys the window and the other two must be dropped, hence calls is 1.
    clock->AdvanceMs(10);
    PumpPending();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(DestroyWindow(hwnd));
}

TEST(PlatformMessageLoop, ThrowingHandlerLosesOnlyItsOwnMessage) {
    ScopedVirtualClock clock;
    RecordingWindow after;
    // The return type has to be written out: a body that only throws would be deduced as void,
    // which does not fit a handler returning bool.
    const HWND thrower = CreateHiddenWindow([](UINT, WPARAM, LPARAM) -> bool {
        throw std::runtime_error("handler failure");
    });
    ASSERT_TRUE(SetTimer(thrower, 1, 10));
    ASSERT_TRUE(SetTimer(after.hwnd, 2, 10));
    ASSERT_TRUE(PostMessage(thrower, WM_USER, 0, 0));
    ASSERT_TRUE(PostMessage(after.hwnd, WM_USER, 1, 0));
    clock->AdvanceMs(10);
    // The thrower has a post and a tick pending, each queued before its counterpart for the other
    // window. Both failures must stay inside the pump and leave the rest of the pass to run.
    EXPECT_NO_THROW(PumpPending());
    EXPECT_EQ(after.Count(WM_USER), 1);
    EXPECT_EQ(after.Count(WM_TIMER), 1);
    clock.AdvanceAndPump(10);  // the timers keep running after the failure
    EXPECT_EQ(after.Count(WM_TIMER), 2);
    DestroyWindow(thrower);
}

TEST(PlatformMessageLoop, DestroyedWindowReceivesNothingMore) {
    ScopedVirtualClock clock;
    int calls = 0;
    // The comma expression counts the call and then returns true.
    const HWND hwnd = CreateHiddenWindow([&](UINT, WPARAM, LPARAM) { return ++calls, true; });
    ASSERT_TRUE(SetTimer(hwnd, 1, 10));
    ASSERT_TRUE(PostMessage(hwnd, WM_USER, 0, 0));
    ASSERT_TRUE(DestroyWindow(hwnd));
    clock->AdvanceMs(100);
    // The queued post and the overdue timer both went with the window, so the pump has nothing to
    // count.
    EXPECT_EQ(PumpPending(), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
    EXPECT_FALSE(SetTimer(hwnd, 1, 10));
    // Zero is what CreateHiddenWindow gives when it refuses, so a caller that did not check its
    // result gets a refused post here.
    EXPECT_FALSE(PostMessage(0, WM_USER, 0, 0));
    EXPECT_FALSE(PostMessage(0xDEADBEEF, WM_USER, 0, 0));
}

TEST(PlatformMessageLoop, SiblingDestroyedByEarlierMessageInSamePassGetsNothing) {
    int bCalls = 0;
    HWND b = CreateHiddenWindow([&](UINT, WPARAM, LPARAM) { return ++bCalls, true; });
    // By the time this handler runs, the message for b is already queued behind it. The loop
    // therefore has to look the window up again for each delivery.
    HWND a = CreateHiddenWindow([&](UINT, WPARAM, LPARAM) { return DestroyWindow(b); });
    PostMessage(a, WM_USER, 0, 0);
    PostMessage(b, WM_USER, 0, 0);
    PumpPending();
    EXPECT_EQ(bCalls, 0);
    DestroyWindow(a);
}

TEST(PlatformMessageLoop, HandlersMayPostAndCreateWindows) {
    std::vector<HWND> created;
    std::vector<int> childGot;
    int hops = 0;
    HWND hwnd = 0;
    hwnd = CreateHiddenWindow([&](UINT m, WPARAM w, LPARAM) {
        // Calls 1 to 4 post w + 1 and call 5 ends the chain, so w runs from 0 to 4. Each call also
        // makes one child and sends it the current w, which gives childGot its five values.
        if (++hops < 5) {
            EXPECT_TRUE(PostMessage(hwnd, m, w + 1, 0));  // own window
        }
        const HWND child = CreateHiddenWindow([&](UINT, WPARAM cw, LPARAM) {
            childGot.push_back(int(cw));
            return true;
        });
        created.push_back(child);
        EXPECT_TRUE(PostMessage(child, WM_USER, w, 0));
        return true;
    });
    PostMessage(hwnd, WM_USER, 0, 0);
    // A pass delivers only what was queued before it, so a self-posting chain needs passes.
    EXPECT_EQ(PumpMessages(0), 1);
    PumpPending();
    EXPECT_EQ(hops, 5);
    EXPECT_EQ(childGot, (std::vector<int>{0, 1, 2, 3, 4}));
    for (HWND c : created) EXPECT_TRUE(DestroyWindow(c));
    DestroyWindow(hwnd);
}

TEST(PlatformMessageLoop, OnlyOwnerThreadMayDestroyOrSetTimers) {
    RecordingWindow w;
    // Each flag starts at the opposite of what is expected, so a call that was never made cannot
    // pass for a correct answer.
    bool destroyed = true, timerSet = true, killed = true;
    bool posted = false, alive = false;
    std::thread([&] {
        destroyed = DestroyWindow(w.hwnd);
        timerSet = SetTimer(w.hwnd, 1, 10);
        killed = KillTimer(w.hwnd, 1);
        posted = PostMessage(w.hwnd, WM_USER + 7, 0, 0);
        alive = IsWindow(w.hwnd);
    }).join();
    EXPECT_FALSE(destroyed);
    EXPECT_FALSE(timerSet);
    EXPECT_FALSE(killed);
    EXPECT_TRUE(posted);
    EXPECT_TRUE(alive);
    // The post from the other thread was accepted but stays queued until the owner pumps.
    PumpPending();
    EXPECT_EQ(w.Count(WM_USER + 7), 1);
}

TEST(PlatformMessageLoop, HandlesAreNeverReused) {
    std::set<HWND> seen;
    for (int i = 0; i < 200; ++i) {
        const HWND h = CreateHiddenWindow([](UINT, WPARAM, LPARAM) { return true; });
        ASSERT_NE(h, 0u);
        // insert reports false for a value already in the set. The window is destroyed within the
        // round, so a recycled handle would turn up on a later one.
        EXPECT_TRUE(seen.insert(h).second);
        DestroyWindow(h);
    }
    // A window without a handler is refused with handle 0.
    EXPECT_EQ(CreateHiddenWindow(WindowHandler()), 0u);
}

TEST(PlatformMessageLoop, DestroyWhileOtherThreadsPost) {
    constexpr int kSenders = 6;
    std::atomic<int> delivered{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> afterDestroy{0};
    const HWND hwnd = CreateHiddenWindow([&](UINT, WPARAM, LPARAM) {
        // Handlers run on this thread, inside a pump, and the flag is set between pumps; any call
        // that sees it set is therefore a delivery to a destroyed window.
        if (destroyed.load()) afterDestroy.fetch_add(1);
        delivered.fetch_add(1);
        return true;
    });
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&] {
            // The loop has no other exit, so the joins below return only if the destroyed window
            // refuses posts from every sender.
            while (PostMessage(hwnd, WM_USER, 0, 0)) {
            }
            refused.fetch_add(1);
        });
    EXPECT_TRUE(PumpUntil([&] { return delivered.load() >= 500; }));
    destroyed.store(true);
    EXPECT_TRUE(DestroyWindow(hwnd));
    for (auto& t : senders) t.join();
    // Messages still queued when the window went would reach the handler here if destruction did
    // not drop them.
    PumpPending();
    EXPECT_EQ(refused.load(), kSenders);
    EXPECT_EQ(afterDestroy.load(), 0);
}

TEST(PlatformMessageLoop, WindowsOfAnEndedThreadRefusePosts) {
    HWND hwnd = 0;
    std::thread([&] { hwnd = CreateHiddenWindow([](UINT, WPARAM, LPARAM) { return true; }); })
        .join();
    // The join above makes hwnd readable without a race. Nobody destroyed the window, so the
    // refusals below come from the end of its thread alone.
    ASSERT_NE(hwnd, 0u);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
}

TEST(PlatformMessageLoop, WaitingPumpIsWokenByPostFromAnotherThread) {
    RecordingWindow w;
    // The handle is copied into the closure, so the thread does not touch w. If it posts before
    // the pump starts waiting, the message is simply found in the queue and the result is the
    // same.
    std::thread poster([h = w.hwnd] {
        SleepMs(20);
        PostMessage(h, WM_USER + 3, 0, 0);
    });
    // Without a wake-up this would return 0 after the whole time-out.
    EXPECT_EQ(PumpMessages(60000), 1);
    poster.join();
    EXPECT_EQ(w.Count(WM_USER + 3), 1);
}

TEST(PlatformMessageLoop, WaitingPumpIsWokenWhenVirtualClockAdvances) {
    ScopedVirtualClock clock;
    RecordingWindow w;
    ASSERT_TRUE(SetTimer(w.hwnd, 4, 5000));
    std::thread advancer([&] {
        // sleep_for measures real time, so this delay passes even though the virtual clock stands
        // still until the next line moves it to the timer's due time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        clock->AdvanceMs(5000);
    });
    EXPECT_EQ(PumpMessages(60000), 1);
    advancer.join();
    EXPECT_EQ(w.Count(WM_TIMER), 1);
}

TEST(PlatformMessageLoop, RealClockTimerWakesTheWait) {
    RecordingWindow w;
    ASSERT_TRUE(SetTimer(w.hwnd, 8, 20));
    // Waiting for two ticks shows that the timer re-arms itself after the first.
    EXPECT_TRUE(PumpUntil([&] { return w.Count(WM_TIMER) >= 2; }));
    KillTimer(w.hwnd, 8);
    EXPECT_EQ(PumpMessages(0), 0);
}

TEST(PlatformMessageLoop, PumpTimesOutWithNothingToDo) { EXPECT_EQ(PumpMessages(10), 0); }

TEST(PlatformMessageLoop, MessageFdTellsWhenThereIsWork) {
    ScopedVirtualClock clock;
    RecordingWindow w;
    const int fd = KyAccount_GetMessageFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, GetMessageFd());
    // Empties the queue first, so that a readable descriptor later on can only come from this
    // test's own work.
    PumpPending();
    EXPECT_FALSE(Readable(fd));

    std::thread([h = w.hwnd] { PostMessage(h, WM_USER, 0, 0); }).join();
    // Polling consumes nothing: the descriptor stays readable until a pump has taken the message.
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(KyAccount_PumpMessages(0), 1);
    EXPECT_FALSE(Readable(fd));

    SetTimer(w.hwnd, 1, 50);
    clock->AdvanceMs(50);
    // The advance alone makes the descriptor readable, before any pump has looked at the timers.
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(KyAccount_PumpMessages(0), 1);
    EXPECT_FALSE(Readable(fd));
}

TEST(PlatformMessageLoop, MessageFdBecomesReadableWhenRealTimerIsDue) {
    RecordingWindow w;
    const int fd = GetMessageFd();
    PumpPending();
    ASSERT_TRUE(SetTimer(w.hwnd, 1, 10));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);  // a host's own loop sees the due timer
    EXPECT_TRUE(PumpUntil([&] { return w.Count(WM_TIMER) == 1; }));
}

TEST(PlatformMessageLoop, WatchedSocketCallsBackOnOwnerThreadAndMayUnwatchItself) {
    int sv[2];
    // The two ends are connected: the test watches sv[0] and writes to sv[1].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    std::vector<short> events;
    std::uint64_t cbThread = 0;
    ASSERT_TRUE(WatchSocket(sv[0], POLLIN, [&](short revents) {
        events.push_back(revents);
        cbThread = CurrentThreadId();
        char buf[16];
        // The byte has to be read here, otherwise the socket would stay readable and be reported
        // again by the next pump.
        ASSERT_GT(read(sv[0], buf, sizeof buf), 0);
        // An event mask of 0 with no callback ends the watch. It happens in the second callback,
        // so the third byte, though it arrives, is never reported.
        if (events.size() == 2) WatchSocket(sv[0], 0, nullptr);  // clear from inside
    }));
    EXPECT_EQ(PumpMessages(0), 0);

    std::thread([&] { ASSERT_EQ(write(sv[1], "x", 1), 1); }).join();
    EXPECT_EQ(PumpMessages(60000), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0] & POLLIN);
    EXPECT_EQ(cbThread, CurrentThreadId());

    ASSERT_EQ(write(sv[1], "y", 1), 1);
    EXPECT_TRUE(Readable(GetMessageFd()));
    EXPECT_EQ(PumpMessages(0), 1);
    ASSERT_EQ(write(sv[1], "z", 1), 1);
    EXPECT_EQ(PumpMessages(20), 0);  // no longer watched
    EXPECT_EQ(events.size(), 2u);
    close(sv[0]);
    close(sv[1]);
}

TEST(PlatformMessageLoop, WatchReplacementTakesEffectAndHangUpIsReported) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    int first = 0;
    short last = 0;
    // A fresh socket has room in its send buffer, so it is writable at once and the first pump
    // calls back without any traffic.
    ASSERT_TRUE(WatchSocket(sv[0], POLLOUT, [&](short) {
        ++first;
        // Swap to read-interest from inside the callback.
        WatchSocket(sv[0], POLLIN, [&](short re) { last = re; });
    }));
    EXPECT_EQ(PumpMessages(0), 1);
    EXPECT_EQ(first, 1);
    close(sv[1]);
    EXPECT_EQ(PumpMessages(60000), 1);
    // The socket was writable all along, so an unchanged count shows that the old write-interest
    // is gone.
    EXPECT_EQ(first, 1);
    // A closed peer may show as a hang-up, as readable end of data, or as both, so either bit is
    // accepted.
    EXPECT_TRUE(last & (POLLHUP | POLLIN));
    UnwatchSocket(sv[0]);
    // A hung-up socket stays ready for good, so a count of 0 here proves that the watch was
    // removed.
    EXPECT_EQ(PumpMessages(0), 0);
    close(sv[0]);
}

// InsidePass tells code called by the application from code called by the loop: a message
// handler, a timer, a socket callback, a nested pump's handler, but not the pump's caller.
// Hand-offs queued by a handler run as its pass ends, before the pump returns: the transfers'
// steps first, then the rest, each in order; outside a pass at once; what they queue in turn,
// and what a nested pass's handlers queue, runs before that pass returns too.
TEST(PlatformMessageLoop, RunAfterPassRunsAsThePassEnds) {
    std::vector<std::string> log;
    RunAfterPass([&] { log.push_back("outside"); });
    EXPECT_EQ(log, std::vector<std::string>{"outside"});
    log.clear();
    HWND inner = CreateHiddenWindow([&](UINT, WPARAM, LPARAM) {
        RunAfterPass([&] { log.push_back("inner-after"); });
        log.push_back("inner");
        return true;
    });
    HWND outer = CreateHiddenWindow([&](UINT msg, WPARAM, LPARAM) {
        // The handler logs first, then "first" overtakes the queue. While last-1 runs it queues a
        // kFirst step, which goes ahead of the two ordinary ones still waiting, so last-2 ends the
        // list.
        if (msg == WM_USER) {
            RunAfterPass([&] {
                log.push_back("last-1");
                RunAfterPass([&] { log.push_back("queued-by-last"); }, AfterPass::kFirst);
            });
            RunAfterPass([&] { log.push_back("first"); }, AfterPass::kFirst);
            // An int is thrown, which no handler for std::exception would catch, and last-2 behind
            // it must still run.
            RunAfterPass([&] { throw 1; });
            RunAfterPass([&] { log.push_back("last-2"); });
            log.push_back("handler");
        } else {
            PostMessage(inner, WM_USER, 0, 0);
            RunAfterPass([&] { log.push_back("before-nested"); });
            // The nested pass delivers "inner", then at its end runs before-nested, queued by the
            // outer handler, and inner-after, queued by the inner one. Only then does this call
            // return and after-nested get logged.
            PumpMessages(0);  // the nested pass runs what this handler queued so far
            log.push_back("after-nested");
        }
        return true;
    });
    ASSERT_TRUE(PostMessage(outer, WM_USER, 0, 0));
    EXPECT_GT(PumpMessages(0), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"handler", "first", "last-1", "queued-by-last",
                                             "last-2"}));
    log.clear();
    ASSERT_TRUE(PostMessage(outer, WM_USER + 1, 0, 0));
    EXPECT_GT(PumpMessages(0), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"inner", "before-nested", "inner-after",
                                             "after-nested"}));
    DestroyWindow(outer);
    DestroyWindow(inner);
}

// A message a handler posts at pass end to a window of its own thread arrives as that pass ends,
// among the kFirst steps and before the pump returns; a window destroyed meanwhile gets nothing;
// outside a pass, or for another thread's window, it is an ordinary post (a later pump).
TEST(PlatformMessageLoop, PostMessageAtPassEndDeliversAsThePassEnds) {
    std::vector<std::string> log;
    HWND doomed = 0;
    HWND target = CreateHiddenWindow([&](UINT msg, WPARAM w, LPARAM) {
        // The suffix would show up in the log if a delivery ran outside a pass, so the plain
        // strings expected below also check InsidePass.
        log.push_back("target " + std::to_string(w) + (InsidePass() ? "" : " outside"));
        return true;
    });
    doomed = CreateHiddenWindow([&](UINT, WPARAM, LPARAM) {
        log.push_back("doomed");
        return true;
    });
    HWND source = CreateHiddenWindow([&](UINT msg, WPARAM, LPARAM) {
        // Queued before everything else, yet it runs last because it has no kFirst.
        RunAfterPass([&] { log.push_back("last"); });
        EXPECT_TRUE(PostMessageAtPassEnd(target, WM_USER, 1, 0));
        EXPECT_TRUE(PostMessageAtPassEnd(doomed, WM_USER, 2, 0));
        RunAfterPass([&] { log.push_back("first"); }, AfterPass::kFirst);
        // The post to doomed was accepted just above; destroying the window before the pass ends
        // must discard it.
        DestroyWindow(doomed);
        log.push_back("handler");
        return true;
    });
    ASSERT_TRUE(PostMessage(source, WM_USER, 0, 0));
    EXPECT_GT(PumpMessages(0), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"handler", "target 1", "first", "last"}));
    EXPECT_EQ(PumpMessages(0), 0);  // nothing was left for another pass

    log.clear();
    ASSERT_TRUE(PostMessageAtPassEnd(target, WM_USER, 3, 0));
    EXPECT_TRUE(log.empty());  // not inside the caller
    EXPECT_EQ(PumpMessages(0), 1);
    EXPECT_EQ(log, std::vector<std::string>{"target 3"});

    log.clear();
    std::thread([&] { EXPECT_TRUE(PostMessageAtPassEnd(target, WM_USER, 4, 0)); }).join();
    EXPECT_EQ(PumpMessages(0), 1);
    EXPECT_EQ(log, std::vector<std::string>{"target 4"});
    DestroyWindow(source);
    DestroyWindow(target);
}

TEST(PlatformMessageLoop, InsidePassOnlyWhileTheLoopCallsBack) {
    ScopedVirtualClock clock;
    std::vector<bool> seen;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    HWND inner = CreateHiddenWindow([&](UINT, WPARAM, LPARAM) {
        seen.push_back(InsidePass());
        return true;
    });
    HWND outer = CreateHiddenWindow([&](UINT msg, WPARAM, LPARAM) {
        seen.push_back(InsidePass());
        if (msg == WM_USER) {
            PostMessage(inner, WM_USER, 0, 0);
            PumpMessages(0);  // nested: its handler is inside a pass too
            // The nested pass is over but the outer one is not. A plain flag cleared at the end of
            // any pass would read false here.
            seen.push_back(InsidePass());
        }
        return true;
    });
    EXPECT_FALSE(InsidePass());
    ASSERT_TRUE(PostMessage(outer, WM_USER, 0, 0));
    ASSERT_TRUE(SetTimer(outer, 1, 10));
    ASSERT_TRUE(WatchSocket(sv[0], POLLIN, [&](short) {
        seen.push_back(InsidePass());
        char c;
        (void)!read(sv[0], &c, 1);
    }));
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // This pump accounts for four entries: one from the socket, two from outer around its nested
    // pump and one from inner. The timer adds the fifth after the advance.
    PumpPending();
    clock.AdvanceAndPump(10);
    EXPECT_FALSE(InsidePass());
    EXPECT_EQ(seen, (std::vector<bool>{true, true, true, true, true}));  // socket, outer, inner, outer, timer
    UnwatchSocket(sv[0]);
    DestroyWindow(outer);
    DestroyWindow(inner);
    close(sv[0]);
    close(sv[1]);
}
