/*
 * Draws 1000 command ids on each of 8 threads and checks that they start at 1 or above, rise
 * within a thread and never repeat across threads.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "protocol/KyOutcome.h"

TEST(CommandId, UniqueAcrossThreads) {
    std::vector<std::vector<std::uint32_t>> seen(8);
    std::vector<std::thread> threads;
    for (auto& s : seen)
        threads.emplace_back([&s] {
            for (int i = 0; i < 1000; ++i) s.push_back(ky::NextCommandId());
        });
    for (auto& t : threads) t.join();
    std::set<std::uint32_t> all;
    for (auto& s : seen) {
        for (std::size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1], s[i]);
        all.insert(s.begin(), s.end());
    }
    // A single duplicate would shrink the set below 8 x 1000.
    EXPECT_EQ(all.size(), 8000u);
    EXPECT_GE(*all.begin(), 1u);
}
