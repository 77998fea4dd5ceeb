/*
 * Checks that a thread can be bound to a processor already in use and that impossible numbers are
 * refused.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/cpu.h"

TEST(ProcessorHint, BindsTheCallingThreadOnlyToAnAllowedProcessor) {
    const int cpu = ky::platform::CurrentProcessor();
    ASSERT_GE(cpu, 0);
    EXPECT_FALSE(ky::platform::BindCurrentThreadToProcessor(-1));
    EXPECT_FALSE(ky::platform::BindCurrentThreadToProcessor(1 << 20));
    bool bound = false;
    int ranOn = -1;
    // A short-lived thread takes the binding, so the test runner's own thread stays unbound.
    std::thread([&] {
        bound = ky::platform::BindCurrentThreadToProcessor(cpu);
        ranOn = ky::platform::CurrentProcessor();
    }).join();
    EXPECT_TRUE(bound);
    EXPECT_EQ(ranOn, cpu);
}
