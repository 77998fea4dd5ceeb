// The exported BSTR functions and the conversions of the COM boundary.
#include "module/KyBstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "data/KyStringConv.h"

namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// The byte length must fit the 32-bit prefix.
constexpr unsigned int kMaxUnits = 0x7FFFFFFEu / sizeof(OLECHAR);

}  // namespace

extern "C" {

// Lays out one block as a 4-byte byte count, the text and a terminating zero, and returns the
// address of the text. For three units the block is 4 + 6 + 2 bytes, the prefix holds 6 and the
// result points at offset 4. A null pch gives len zero units.
BSTR SysAllocStringLen(const OLECHAR* pch, unsigned int len) {
    if (len > kMaxUnits) return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(len) * sizeof(OLECHAR);
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    const auto prefix = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &prefix, kPrefix);
    BSTR text = reinterpret_cast<BSTR>(block + kPrefix);
    if (pch)
        std::memcpy(text, pch, bytes);
    else
        std::memset(text, 0, bytes);
    text[len] = 0;
    return text;
}

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    std::size_t len = 0;
    while (psz[len]) ++len;
    if (len > kMaxUnits) return nullptr;
    return SysAllocStringLen(psz, static_cast<unsigned int>(len));
}

void SysFreeString(BSTR bstr) {
    // The allocation starts at the prefix, so the pointer must be one that SysAllocStringLen
    // returned.
    if (bstr) std::free(reinterpret_cast<unsigned char*>(bstr) - kPrefix);
}

unsigned int SysStringLen(BSTR bstr) {
    if (!bstr) return 0;
    std::uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<unsigned char*>(bstr) - kPrefix, kPrefix);
    return prefix / sizeof(OLECHAR);
}

}  // extern "C"

namespace ky {

BSTR BstrFromUtf16(std::u16string_view text) {
    // Checked before the cast, which would otherwise cut a huge size down to a small one.
    if (text.size() > kMaxUnits) return nullptr;
    return SysAllocStringLen(text.data(), static_cast<unsigned int>(text.size()));
}

BSTR BstrFromUtf8(std::string_view text) {
    try {
        return BstrFromUtf16(Utf8ToUtf16(text));
    } catch (...) {
        return nullptr;
    }
}

std::string Utf8FromBstr(const OLECHAR* bstr) {
    if (!bstr) return std::string();
    // Stops at the first zero unit, so text after an embedded zero is dropped although
    // SysStringLen counts it.
    std::size_t len = 0;
    while (bstr[len]) ++len;
    return Utf16ToUtf8(std::u16string_view(bstr, len));
}

}  // namespace ky
