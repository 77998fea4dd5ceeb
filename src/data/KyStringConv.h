// Conversions between the component's UTF-8 text and the UTF-16 text of BSTRs and file paths.
//
// Invalid input never fails a conversion: each maximal ill-formed subsequence of UTF-8 and each
// unpaired surrogate of UTF-16 becomes U+FFFD. Embedded zeros are converted like any other
// character. Thread-safe; no global state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ky {

// `count` units of `text`; null, or a count of 0 or less, gives an empty result.
std::string Utf16ToUtf8(const char16_t* text, int count);
std::string Utf16ToUtf8(std::u16string_view text);

// `count` bytes of `text`; null, or a count of 0 or less, gives an empty result.
std::u16string Utf8ToUtf16(const char* text, int count);
std::u16string Utf8ToUtf16(std::string_view text);

// Number of UTF-16 units Utf8ToUtf16 produces for `text`, without converting it.
std::size_t Utf16LengthOfUtf8(std::string_view text);

}  // namespace ky
