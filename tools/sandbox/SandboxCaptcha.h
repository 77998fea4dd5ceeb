// The sandbox's verification picture service: "GET /image?t=TYPE" answers a JPEG picture that
// shows a new code, drawn with libgd, and a cookie "verifykey=KEY" naming it. A password login
// that must carry a code passes only with a key this service issued, within its lifetime, and
// the code of that very picture; each key is good for one check, right or wrong.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ky::sandbox {

class Sandbox;

constexpr int kPictureWidth = 120;
constexpr int kPictureHeight = 40;

class SandboxCaptcha {
public:
    struct Picture {
        std::string jpeg;  // empty when it could not be drawn
        std::string key;
        std::string code;
        std::string setCookie;  // the answer's "Set-Cookie" value
    };

    explicit SandboxCaptcha(std::chrono::seconds lifetime = std::chrono::seconds(300));

    // A new code and key for the verify type `type`, and the picture showing the code.
    Picture Issue(const std::string& type);
    // True when `key` names a live picture and `code` is what it shows. The key is used up.
    bool Check(const std::string& key, const std::string& code);

    // The code of the picture issued last ("" before the first): for the console and the demo,
    // which stand in for the user's eyes.
    std::string LastCode() const;
    // The last picture issued, for the console: empty jpeg before the first.
    struct Shown {
        std::string type, code, jpeg;
        std::int64_t timeMs = 0;  // wall clock
    };
    Shown Last() const;

    // A JPEG of kPictureWidth x kPictureHeight showing `code`.
    static std::string DrawJpeg(const std::string& code);

private:
    struct Issued {
        std::string code;
        std::chrono::steady_clock::time_point at;
    };
    mutable std::mutex m_mutex;
    std::chrono::seconds m_lifetime;
    std::map<std::string, Issued> m_issued;
    Shown m_last;
};

// Plugs the picture service into the sandbox: "/image" on the picture host, the login's
// verification check (a login carrying a picture's key needs that picture's code; one without a
// key, the account's own code as before), "GET /control/captcha" (the code and picture shown
// last), and one
// line on standard output per picture naming its code (the sandbox stands in for the user's
// eyes).
void RegisterCaptcha(Sandbox& sandbox);

}  // namespace ky::sandbox
