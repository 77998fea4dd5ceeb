#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "support/temp_dir.h"

using namespace ky::platform;

namespace {

// The kit's folder, and what is in it.
class TempDir : public ky::testing::TempDir {
public:
    TempDir() : ky::testing::TempDir("kyfiles") {}
    // Names come in whatever order readdir gives, so a test expecting several has to sort them. A
    // folder that cannot be opened gives an empty list.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(path().c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
};

// Drops the result of the read: a missing file and an empty one both come back as an empty string.
std::string Read(const std::string& path) {
    std::string s;
    ReadWholeFile(path, s);
    return s;
}

}  // namespace

TEST(PlatformFiles, ReadWholeFileReportsWindowsNumbers) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Starts non-empty to show that a failed read clears the output instead of leaving old bytes
    // in it.
    std::string out = "stale";
    int err = 0;
    EXPECT_FALSE(ReadWholeFile(dir.path() + "missing", out, &err));
    EXPECT_EQ(err, kErrFileNotFound);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(ReadWholeFile(dir.path(), out, &err));  // a folder
    EXPECT_EQ(err, kErrAccessDenied);

    std::string big(300000, '\0');
    // Since 7 is odd, i * 7 runs through all 256 byte values, NUL and line ends included, so a
    // copy that treats the data as text would differ.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(WriteFileAtomic(dir.path() + "f", big, 0600, &err));
    EXPECT_EQ(err, 0);
    ASSERT_TRUE(ReadWholeFile(dir.path() + "f", out));
    EXPECT_EQ(out, big);
    struct stat st{};
    ASSERT_EQ(stat((dir.path() + "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PlatformFiles, AtomicReplaceShowsReadersOldOrNewOnly) {
    TempDir dir;
    const std::string path = dir.path() + "portal.dat";
    // Different lengths and letters, so a cut or mixed read equals neither string.
    const std::string a(100000, 'a'), b(250000, 'b');
    ASSERT_TRUE(WriteFileAtomic(path, a));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string s;
            // A failed read counts as torn too: the name must not vanish for a moment while the
            // file is replaced.
            if (!ReadWholeFile(path, s) || (s != a && s != b)) torn.fetch_add(1);
        }
    });
    // The file starts as a and round 0 writes b, so every round really changes the contents.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(WriteFileAtomic(path, i % 2 ? a : b));
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"portal.dat"});  // no temporary left
}

TEST(PlatformFiles, FailedReplaceLeavesTargetAndNoTemporary) {
    TempDir dir;
    // A folder in the target's place: the rename fails after the temporary was written.
    const std::string target = dir.path() + "target";
    ASSERT_TRUE(CreateDirectories(target + "/inner"));
    int err = 0;
    EXPECT_FALSE(WriteFileAtomic(target, "new bytes", 0644, &err));
    EXPECT_NE(err, 0);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"target"});
    EXPECT_TRUE(CreateDirectories(target + "/inner"));  // still the folder it was

    // The parent folder is not created on the way; its absence is reported as file not found.
    EXPECT_FALSE(WriteFileAtomic(dir.path() + "no/such/folder/file", "x", 0644, &err));
    EXPECT_EQ(err, kErrFileNotFound);
}

// What a killed writer may leave beside a file, and what the next opener removes of it: only
// the writer's own temporary names, never a name a person may give a file, however old.
TEST(PlatformFiles, StaleTemporariesOfDeadWritersAreRemoved) {
    TempDir dir;
    const std::string target = dir.path() + "data.dat";
    ASSERT_TRUE(WriteFileAtomic(target, "current"));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"data.dat"});  // no temporary stays

    pid_t dead = fork();  // a pid that surely ended
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string deadTemp = TemporaryPathFor("data.dat", dead, "Ab12Cd");
    const std::string liveTemp = TemporaryPathFor("data.dat", getpid(), "Ab12Cd");
    const std::string deadPid = std::to_string(dead);
    const struct {
        std::string name;
        bool removed;
    } rows[] = {
        {deadTemp, true},
        {TemporaryPathFor("data.dat", dead, "zzzzzz"), true},
        {liveTemp, false},                                  // its writer may still rename it
        {"data.dat.backup", false},                         // a person's own copies
        {"data.dat.before", false},
        {"data.dat.tmp-" + deadPid + "-backup", false},     // the form of earlier versions
        {"data.dat.tmp-" + deadPid + "-Ab12Cd", false},
        {"data.datXYZ123", false},
        {"other.dat.~kytmp-" + deadPid + "-Ab12Cd", false}, // another file's
        {deadTemp + "x", false},
        {deadTemp.substr(0, deadTemp.size() - 1), false},
        {"data.dat.~kytmp-+" + deadPid + "-Ab12Cd", false},
        {"data.dat.~kytmp-" + deadPid + "-Ab.2Cd", false},
    };
    // Every candidate is old: age decides nothing.
    const struct timespec aDayAgo[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
    for (const auto& row : rows) {
        ASSERT_TRUE(WriteFileAtomic(dir.path() + row.name, "x")) << row.name;
        ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() + row.name).c_str(), aDayAgo, 0), 0);
    }
    const std::string folderNamedSo = TemporaryPathFor("data.dat", dead, "Folder");
    ASSERT_TRUE(CreateDirectories(dir.path() + folderNamedSo));  // not a file: it stays

    EXPECT_EQ(RemoveStaleTemporaries(target), 2);
    for (const auto& row : rows)
        EXPECT_EQ(FileExists(dir.path() + row.name), !row.removed) << row.name;
    EXPECT_TRUE(CreateDirectories(dir.path() + folderNamedSo));
    EXPECT_EQ(Read(target), "current");
}

TEST(PlatformFiles, ReadWholeFileRefusesAFileAboveTheCap) {
    TempDir dir;
    ASSERT_TRUE(WriteFileAtomic(dir.path() + "f", "12345"));
    std::string out = "x";
    int err = 0;
    // The cap is inclusive: five bytes are refused at 4 and read at 5.
    EXPECT_FALSE(ReadWholeFile(dir.path() + "f", out, &err, 4));
    EXPECT_EQ(err, kErrFileTooLarge);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(ReadWholeFile(dir.path() + "f", out, &err, 5));
    EXPECT_EQ(out, "12345");
}

TEST(PlatformFiles, ExistsDeleteAndFolders) {
    TempDir dir;
    const std::string nested = dir.path() + "a/b/c/";
    EXPECT_TRUE(CreateDirectories(nested));
    EXPECT_TRUE(CreateDirectories(nested));  // already there
    // FileExists answers for files alone; a folder gives false.
    EXPECT_FALSE(FileExists(nested));
    ASSERT_TRUE(WriteFileAtomic(nested + "f", "x"));
    EXPECT_TRUE(FileExists(nested + "f"));
    EXPECT_FALSE(CreateDirectories(nested + "f/g"));
    EXPECT_FALSE(CreateDirectories(nested + "f"));  // a file where the folder should be
    EXPECT_EQ(GetLastError(), kErrPathNotFound);
    EXPECT_TRUE(DeleteFileAt(nested + "f"));
    EXPECT_FALSE(FileExists(nested + "f"));
    EXPECT_FALSE(DeleteFileAt(nested + "f"));
    EXPECT_EQ(GetLastError(), kErrFileNotFound);
}

TEST(PlatformFiles, ProcessPaths) {
    const std::string exe = ExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "ky_tests");
    // The folder keeps its trailing slash, so a file name can be appended directly.
    EXPECT_EQ(ExecutableFolder(), exe.substr(0, exe.rfind('/') + 1));
    EXPECT_EQ(ModulePath(), exe);  // the tests link the component statically
    const std::string tmp = TempFolder();
    ASSERT_FALSE(tmp.empty());
    EXPECT_EQ(tmp.back(), '/');
}

namespace {

// Each line here feeds a case in the tests below, such as matched and unmatched quotes, blanks
// around a value, an empty value and two-byte characters. The line ends are CRLF, and edits have
// to keep them. Changing a line means changing the expected results that depend on it.
const char kProfile[] =
    "; update configuration\r\n"
    "[KyAccount]\r\n"
    "version = 1.0.9.3\r\n"
    "url=\"http://127.0.0.1:8080/KyAccount.dll\"\r\n"
    "single = 'quoted'\r\n"
    "unbalanced = \"open'\r\n"
    "inner = a \"b\" c\r\n"
    "empty =\r\n"
    "spaced =   a b  \r\n"
    "utf8 = \xC3\xA9\xC3\xA9\xC3\xA9\r\n"
    "number = 42\r\n"
    "negative =  -7 apples\r\n"
    "word = abc\r\n"
    "\r\n"
    "[ Other ]\r\n"
    "version=9.9.9.9\r\n";

}  // namespace

TEST(PlatformProfile, StringReadsAsWindowsDoes) {
    TempDir dir;
    const std::string ini = dir.path() + "KyAccount.ini";
    ASSERT_TRUE(WriteFileAtomic(ini, kProfile));
    const struct {
        const char* file;
        const char* section;
        const char* key;
        const char* def;
        // The size counts a closing NUL, as a Windows buffer would: size 4 leaves room for "1.0",
        // and sizes 1 and 0 leave none. For the utf8 key, 4 leaves three bytes; the first
        // character takes two and the second does not fit whole, so two are returned.
        std::uint32_t size;
        const char* want;
        // Tells a missing key from an empty value: "empty =" gives an empty string with false,
        // whereas an absent key gives true even when the default is itself empty.
        bool usedDefault;
    } cases[] = {
        {nullptr, "KyAccount", "version", "", 1024, "1.0.9.3", false},
        {nullptr, "KYACCOUNT", "VERSION", "", 1024, "1.0.9.3", false},
        {nullptr, "other", "version", "", 1024, "9.9.9.9", false},
        {nullptr, "KyAccount", "url", "", 1024, "http://127.0.0.1:8080/KyAccount.dll", false},
        {nullptr, "KyAccount", "single", "", 1024, "quoted", false},
        {nullptr, "KyAccount", "unbalanced", "", 1024, "\"open'", false},
        {nullptr, "KyAccount", "inner", "", 1024, "a \"b\" c", false},
        {nullptr, "KyAccount", "empty", "dflt", 1024, "", false},
        {nullptr, "KyAccount", "spaced", "", 1024, "a b", false},
        {nullptr, "KyAccount", "absent", "dflt  ", 1024, "dflt", true},
        {nullptr, "KyAccount", "absent", "", 1024, "", true},
        {nullptr, "Nowhere", "version", "d", 1024, "d", true},
        {"missing.ini", "KyAccount", "version", "d", 1024, "d", true},
        {nullptr, "KyAccount", "version", "", 4, "1.0", false},
        {nullptr, "KyAccount", "absent", "default", 3, "de", true},
        {nullptr, "KyAccount", "version", "", 1, "", false},
        {nullptr, "KyAccount", "version", "", 0, "", false},
        {nullptr, "KyAccount", "utf8", "", 4, "\xC3\xA9", false},  // not cut inside a character
        {nullptr, "KyAccount", "; update configuration", "d", 1024, "d", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key + " size " + std::to_string(c.size));
        std::string out = "stale";
        // Starts as the opposite of the expected value, so the check passes only if the call
        // writes it.
        bool usedDefault = !c.usedDefault;
        const std::string file = c.file ? dir.path() + c.file : ini;
        const std::uint32_t n =
            GetProfileString(file, c.section, c.key, c.def, out, c.size, &usedDefault);
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(n, out.size());
        EXPECT_EQ(usedDefault, c.usedDefault);
    }
}

TEST(PlatformProfile, IntReadsLeadingNumber) {
    TempDir dir;
    const std::string ini = dir.path() + "p.ini";
    ASSERT_TRUE(WriteFileAtomic(ini, kProfile));
    const struct {
        const char* key;
        int want;
    } cases[] = {{"number", 42}, {"negative", -7}, {"word", 0}, {"empty", 5}, {"absent", 5}};
    // Text that is no number gives 0, not the default, and reading stops at the first character
    // that does not fit, so "-7 apples" is -7. An empty value gives the default 5 here, although
    // the string reader treats that key as present.
    for (const auto& c : cases) EXPECT_EQ(GetProfileInt(ini, "KyAccount", c.key, 5), c.want) << c.key;
}

TEST(PlatformProfile, WritesKeepTheRestOfTheFile) {
    TempDir dir;
    const std::string ini = dir.path() + "w.ini";
    // The file does not exist yet: the write creates it with plain \n line ends, while later
    // additions to the CRLF text use CRLF.
    ASSERT_TRUE(WriteProfileString(ini, "KyAccount", "version", "1.0.0.1"));
    EXPECT_EQ(Read(ini), "[KyAccount]\nversion=1.0.0.1\n");

    ASSERT_TRUE(WriteFileAtomic(ini, kProfile));
    // Section and key match in any case. The header keeps its spelling, but the key line is
    // rewritten as the caller spelled it and without blanks around the equals sign.
    ASSERT_TRUE(WriteProfileString(ini, "kyaccount", "VERSION", "2.0.0.0"));
    ASSERT_TRUE(WriteProfileString(ini, "Other", "added", "x y"));
    ASSERT_TRUE(WriteProfileString(ini, "New", "k", "v"));
    std::string expected = kProfile;
    expected.replace(expected.find("version = 1.0.9.3"), 17, "VERSION=2.0.0.0");
    // Other is the last section, so its new key lands at the end of the text, and the new section
    // follows it.
    expected += "added=x y\r\n[New]\r\nk=v\r\n";
    EXPECT_EQ(Read(ini), expected);  // comment, blank line and line ends kept

    ASSERT_TRUE(DeleteProfileKey(ini, "KyAccount", "url"));
    std::string out;
    bool usedDefault = false;
    GetProfileString(ini, "KyAccount", "url", "", out, 1024, &usedDefault);
    EXPECT_TRUE(usedDefault);
    ASSERT_TRUE(WriteProfileString(ini, "other", "", ""));  // empty key: whole section
    GetProfileString(ini, "Other", "version", "gone", out, 1024);
    EXPECT_EQ(out, "gone");
    // Removing Other must stop at the next header, so New, which follows it, still has its key.
    GetProfileString(ini, "New", "k", "", out, 1024);
    EXPECT_EQ(out, "v");
}

TEST(PlatformProfile, RefusesWritesThatWouldChangeTheStructure) {
    TempDir dir;
    const std::string ini = dir.path() + "r.ini";
    ASSERT_TRUE(WriteProfileString(ini, "S", "k", "v"));
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {{"S", "k", "v\n[Evil]\nurl=x"}, {"S", "k", "v\rw"}, {"S", "a=b", "v"},
                 {"S]", "k", "v"},              {"", "k", "v"},      {"S\nT", "k", "v"},
                 {"S", ";k", "v"}};
    // Each text would read back as something else: a line break in a value starts a new line, an
    // equals sign in a key moves the split, a closing bracket ends the section name early, and a
    // leading semicolon makes a comment.
    for (const auto& c : cases) {
        EXPECT_FALSE(WriteProfileString(ini, c.section, c.key, c.value)) << c.section << "/" << c.key;
        EXPECT_EQ(GetLastError(), kErrInvalidParameter);
    }
    // The refusals come before any change, so the file still holds just the first write.
    EXPECT_EQ(Read(ini), "[S]\nk=v\n");
}
