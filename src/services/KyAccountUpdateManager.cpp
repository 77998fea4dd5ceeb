#include "services/KyAccountUpdateManager.h"

#include <climits>
#include <cstdio>

#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/library_replace.h"

namespace ky {
namespace {

constexpr const char* kReplaceFileW = "CKyAccountUpdateManager::ReplaceFileW";

// A path without a slash is returned whole, so a bare file name still compares correctly in Init.
std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The longest result, "65535.65535.65535.65535", takes 23 characters and its terminator, so 32
// bytes cannot truncate. ReplaceFile compares this exact form with the announced text, so a change
// of format here would make announced versions stop matching.
std::string VersionText(const std::uint16_t v[4]) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    return text;
}

// The file's bytes when it is no larger than `maxBytes`.
bool ReadBounded(const std::string& path, std::uint64_t maxBytes, std::string& out, bool& tooLarge) {
    int err = 0;
    const bool ok = platform::ReadWholeFile(path, out, &err, static_cast<std::size_t>(maxBytes));
    tooLarge = !ok && err == platform::kErrFileTooLarge;
    return ok;
}

// The version marker of a library file's bytes (a signature trailer excluded).
bool VersionOfBytes(const std::string& bytes, std::uint16_t v[4]) {
    return platform::FindFileVersion(platform::SignedContent(bytes), v);
}

class CHttpFileDownload final : public CKyUpdateDownload {
public:
    explicit CHttpFileDownload(win32::net::asyn_http_file_event* event) : m_file(event) {
        m_file.set_timeout(CKyAccountUpdateManager::kDownloadTimeoutMs);
        // The host rule of the file address holds for wherever a redirect would lead.
        m_file.set_same_origin_redirects(true);
    }
    bool download(int nId, const std::string& url, const std::string& path, std::uint64_t maxBytes,
                  std::uint32_t deadlineMs) override {
        m_file.set_max_bytes(maxBytes);
        m_file.set_deadline(deadlineMs);
        return m_file.download(nId, url, {}, path);
    }
    void reset() override { m_file.reset(); }

private:
    win32::net::asyn_http_file m_file;
};

}  // namespace

CKyAccountUpdateManager& CKyAccountUpdateManager::GetInstance() {
    static CKyAccountUpdateManager instance;
    return instance;
}

CKyAccountUpdateManager::CKyAccountUpdateManager() = default;

CKyAccountUpdateManager::~CKyAccountUpdateManager() {
    // At unload a download may still run; it is abandoned on its own thread only (elsewhere its
    // sockets belong to a loop that is gone or not ours).
    if (!m_file) return;
    // An idle download made on another thread falls through both branches and is destroyed
    // normally with the member. The release is a deliberate leak: it keeps the destructor of a
    // running download from executing on the wrong thread.
    if (m_fileThread == std::this_thread::get_id()) m_file->reset();
    else if (m_bDownloading) (void)m_file.release();
}

void CKyAccountUpdateManager::SetPublisherKeysForTesting(std::vector<platform::PublicKey> keys) {
    m_bKeysForTesting = true;
    m_keysForTesting = std::move(keys);
}

// Records the calling thread as the download's owner, which the destructor relies on. The flag
// stops StartUpdate from replacing the injected object, even when Init runs on another thread.
void CKyAccountUpdateManager::SetDownloadForTesting(std::unique_ptr<CKyUpdateDownload> download) {
    m_file = std::move(download);
    m_fileThread = std::this_thread::get_id();
    m_bDownloadForTesting = true;
}

// The flag decides, not the size of the list, so a test can install an empty key set without
// falling back to the compiled-in keys.
const std::vector<platform::PublicKey>& CKyAccountUpdateManager::Keys() const {
    return m_bKeysForTesting ? m_keysForTesting : platform::TrustedPublisherKeys();
}

bool CKyAccountUpdateManager::IsBusyForTesting() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_passThread != std::thread::id();
}

// Succeeds for a free manager and also for the thread that already holds it; only a different
// holder makes it fail. A default-constructed thread id stands for "no pass", as it equals no
// running thread's id.
bool CKyAccountUpdateManager::ClaimPass() {
    std::lock_guard<std::mutex> lock(m_lock);
    const std::thread::id self = std::this_thread::get_id();
    if (m_passThread != std::thread::id() && m_passThread != self) return false;
    m_passThread = self;
    return true;
}

void CKyAccountUpdateManager::EndPass() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_passThread = std::thread::id();
}

// Clearing the flag together with the download matters: the callbacks call this first, so that a
// true m_bDownloading afterwards can only mean that the step they ran started a new download.
void CKyAccountUpdateManager::ResetDownload() {
    if (m_file) m_file->reset();
    m_bDownloading = false;
}

bool CKyAccountUpdateManager::Download(const std::string& url, const std::string& path,
                                       std::uint64_t maxBytes, std::uint32_t deadlineMs) {
    m_bDownloading = m_file && m_file->download(0, url, path, maxBytes, deadlineMs);
    return m_bDownloading;
}

std::string CKyAccountUpdateManager::CfgUrl() {
    return GetSettings().updateHost.Url(false, kCfgPath);
}

void CKyAccountUpdateManager::Init(const std::string& strConfigPath) {
    // The claim comes before any member is written, because another thread's running pass reads
    // the same paths in its callbacks.
    if (!ClaimPass()) {
        KY_TRACE("an update pass runs on another thread; this Init starts none");
        return;
    }
    // Plain concatenation: a folder given as "conf/" yields "conf/KyAccount.ini", while "conf"
    // yields "confKyAccount.ini", so the caller must supply the trailing slash.
    m_wstrCfgFilePath = strConfigPath + kCfgFileName;
    m_wstrNewFilePath = strConfigPath + kLibraryFileName;

    const std::string module =
        m_strModulePathForTesting.empty() ? platform::ModulePath() : m_strModulePathForTesting;
    // Updating applies only when this code was loaded from a file with the expected name. In a
    // renamed copy, or a program that links the code in, the module path names some other file,
    // which must not be overwritten by the library.
    if (module.empty() || BaseName(module) != kLibraryFileName) {
        KY_TRACE("loaded as %s, not %s: no update", module.c_str(), kLibraryFileName);
        EndPass();
        return;
    }
    m_wstrCurFilePath = module;
    m_wstrCurFileBackupPath = m_wstrCurFilePath + ".bak";
    KY_TRACE("m_wstrCfgFilePath: %s", m_wstrCfgFilePath.c_str());
    KY_TRACE("m_wstrNewFilePath: %s", m_wstrNewFilePath.c_str());
    KY_TRACE("m_wstrCurFilePath: %s", m_wstrCurFilePath.c_str());
    KY_TRACE("m_wstrCurFileBackupPath: %s", m_wstrCurFileBackupPath.c_str());

    // With the configuration folder beside the library the download would land on the loaded
    // file itself, and the clean-up below would delete it.
    if (platform::IsSameFile(m_wstrNewFilePath, m_wstrCurFilePath)) {
        KY_TRACE("m_wstrNewFilePath is the loaded library: no update");
        ResetDownload();
        EndPass();
        return;
    }

    // The backup goes too, so the previous library kept by a replacement lasts only until the next
    // Init that gets this far. Removing the old configuration and download also ensures that later
    // steps read only files fetched by this pass.
    for (const std::string* path : {&m_wstrCfgFilePath, &m_wstrNewFilePath, &m_wstrCurFileBackupPath}) {
        platform::DeleteFileAt(*path);
        platform::DeleteFileAt(*path + ".tmp");  // a download cut short by a crash
    }
    // A replacement killed between naming its new file and the rename leaves a whole library's
    // worth of bytes beside the loaded one.
    platform::RemoveStaleTemporaries(m_wstrCurFilePath);
    platform::RemoveStaleTemporaries(m_wstrCurFileBackupPath);
    StartUpdate();
    // If no download started, no callback will come to release the claim, so it is released here.
    // Otherwise the claim outlives this call and a callback ends the pass.
    if (!m_bDownloading) EndPass();
}

void CKyAccountUpdateManager::StartUpdate() {
    KY_TRACE("StartUpdate");
    // The download's sockets live on the loop of the thread that made it; a pass on another
    // thread (the previous one's download is idle) gets its own.
    const std::thread::id self = std::this_thread::get_id();
    if (!m_bDownloadForTesting && (!m_file || (m_fileThread != self && !m_bDownloading))) {
        m_file = std::make_unique<CHttpFileDownload>(this);
        m_fileThread = self;
    }
    if (!Download(CfgUrl(), m_wstrCfgFilePath, kMaxCfgBytes, kCfgDeadlineMs)) {
        KY_TRACE("StartUpdate failed");
        ResetDownload();
    }
}

// The reset comes before the next step because ParseCfg reuses the same object for the library
// download, and a busy one refuses to start. After ReplaceFile the flag is still false, so the
// pass ends there.
void CKyAccountUpdateManager::on_asyn_http_file_ready(int nId, const std::string& url,
                                                      const std::string& path, int nResult) {
    KY_TRACE("getfile %s", path.c_str());
    ResetDownload();
    if (path == m_wstrCfgFilePath) ParseCfg();
    else if (path == m_wstrNewFilePath) ReplaceFile();
    if (!m_bDownloading) EndPass();
}

// Ends the pass whichever of the two downloads failed. Partial files can stay behind; the clean-up
// in the next Init removes them.
void CKyAccountUpdateManager::on_asyn_http_file_error(int nId, const std::string& url,
                                                      int nErrorCode) {
    KY_TRACE("error get %s, err %d", url.c_str(), nErrorCode);
    ResetDownload();
    EndPass();
}

// Reads the file on disk, not the mapped code. After a successful replacement the path holds the
// new library, so a later pass in the same process compares against that version and does not
// fetch it again. `out` is unchanged on failure.
bool CKyAccountUpdateManager::ReadCurFileVersion(std::string& out) const {
    std::string bytes;
    bool tooLarge = false;
    std::uint16_t v[4];
    if (!ReadBounded(m_wstrCurFilePath, kMaxLibraryBytes, bytes, tooLarge) ||
        !VersionOfBytes(bytes, v))
        return false;
    out = VersionText(v);
    return true;
}

void CKyAccountUpdateManager::ParseCfg() {
    // One bounded read for both values (a file that is not a configuration offers nothing).
    std::vector<std::string> values;
    int err = 0;
    if (!platform::GetProfileStrings(m_wstrCfgFilePath, kSection, {"version", "url"}, values,
                                     kValueSize, kMaxCfgBytes, &err))
        KY_TRACE("configuration unreadable, err %d", err);
    m_wstrNewFileVersion = values[0];
    KY_TRACE("m_wstrNewFileVersion: %s", m_wstrNewFileVersion.c_str());
    if (!ReadCurFileVersion(m_wstrCurFileVersion)) {
        KY_TRACE("the loaded library carries no version");
        return;
    }
    KY_TRACE("m_wstrCurFileVersion: %s", m_wstrCurFileVersion.c_str());
    if (CompareVersion(m_wstrNewFileVersion, m_wstrCurFileVersion) == -1) {
        const std::string& url = values[1];
        KY_TRACE("NewFileUrl: %s", url.c_str());
        std::string why;
        if (IsAcceptableFileUrl(url, why)) {
            m_strNewFileUrl = url;
            DownLoadNewFile();
        } else {
            KY_TRACE("NewFileUrl refused: %s", why.c_str());
        }
    } else {
        KY_TRACE("offered version is not higher than the loaded one");
    }
    platform::DeleteFileAt(m_wstrCfgFilePath);
}

bool CKyAccountUpdateManager::IsAcceptableFileUrl(const std::string& url, std::string& why) {
    // The closing slash makes the host match in full: with an authority of "abc", an address on
    // "abcd" differs at that position and is refused. The comparison is case-sensitive.
    const std::string prefix = "http://" + GetSettings().updateHost.Authority(false) + "/";
    if (url.compare(0, prefix.size(), prefix) != 0) {
        why = "not a plain HTTP address on the update host";
        return false;
    }
    // The unsigned type matters: as signed characters, bytes from 0x80 up would be negative. Only
    // 0x21 to 0x7E pass, which excludes the spaces and line breaks that would split the request
    // line.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F) {
            why = "blank, control or non-ASCII character";
            return false;
        }
    return true;
}

void CKyAccountUpdateManager::DownLoadNewFile() {
    KY_TRACE("DownLoadNewFile");
    if (!Download(m_strNewFileUrl, m_wstrNewFilePath, kMaxLibraryBytes, kLibraryDeadlineMs)) {
        KY_TRACE("DownLoadNewFile failed");
        ResetDownload();
    }
}

void CKyAccountUpdateManager::ReplaceFile() {
    KY_TRACE_AS(kReplaceFileW, "ReplaceFile");
    // The downloaded file goes whatever the outcome: what was installed is a copy, and a file
    // that was not is of no use to a later pass (each Init downloads afresh).
    struct RemoveDownloaded {
        const std::string& path;
        ~RemoveDownloaded() { platform::DeleteFileAt(path); }
    } removeDownloaded{m_wstrNewFilePath};
    // Read once: what is checked below is exactly what gets installed.
    std::string bytes;
    bool tooLarge = false;
    std::uint16_t newVersion[4];
    if (!ReadBounded(m_wstrNewFilePath, kMaxLibraryBytes, bytes, tooLarge)) {
        KY_TRACE_AS(kReplaceFileW, tooLarge ? "downloaded file is too large" : "downloaded file unreadable");
        return;
    }
    if (!VersionOfBytes(bytes, newVersion)) {
        KY_TRACE_AS(kReplaceFileW, "downloaded file carries no version");
        return;
    }
    const std::string wstrNewVersion = VersionText(newVersion);
    KY_TRACE_AS(kReplaceFileW, "wstrNewVersion: %s, m_wstrNewFileVersion: %s",
                wstrNewVersion.c_str(), m_wstrNewFileVersion.c_str());
    if (wstrNewVersion != m_wstrNewFileVersion) {
        KY_TRACE_AS(kReplaceFileW, "version not match");
        return;
    }
    const platform::SignatureCheck check = platform::VerifyLibrarySignature(bytes, Keys());
    if (check != platform::SignatureCheck::kValid) {
        KY_TRACE_AS(kReplaceFileW, "signature check failed: %s", platform::DescribeSignatureCheck(check));
        return;
    }
    if (!ReadCurFileVersion(m_wstrCurFileVersion)) {
        KY_TRACE_AS(kReplaceFileW, "the loaded library carries no version");
        return;
    }
    KY_TRACE_AS(kReplaceFileW, "m_wstrCurFileVersion: %s", m_wstrCurFileVersion.c_str());
    // The file's own version decides, not the announcement: never back to an equal or lower one.
    if (CompareVersion(wstrNewVersion, m_wstrCurFileVersion) != -1) {
        KY_TRACE_AS(kReplaceFileW, "downloaded version is not higher than the loaded one");
        return;
    }
    int err = 0;
    const char* step = "";
    if (!platform::ReplaceLibraryFile(m_wstrCurFilePath, m_wstrCurFileBackupPath, bytes, &err, &step)) {
        KY_TRACE_AS(kReplaceFileW, "ReplaceFile failed");
        KY_TRACE_AS(kReplaceFileW, "step %s, err %d", step, err);
        return;
    }
    KY_TRACE_AS(kReplaceFileW, "ReplaceFile succeeded: %s is now version %s (was %s, kept as %s)",
                m_wstrCurFilePath.c_str(), wstrNewVersion.c_str(), m_wstrCurFileVersion.c_str(),
                m_wstrCurFileBackupPath.c_str());
}

// Parses like scanf with four "%d" fields and stops at the first mismatch, keeping what it has.
// "7.9.x.3" gives 7, 9, 0, 0, because the 3 is never reached; "7. 9" gives 7, 9, but "7 .9" gives
// only 7, since blanks are skipped before a number and not before a dot.
void CKyAccountUpdateManager::ParseVersion(const std::string& text, int parts[4]) {
    for (int i = 0; i < 4; ++i) parts[i] = 0;
    std::size_t at = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    for (int i = 0; i < 4; ++i) {
        while (at < text.size() && isSpace(text[at])) ++at;
        bool negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
        if (at >= text.size() || text[at] < '0' || text[at] > '9') return;
        long long n = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Once n exceeds INT_MAX it stops growing, though the remaining digits are still
            // consumed. The last step allowed yields about 21 billion at most, which fits a long
            // long, and the clamp below then turns it into INT_MAX or INT_MIN.
            if (n <= INT_MAX) n = n * 10 + (text[at] - '0');
            ++at;
        }
        if (negative) n = -n;
        parts[i] = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
        if (i < 3) {
            if (at >= text.size() || text[at] != '.') return;
            ++at;
        }
    }
}

// Parts compare as numbers from the left, and the first difference decides: "7.10" against "7.9"
// returns -1, as 10 is above 9, although as text it would sort lower.
int CKyAccountUpdateManager::CompareVersion(const std::string& a, const std::string& b) {
    int va[4], vb[4];
    ParseVersion(a, va);
    ParseVersion(b, vb);
    for (int i = 0; i < 4; ++i) {
        if (va[i] > vb[i]) return -1;
        if (va[i] < vb[i]) return 1;
    }
    return 0;
}

}  // namespace ky
