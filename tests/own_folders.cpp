// Every test of this binary runs with HOME, the XDG folders and the component's machine-wide
// data folder inside a folder of the process's own under $TMPDIR, removed when the tests end:
// nothing a test starts (the library, the command-line client, a helper) writes to the user's
// home or to /var/lib/kyaccount. TMPDIR itself stays, so what a test leaves there is still seen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace {

class OwnFolders : public ::testing::Environment {
public:
    void SetUp() override {
        m_dir.emplace("ky-tests-own");
        ASSERT_FALSE(m_dir->path().empty());
        const std::string home = *m_dir / "home";
        std::error_code ec;
        std::filesystem::create_directories(home, ec);
        std::filesystem::create_directories(*m_dir / "common", ec);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        ::setenv("KYACCOUNT_COMMON_DATA", (*m_dir / "common/").c_str(), 1);
    }
    void TearDown() override { m_dir.reset(); }

private:
    std::optional<ky::testing::TempDir> m_dir;  // made only when tests run, not when listed
};

[[maybe_unused]] ::testing::Environment* const kOwnFolders =
    ::testing::AddGlobalTestEnvironment(new OwnFolders);

}  // namespace
