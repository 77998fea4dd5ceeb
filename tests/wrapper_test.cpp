// The C++ wrapper's own work: UTF-8 in and out, and exceptions of callbacks kept away from the
// library and rethrown by the pump. (Its calls into the library run in the installed-package
// test, against the sandbox.)
#include <gtest/gtest.h>

#include <stdexcept>

#include "kyaccount/kyaccount.hpp"

namespace {

TEST(Wrapper, Utf8AndUtf16BothWays) {
    const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80";  // héllo and a non-BMP emoji
    const std::u16string wide = kyaccount::Utf16(text);
    EXPECT_EQ(wide, u"h\u00E9llo \U0001F600");
    EXPECT_EQ(kyaccount::Utf8(wide.data(), wide.size()), text);
    // Broken input becomes U+FFFD, one per bad byte or lone surrogate, and nothing is lost after.
    EXPECT_EQ(kyaccount::Utf16("a\xC3" "b\xFF" "c\xED\xA0\x80"), u"a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD");
    const char16_t lone[] = {u'x', 0xD800, u'y'};
    EXPECT_EQ(kyaccount::Utf8(lone, 3), "x\xEF\xBF\xBDy");
    {
        kyaccount::Bstr b(text);
        EXPECT_EQ(SysStringLen(b), wide.size());
        EXPECT_EQ(kyaccount::Utf8(b), text);
    }
    EXPECT_EQ(kyaccount::Utf8(static_cast<BSTR>(nullptr)), "");
}

TEST(Wrapper, CallbackExceptionIsKeptFromTheLibraryAndRethrownByPump) {
    int kicks = 0;
    kyaccount::Events events;
    events.onKickOut = [&] {
        ++kicks;
        throw std::runtime_error("from the application");
    };
    auto* sink = new kyaccount::detail::Sink(std::move(events));
    IKyUserEvents* asEvents = sink;
    // The library sees a plain S_OK, twice; the first exception is the one kept.
    EXPECT_EQ(asEvents->OnKickOut(), S_OK);
    EXPECT_EQ(asEvents->OnKickOut(), S_OK);
    EXPECT_EQ(asEvents->OnSessionTimeout(), S_OK);  // no callback set: nothing happens
    EXPECT_EQ(kicks, 2);
    EXPECT_THROW(kyaccount::Pump(0), std::runtime_error);
    EXPECT_NO_THROW(kyaccount::Pump(0));
    // The sink answers as Advise requires, and frees itself with its last reference.
    void* p = nullptr;
    EXPECT_EQ(asEvents->QueryInterface(IID_IKyUserEvents, &p), S_OK);
    EXPECT_EQ(p, asEvents);
    EXPECT_EQ(asEvents->QueryInterface(IID_IKyUser, &p), E_NOINTERFACE);
    EXPECT_EQ(asEvents->Release(), 1u);
    EXPECT_EQ(asEvents->Release(), 0u);
}

}  // namespace
