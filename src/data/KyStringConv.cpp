/*
 * Both directions pass through single code points: UTF-8 bytes or UTF-16 surrogates are decoded
 * into a char32_t, which is then encoded in the other form. Ill-formed input is replaced while
 * decoding, so the encoding steps never see a surrogate or a value above U+10FFFF. The
 * pointer-and-count overloads check their arguments and forward to the string_view ones, and the
 * length count shares the UTF-8 decoder with the conversion so both agree on malformed text.
 */
#include "data/KyStringConv.h"

#include <cstdint>

namespace ky {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing past it. An ill-formed sequence is consumed up to
// its maximal subpart (the longest prefix that could still have begun a valid sequence) and
// yields U+FFFD, so every byte is consumed exactly once.
char32_t DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t& i) {
    // Callers must pass i < n; this first read is not checked.
    const unsigned char b = s[i++];
    if (b < 0x80) return b;
    int need;
    // Range for the next continuation byte. Some lead bytes narrow it for the second byte only,
    // and the loop widens it again afterwards.
    unsigned char lower = 0x80, upper = 0xBF;
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lower = 0xA0;  // overlong
        if (b == 0xED) upper = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lower = 0x90;  // overlong
        if (b == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
        return kReplacement;
    }
    for (int k = 0; k < need; ++k) {
        // The offending byte is left unconsumed and starts the next code point: E2 82 41 gives
        // U+FFFD, then "A".
        if (i >= n || s[i] < lower || s[i] > upper) return kReplacement;
        cp = (cp << 6) | (s[i++] & 0x3F);
        lower = 0x80;
        upper = 0xBF;
    }
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Three bytes per unit is the worst case, since a surrogate pair makes four bytes from two
    // units.
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size();) {
        const char16_t u = text[i++];
        char32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. When no low surrogate
            // follows, the next unit is not consumed and gets converted by itself.
            if (i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
                cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i++]) - 0xDC00);
            else
                cp = kReplacement;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::string Utf16ToUtf8(const char16_t* text, int count) {
    if (text == nullptr || count <= 0) return {};
    return Utf16ToUtf8(std::u16string_view(text, static_cast<std::size_t>(count)));
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: no sequence yields more units than it has bytes.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = DecodeUtf8(s, text.size(), i);
        if (cp >= 0x10000) {
            // The inverse of the pair decoding: U+1F600 less 0x10000 is 0xF600, whose upper bits
            // 0x3D give D83D and lower ten bits 0x200 give DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(const char* text, int count) {
    if (text == nullptr || count <= 0) return {};
    return Utf8ToUtf16(std::string_view(text, static_cast<std::size_t>(count)));
}

std::size_t Utf16LengthOfUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        // ASCII runs dominate trace text; skip the decoder for them.
        if (s[i] < 0x80) {
            ++i;
            ++units;
            continue;
        }
        units += DecodeUtf8(s, text.size(), i) >= 0x10000 ? 2 : 1;
    }
    return units;
}

}  // namespace ky
