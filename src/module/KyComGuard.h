// Checks at the COM boundary. A C caller passes every REFIID and REFCLSID as a pointer and may
// pass NULL; the C++ side sees a reference, which the compiler assumes is never null and would
// fold a plain comparison away.
#pragma once

#include "kyaccount/ky_com.h"

namespace ky {

// True when the pointer behind a reference argument is null. The empty asm hides where the
// address came from, so the test stays in the code.
inline bool IsNullAddress(const void* p) {
    asm("" : "+r"(p));
    return p == nullptr;
}

}  // namespace ky

// `ref` names a reference parameter (REFIID, REFCLSID): true when the caller passed NULL for it.
// Takes the address only; nothing reads through the reference.
#define KY_NULL_REF(ref) (::ky::IsNullAddress(&(ref)))
