// The clock checker's reading of a daytime reply: any bytes a server sends.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/TimeChecker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > ky::CTimeChecker::kMaxReplyBytes) size = ky::CTimeChecker::kMaxReplyBytes;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    ky::CTimeChecker::NetTime t;
    if (!ky::CTimeChecker::ParseServerTime(reply, t)) return 0;
    // A reply that parsed is a real date and time: it converts back to itself.
    if (t.second < 60) {
        ky::CTimeChecker::NetTime back =
            ky::CTimeChecker::FromUnixTime(ky::CTimeChecker::ToUnixTime(t));
        if (back.year != t.year || back.month != t.month || back.day != t.day ||
            back.hour != t.hour || back.minute != t.minute || back.second != t.second)
            std::abort();
    }
    ky::CTimeChecker::IsTimeCorrect(t, 1767225600);
    return 0;
}
