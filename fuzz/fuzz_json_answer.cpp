// The answer reader on arbitrary bytes: no exception escapes, every read is answered, and the
// number conversion agrees with the C library.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/KyJson.h"

namespace {

void ReadAll(ky::CJsonReader& reader, const Json::Value& obj, int depth) {
    if (depth > 3) return;
    reader.String("errorCode");
    reader.Int64("userID");
    if (obj.isObject()) {
        for (const std::string& name : obj.getMemberNames()) {
            reader.String(name.c_str());
            reader.ForEach(name.c_str(), [&](ky::CJsonReader& element) {
                // Element readers see only their own object; the walk below reads it.
                element.Int("vasid");
            });
            if (const Json::Value* member = obj.find(name.data(), name.data() + name.size())) {
                ky::CJsonReader child(*member);
                ReadAll(child, *member, depth + 1);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    Json::Value root;
    if (ky::ParseJsonAnswer(text, root)) {
        ky::CJsonReader reader(root);
        ReadAll(reader, root, 0);
        const bool readable = root.isObject() || root.isNull();
        if (!readable && reader.Usable()) std::abort();
        static const char kCode[] = "errorCode";
        const Json::Value* code = root.isObject() ? root.find(kCode, kCode + 9) : nullptr;
        const bool codeIsText = readable && !(code && (code->isArray() || code->isObject()));
        std::string out;
        if (ky::ReadString(root, "errorCode", out) != codeIsText) std::abort();
    } else if (!root.isNull()) {
        std::abort();
    }

    const char* cstr = text.c_str();  // the C functions stop at the first NUL, as we do
    if (ky::KyAtoi64(text) != std::atoll(cstr) || ky::KyAtoi(text) != std::atoi(cstr))
        std::abort();
    return 0;
}
