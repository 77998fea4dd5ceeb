// A folder of a test's own under $TMPDIR (else /tmp), removed with everything in it when the
// object goes. Header only, for the tests and the kit alike.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace ky::testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "ky-test") {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data())) m_path = tmpl + "/";
    }
    ~TempDir() { Remove(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder with a trailing '/'; empty when it could not be made.
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + name; }

    void Remove() {
        if (m_path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }

private:
    std::string m_path;
};

}  // namespace ky::testing
