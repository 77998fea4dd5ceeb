// The HTTPS client's receive path on a transfer that never touches the network: the received
// body in arbitrary chunks through the write callback, the 64 KiB cap, and the outcome mapped
// to the four callbacks. One client serves every input, so the kept buffer is reused after
// bodies of every size.
//
// Input: byte 0 picks the outcome (below 0xC0: status 200; below 0xE0: the status in bytes 1-2;
// else the transfer failed with libcurl code byte 1). Then chunks, each a 2-byte header (12 bits
// of length, 4 bits n: the chunk is written 2^n times) and its bytes.
//
// Invariants: exactly one callback, the one the status and the size call for; OnResponse gets
// the body as received with a zero byte after it; OnBufOverFlow gets its first 65536 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/KyHttpsClient.h"

namespace {

constexpr std::size_t kCap = ky::CAsynHttps::kRecvBufSize;
constexpr std::size_t kMaxFed = 4 * kCap;   // enough to pass the cap in every way
constexpr std::size_t kMaxChunks = 1 << 14;

struct Sink final : ky::CKyHttpsClientEvent {
    void OnResponse(const char* p, int n) override { Record(kResponse, p, n, 0); }
    void OnBufOverFlow(const char* p, int n) override { Record(kOverflow, p, n, 0); }
    void OnHttpError(int status) override { Record(kHttpError, nullptr, 0, status); }
    void OnNetError(int code) override { Record(kNetError, nullptr, 0, code); }

    enum Kind { kNone, kResponse, kOverflow, kHttpError, kNetError };
    void Record(Kind k, const char* p, int n, int c) {
        if (kind != kNone) __builtin_trap();  // a second callback
        kind = k;
        code = c;
        if (p && n > 0) body.assign(p, static_cast<std::size_t>(n));
        // Below the cap the buffer holds a zero byte after the body.
        terminated = k != kResponse || static_cast<std::size_t>(n) >= kCap || (p && p[n] == '\0');
    }

    Kind kind = kNone;
    int code = 0;
    bool terminated = false;
    std::string body;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sink* sink = new Sink;
    static ky::CKyHttpsClient* client = new ky::CKyHttpsClient(sink);
    *sink = Sink();
    if (size == 0) return 0;

    int curlCode = 0, status = 200;
    std::size_t at = 1;
    if (data[0] >= 0xE0) {
        curlCode = size > 1 && data[1] ? data[1] : 28;
        at = 2;
    } else if (data[0] >= 0xC0) {
        status = size > 2 ? ((data[1] << 8) | data[2]) % 1000 : 0;
        at = 3;
    }

    std::vector<std::string> chunks;
    std::string fed;  // what the chunks add up to, up to one byte past the cap
    std::size_t total = 0;
    while (at + 2 <= size && total < kMaxFed && chunks.size() < kMaxChunks) {
        const std::size_t len = data[at] | ((data[at + 1] & 0x0F) << 8);
        const std::size_t repeat = std::size_t{1} << (data[at + 1] >> 4);
        at += 2;
        const std::size_t take = len < size - at ? len : size - at;
        const std::string chunk(reinterpret_cast<const char*>(data) + at, take);
        at += take;
        for (std::size_t i = 0; i < repeat && total < kMaxFed && chunks.size() < kMaxChunks; ++i) {
            chunks.push_back(chunk);
            total += take;
            if (fed.size() <= kCap) fed.append(chunk, 0, std::min(kCap + 1 - fed.size(), take));
        }
    }

    if (!client->CompleteForTesting(chunks, curlCode, status)) __builtin_trap();
    if (client->IsBusy()) __builtin_trap();
    if (curlCode != 0) {
        if (sink->kind != Sink::kNetError || sink->code != curlCode) __builtin_trap();
    } else if (status != 200) {
        if (sink->kind != Sink::kHttpError || sink->code != status) __builtin_trap();
    } else if (total > kCap) {
        if (sink->kind != Sink::kOverflow || sink->body.size() != kCap ||
            std::memcmp(sink->body.data(), fed.data(), kCap) != 0)
            __builtin_trap();
    } else {
        if (sink->kind != Sink::kResponse || sink->body != fed || !sink->terminated)
            __builtin_trap();
    }
    return 0;
}
