// BSTRs at the COM boundary: the text inside the component is UTF-8, BSTRs are UTF-16.
//
// Conversions never fail on bad input: invalid UTF-8 and unpaired surrogates become U+FFFD. A
// null BSTR reads as the empty text. Nothing here throws except std::bad_alloc from the
// std::string results.
#pragma once

#include <string>
#include <string_view>

#include "data/KyStringConv.h"
#include "kyaccount/ky_com.h"

namespace ky {

// A new BSTR holding `text`; nullptr when memory is short.
BSTR BstrFromUtf8(std::string_view text);
BSTR BstrFromUtf16(std::u16string_view text);

// The text of a BSTR argument as UTF-8, read up to its terminator (so a plain zero-terminated
// UTF-16 string is read the same way).
std::string Utf8FromBstr(const OLECHAR* bstr);


// Owns one BSTR for the length of a call.
class CBstrHolder {
public:
    explicit CBstrHolder(BSTR bstr) : m_bstr(bstr) {}
    ~CBstrHolder() { SysFreeString(m_bstr); }
    CBstrHolder(const CBstrHolder&) = delete;
    CBstrHolder& operator=(const CBstrHolder&) = delete;
    BSTR get() const { return m_bstr; }

private:
    BSTR m_bstr;
};

}  // namespace ky
