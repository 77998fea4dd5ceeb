// The bencode reader on arbitrary bytes: it must neither crash nor over-allocate, and whatever
// it keeps (even from input that fails) must encode to text that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "data/KyBencode.h"

namespace {

std::string Encode(const ky::bencoding::var& v) {
    std::ostringstream out;
    ky::bencoding::encode(v, out);
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    ky::bencoding::var value;
    ky::bencoding::decode(in, value);

    std::string text = Encode(value);
    if (text.empty()) {
        if (value.kind() != ky::bencoding::var::kind_none) std::abort();
        return 0;
    }
    std::istringstream again(text);
    ky::bencoding::var copy;
    ky::bencoding::decode(again, copy);
    if (!again.good() || Encode(copy) != text) std::abort();
    return 0;
}
