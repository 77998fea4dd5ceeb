/*
 * Checks how errno values become Windows error numbers, and that each thread has its own last
 * error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/errors.h"

using namespace ky::platform;

TEST(PlatformErrors, ErrnoMapsToWindowsNumbers) {
    const struct {
        int err;
        int win;
    } cases[] = {
        {0, 0},           {ENOENT, 2},       {ENOTDIR, 3},      {EACCES, 5},
        {EPERM, 5},       {EROFS, 5},        {EBADF, 6},        {ENOMEM, 8},
        {EEXIST, 80},     {EINVAL, 87},      {ENOSPC, 112},     {ECANCELED, 995},
        {EAGAIN, 10035},  {EWOULDBLOCK, 10035}, {EINPROGRESS, 10035}, {ECONNRESET, 10054},
        {EPIPE, 10054},   {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065},
        {ENETUNREACH, 10051}, {EADDRINUSE, 10048}, {ENOTCONN, 10057}, {ENOTSOCK, 10038},
        {EMFILE, 4},      {ENAMETOOLONG, 206}, {EIO, 1117},     {-1, 31},
        {100000, 31},
    };
    // EAGAIN and EWOULDBLOCK are one value on Linux, so both rows must agree. The last two rows,
    // -1 and 100000, match no errno and show the fallback, 31.
    for (const auto& c : cases) EXPECT_EQ(WinErrorFromErrno(c.err), c.win) << "errno " << c.err;
}

TEST(PlatformErrors, LastErrorIsPerThread) {
    SetLastError(kWsaEConnRefused);
    int other = -1;
    std::thread([&] {
        other = GetLastError();
        SetLastError(kErrAccessDenied);
    }).join();
    // The new thread starts at 0 rather than with the caller's error, and the value it sets must
    // not reach the caller.
    EXPECT_EQ(other, 0);
    EXPECT_EQ(GetLastError(), kWsaEConnRefused);
}
