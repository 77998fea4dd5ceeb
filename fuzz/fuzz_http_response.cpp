// The HTTP response parser over any bytes a server sends, fed whole and in random splits: the
// result and the body must not depend on how the bytes arrived, and the chunk records kept stay
// within their fixed number.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/asyn/asyn_http.h"

namespace {

struct Outcome {
    int rc;
    std::string body;
    std::size_t chunks;
    std::uint64_t chunkCount;
    int status;
    std::size_t trailers;
};

Outcome Run(const std::uint8_t* data, std::size_t size, std::uint32_t seed) {
    ky::win32::net::http_response response;
    ky::win32::net::http_response_parser parser;
    Outcome o{ky::win32::net::kHttpParseMoreData, {}, 0, 0, 0, 0};
    std::size_t off = 0;
    while (off < size && o.rc == ky::win32::net::kHttpParseMoreData) {
        std::size_t piece = size - off;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            piece = std::min<std::size_t>(piece, 1 + (seed >> 16) % 64);
        }
        o.rc = parser.parse(response, reinterpret_cast<const char*>(data) + off, piece, o.body);
        off += piece;
    }
    o.chunks = response.chunks.size();
    o.chunkCount = response.chunk_count;
    o.status = response.status;
    o.trailers = response.trailers.items.size();
    if (o.chunks > ky::win32::net::kMaxChunkRecords || o.chunks > o.chunkCount) std::abort();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t seed = data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t{data[3]} << 24);
    const Outcome whole = Run(data + 4, size - 4, 0);
    const Outcome split = Run(data + 4, size - 4, seed | 1);
    if (whole.rc != split.rc || whole.body != split.body || whole.chunks != split.chunks ||
        whole.chunkCount != split.chunkCount || whole.trailers != split.trailers ||
        (whole.rc == 0 && whole.status != split.status))
        std::abort();
    return 0;
}
