#include "SandboxCaptcha.h"

#include <gd.h>
#include <gdfontg.h>

#include <cstdio>
#include <memory>

#include "Sandbox.h"
#include "data/KyBase64.h"
#include "SandboxService.h"

namespace ky::sandbox {

namespace {

constexpr std::size_t kMaxIssued = 4096;  // oldest keys go first beyond this

unsigned RandomBelow(unsigned n) {
    unsigned char b[4] = {};
    RandomBytes(b, sizeof b);
    const unsigned v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned>(b[3]) << 24);
    return v % n;
}

}  // namespace

SandboxCaptcha::SandboxCaptcha(std::chrono::seconds lifetime) : m_lifetime(lifetime) {}

std::string SandboxCaptcha::DrawJpeg(const std::string& code) {
    gdImagePtr im = gdImageCreateTrueColor(kPictureWidth, kPictureHeight);
    if (!im) return {};
    gdImageFilledRectangle(im, 0, 0, kPictureWidth - 1, kPictureHeight - 1,
                           gdTrueColor(235, 240, 230));
    // Some noise behind the code, as a real picture service draws it.
    for (int i = 0; i < 6; ++i)
        gdImageLine(im, static_cast<int>(RandomBelow(kPictureWidth)), static_cast<int>(RandomBelow(kPictureHeight)),
                    static_cast<int>(RandomBelow(kPictureWidth)), static_cast<int>(RandomBelow(kPictureHeight)),
                    gdTrueColor(170 + static_cast<int>(RandomBelow(60)), 170, 190));
    gdFontPtr font = gdFontGetGiant();
    const int step = 22;
    // Centres the row of characters. For four digits this is (120 - 88) / 2 + 6 = 22, so they
    // start at x = 22, 44, 66 and 88. A much longer code would run off the picture.
    const int x0 = (kPictureWidth - step * static_cast<int>(code.size())) / 2 + 6;
    for (std::size_t i = 0; i < code.size(); ++i) {
        // Each character gets its own height, from 3 pixels above the centred position to 3 below.
        const int y = (kPictureHeight - font->h) / 2 - 3 + static_cast<int>(RandomBelow(7));
        const int colour = gdTrueColor(20 + static_cast<int>(RandomBelow(60)), 40, 90);
        // Each character twice, one pixel apart: a bolder glyph than the bitmap font's own.
        gdImageChar(im, font, x0 + static_cast<int>(i) * step, y, static_cast<unsigned char>(code[i]), colour);
        gdImageChar(im, font, x0 + static_cast<int>(i) * step + 1, y, static_cast<unsigned char>(code[i]), colour);
    }
    int size = 0;
    void* bytes = gdImageJpegPtr(im, &size, 85);
    gdImageDestroy(im);
    // The buffer belongs to gd and must go back through gdFree on both paths; the string below
    // takes a copy first.
    if (!bytes || size <= 0) {
        if (bytes) gdFree(bytes);
        return {};
    }
    std::string jpeg(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
    gdFree(bytes);
    return jpeg;
}

SandboxCaptcha::Picture SandboxCaptcha::Issue(const std::string& type) {
    Picture p;
    for (int i = 0; i < 4; ++i) p.code += static_cast<char>('0' + RandomBelow(10));
    p.key = RandomHex(16);
    p.setCookie = "verifykey=" + p.key + "; Path=/; HttpOnly";
    p.jpeg = DrawJpeg(p.code);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_issued.size() >= kMaxIssued) {
        auto oldest = m_issued.begin();
        for (auto it = m_issued.begin(); it != m_issued.end(); ++it)
            if (it->second.at < oldest->second.at) oldest = it;
        m_issued.erase(oldest);
    }
    m_issued[p.key] = Issued{p.code, std::chrono::steady_clock::now()};
    m_last = Shown{type, p.code, p.jpeg,
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()};
    return p;
}

bool SandboxCaptcha::Check(const std::string& key, const std::string& code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_issued.find(key);
    if (it == m_issued.end()) return false;
    // A copy, because the erase below destroys the entry. Erasing before the comparison is what
    // makes a wrong guess use up the key too.
    const Issued issued = it->second;
    m_issued.erase(it);
    // An age of exactly the lifetime still passes. The steady clock keeps changes of the system
    // time from shortening or stretching it.
    return std::chrono::steady_clock::now() - issued.at <= m_lifetime && !code.empty() &&
           code == issued.code;
}

std::string SandboxCaptcha::LastCode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last.code;
}

SandboxCaptcha::Shown SandboxCaptcha::Last() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
}

void RegisterCaptcha(Sandbox& sandbox) {
    auto captcha = std::make_shared<SandboxCaptcha>();
    sandbox.Service().SetVerifyCheck(
        [captcha](const Account& account, const std::string& code, const std::string& key) {
            // A login that fetched no picture may still carry the account's own code (the
            // accounts file, POST /control/captcha); one with a picture's key must match it.
            if (key.empty()) return !account.verifyCode.empty() && code == account.verifyCode;
            return captcha->Check(key, code);
        });
    sandbox.Route(Host::kPicture, "/image", [captcha](const Request& r) {
        const std::string type = r.Query("t");
        if (type.empty()) return Reply{400, "no verify type\n", "text/plain"};
        const SandboxCaptcha::Picture p = captcha->Issue(type);
        if (p.jpeg.empty()) return Reply{500, "picture not drawn\n", "text/plain"};
        std::printf("verification picture for \"%s\" shows %s\n", type.c_str(), p.code.c_str());
        std::fflush(stdout);
        Reply reply{200, p.jpeg, "image/jpeg"};
        reply.headers = {{"Set-Cookie", p.setCookie}, {"Cache-Control", "no-store"}};
        return reply;
    });
    sandbox.Control("GET", "/control/captcha",
                    "the last verification picture: code, verify type, time, the JPEG as a data: URL",
                    [captcha](const ControlRequest&) {
                        const SandboxCaptcha::Shown last = captcha->Last();
                        Json::Value body(Json::objectValue);
                        body["code"] = last.code;
                        body["type"] = last.type;
                        body["timeMs"] = Json::Int64(last.timeMs);
                        std::string b64;
                        body["picture"] = !last.jpeg.empty() && Base64EncodeString(last.jpeg, b64)
                                              ? "data:image/jpeg;base64," + b64
                                              : "";
                        return ControlOk(body);
                    });
}

}  // namespace ky::sandbox
