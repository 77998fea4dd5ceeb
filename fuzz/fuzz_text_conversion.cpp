// The text conversions of caller and server strings: UTF-8 from the service and from the C++
// wrapper's callers, UTF-16 from BSTRs and file paths.
//
// Input: the first byte picks the reading; the rest is UTF-8 text, or UTF-16 units (two bytes
// each, little-endian).
//
// Invariants: every output is well-formed (no lone surrogate, no ill-formed UTF-8); a
// well-formed input comes back unchanged through the other encoding; the length helper agrees
// with the conversion; the BSTR helpers and the C++ wrapper agree with the library on
// well-formed text, and a BSTR keeps every unit (embedded zeros included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kyaccount/kyaccount.hpp"
#include "data/KyStringConv.h"
#include "module/KyBstr.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// Well-formed UTF-8 by the Unicode definition (shortest forms, no surrogates, <= U+10FFFF).
bool WellFormedUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp, min;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c >> 5) == 6) {
            n = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c >> 4) == 14) {
            n = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c >> 3) == 30) {
            n = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
        i += n;
    }
    return true;
}

bool WellFormedUtf16(const std::u16string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] >= 0xD800 && s[i] < 0xDC00) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] >= 0xE000) return false;
            ++i;
        } else if (s[i] >= 0xDC00 && s[i] < 0xE000) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool asUtf16 = data[0] & 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;
    if (!asUtf16) {
        const std::string in(bytes, n);
        const std::u16string wide = ky::Utf8ToUtf16(in);
        Check(WellFormedUtf16(wide));
        Check(ky::Utf16LengthOfUtf8(in) == wide.size());
        const std::string back = ky::Utf16ToUtf8(wide);
        Check(WellFormedUtf8(back));
        Check(ky::Utf8ToUtf16(back) == wide);  // once repaired, stable
        BSTR b = ky::BstrFromUtf8(in);
        Check(b != nullptr && SysStringLen(b) == wide.size());
        // A BSTR argument is read up to its terminator.
        Check(ky::Utf8FromBstr(b) == ky::Utf16ToUtf8(wide.substr(0, wide.find(u'\0'))));
        SysFreeString(b);
        const std::u16string viaWrapper = kyaccount::Utf16(in);
        Check(WellFormedUtf16(viaWrapper));
        if (WellFormedUtf8(in)) {
            Check(back == in);
            Check(viaWrapper == wide);
        }
    } else {
        std::u16string in(n / 2, u'\0');
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
        const std::string narrow = ky::Utf16ToUtf8(in);
        Check(WellFormedUtf8(narrow));
        const std::u16string back = ky::Utf8ToUtf16(narrow);
        Check(WellFormedUtf16(back));
        Check(ky::Utf16ToUtf8(back) == narrow);
        const std::string viaWrapper = kyaccount::Utf8(in.data(), in.size());
        Check(WellFormedUtf8(viaWrapper));
        BSTR b = ky::BstrFromUtf16(in);
        Check(b != nullptr && SysStringLen(b) == in.size());
        Check(std::u16string(b, SysStringLen(b)) == in);
        SysFreeString(b);
        if (WellFormedUtf16(in)) {
            Check(back == in);
            Check(viaWrapper == narrow);
        }
    }
    return 0;
}
