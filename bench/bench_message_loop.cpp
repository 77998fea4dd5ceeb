// Cost of the owner-thread message loop against a bare mutex-and-deque queue measured in the
// same run: posting and delivering on one thread, and handing messages from a worker thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/message_loop.h"

using namespace ky::platform;

namespace {

// Messages per iteration. The same constant scales SetItemsProcessed, so the reported rates are
// per message and not per batch.
constexpr int kBatch = 1000;

// The queue is touched only with mu held. One consumer drains it, so waking a single waiter per
// push is enough.
struct BareQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<WPARAM, LPARAM>> q;
    void Push(WPARAM w, LPARAM l) {
        {
            std::lock_guard<std::mutex> lock(mu);
            q.emplace_back(w, l);
        }
        // Notifying after the lock is released keeps the woken consumer from blocking at once on a
        // mutex still held here.
        cv.notify_one();
    }
    // Pops everything present (waiting for at least one), returns how many.
    int Drain(std::int64_t& sum) {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers spurious wakeups and items pushed before the wait began. With
        // nothing queued and no producer this blocks forever, so callers drain only while messages
        // of the batch are outstanding.
        cv.wait(lock, [&] { return !q.empty(); });
        int n = 0;
        while (!q.empty()) {
            sum += q.front().second;
            q.pop_front();
            ++n;
        }
        return n;
    }
};

void BM_Baseline_SameThread(benchmark::State& state) {
    BareQueue q;
    std::int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) q.Push(0, i);
        // All 1000 items are already queued, so the first Drain takes them and the loop ends after
        // one pass.
        int got = 0;
        while (got < kBatch) got += q.Drain(sum);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Loop_SameThread(benchmark::State& state) {
    std::int64_t sum = 0;
    // The comma expression adds the message's value to sum and then returns true.
    const HWND hwnd = CreateHiddenWindow([&](UINT, WPARAM, LPARAM l) { return sum += l, true; });
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) PostMessage(hwnd, WM_USER, 0, i);
        int got = 0;
        while (got < kBatch) got += PumpMessages(0);
    }
    // The handler refers to sum on this stack frame, so the window goes before the frame does.
    DestroyWindow(hwnd);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Baseline_CrossThread(benchmark::State& state) {
    BareQueue q;
    std::int64_t sum = 0;
    for (auto _ : state) {
        // Starting and joining a thread is part of each iteration here and in the loop version, so
        // that cost weighs on both figures.
        std::thread producer([&] {
            for (int i = 0; i < kBatch; ++i) q.Push(0, i);
        });
        // Drain may catch the producer midway, for example 300 items and then 700, so the counts
        // are added up until the batch is complete.
        int got = 0;
        while (got < kBatch) got += q.Drain(sum);
        producer.join();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Loop_CrossThread(benchmark::State& state) {
    std::int64_t sum = 0;
    int got = 0;
    const HWND hwnd = CreateHiddenWindow([&](UINT, WPARAM, LPARAM l) { return sum += l, ++got, true; });
    for (auto _ : state) {
        // Reset before the producer starts, when the previous batch is fully delivered. The
        // handler counts deliveries in got, and the pump loop reads it to know when to stop.
        got = 0;
        std::thread producer([hwnd] {
            for (int i = 0; i < kBatch; ++i) PostMessage(hwnd, WM_USER, 0, i);
        });
        while (got < kBatch) PumpMessages(1000);
        producer.join();
    }
    DestroyWindow(hwnd);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_Baseline_SameThread);
BENCHMARK(BM_Loop_SameThread);
// The measuring thread sleeps while it waits for the producer, which CPU time would not show, so
// the cross-thread pair is measured by wall clock.
BENCHMARK(BM_Baseline_CrossThread)->UseRealTime();
BENCHMARK(BM_Loop_CrossThread)->UseRealTime();
BENCHMARK_MAIN();
