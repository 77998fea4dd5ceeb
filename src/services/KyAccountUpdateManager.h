// CKyAccountUpdateManager: keeps the component's own library file current. Each Init fetches
// "KyAccount.ini" from the update host, and when it offers a higher version than the loaded
// library, downloads that library into the configuration folder and, once its version and its
// publisher signature check out, puts it in place of the loaded file (keeping the old one as
// "<library>.bak"). The running process keeps the code it has mapped; the next process that
// loads the component gets the new one. The application is not told; only the trace is.
//
// Nothing is installed unless the downloaded file carries a valid signature of a compiled-in
// publisher key, names exactly the announced version, and is higher than the loaded library.
// The loaded library's path always holds a whole library (platform/library_replace.h).
//
// One per process (GetInstance). A pass runs on the thread of the Init that started it, driven
// by its download's callbacks there; an Init on another thread while a pass runs leaves that
// pass alone. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/asyn/asyn_http_file.h"
#include "platform/library_signature.h"

namespace ky {

// The file download the manager drives; asyn_http_file in the component.
class CKyUpdateDownload {
public:
    virtual ~CKyUpdateDownload() = default;
    // Starts fetching `url` into `path`; the outcome arrives later as one of the manager's two
    // callbacks, on the calling thread. A body above `maxBytes` fails the download as it shows,
    // the whole download fails after `deadlineMs`, and a redirect to another host, port or scheme
    // than the URL's fails it. False (nothing started) when busy or an argument is empty.
    virtual bool download(int nId, const std::string& url, const std::string& path,
                          std::uint64_t maxBytes, std::uint32_t deadlineMs) = 0;
    // Abandons a running download without a callback.
    virtual void reset() = 0;
};

class CKyAccountUpdateManager : public win32::net::asyn_http_file_event {
public:
    static constexpr const char* kLibraryFileName = "libKyAccount.so";
    static constexpr const char* kCfgFileName = "KyAccount.ini";
    static constexpr const char* kCfgPath = "/7.9/normal/KyAccount.ini";
    static constexpr const char* kSection = "KyAccount";
    static constexpr std::uint32_t kValueSize = 1024;  // values up to 1023 bytes
    // A downloaded file above this size is not a library of ours.
    static constexpr std::uint64_t kMaxLibraryBytes = 256ull << 20;
    // Nor is a configuration above this size one (it holds two short values).
    static constexpr std::uint64_t kMaxCfgBytes = 64 * 1024;
    // A download that receives nothing for this long fails (the pass would hold the manager).
    static constexpr int kDownloadTimeoutMs = 60000;
    // The most a whole download of the configuration, or of the library, may take: a host that
    // trickles its answer cannot hold the pass, and with it every later Init's update.
    static constexpr std::uint32_t kCfgDeadlineMs = 60000;
    static constexpr std::uint32_t kLibraryDeadlineMs = 600000;

    // The process-wide manager, created on first use.
    static CKyAccountUpdateManager& GetInstance();

    CKyAccountUpdateManager();
    ~CKyAccountUpdateManager() override;
    CKyAccountUpdateManager(const CKyAccountUpdateManager&) = delete;
    CKyAccountUpdateManager& operator=(const CKyAccountUpdateManager&) = delete;

    // Sets the paths from the configuration folder (used as given: the file names are appended
    // to it), removes what an earlier run left, and starts a pass. Does not wait for it.
    void Init(const std::string& strConfigPath);

    // The steps of a pass.
    void StartUpdate();
    void ParseCfg();
    void DownLoadNewFile();
    void ReplaceFile();

    // Outcome of the running download, on the pass's thread. The result code is not used.
    void on_asyn_http_file_ready(int nId, const std::string& url, const std::string& path,
                                 int nResult) override;
    void on_asyn_http_file_error(int nId, const std::string& url, int nErrorCode) override;

    // -1 when `a` is the higher version, 1 when `b` is, 0 when equal. Each text reads as
    // "%d.%d.%d.%d": missing or unreadable parts are 0, numbers beyond the int range saturate.
    static int CompareVersion(const std::string& a, const std::string& b);
    // The four numbers CompareVersion compares.
    static void ParseVersion(const std::string& text, int parts[4]);

    // The configuration address: "http://" + the update host + "/7.9/normal/KyAccount.ini".
    static std::string CfgUrl();

    // Tests: the library the manager takes as loaded (default: the file holding this code), the
    // trusted keys (default: the compiled-in ones) and the download it drives (default:
    // asyn_http_file). Call before Init.
    void SetModulePathForTesting(const std::string& path) { m_strModulePathForTesting = path; }
    void SetPublisherKeysForTesting(std::vector<platform::PublicKey> keys);
    void SetDownloadForTesting(std::unique_ptr<CKyUpdateDownload> download);

    const std::string& GetCfgFilePath() const { return m_wstrCfgFilePath; }
    const std::string& GetNewFilePath() const { return m_wstrNewFilePath; }
    const std::string& GetCurFilePath() const { return m_wstrCurFilePath; }
    const std::string& GetCurFileBackupPath() const { return m_wstrCurFileBackupPath; }
    const std::string& GetNewFileUrl() const { return m_strNewFileUrl; }
    // True while a pass waits for a download.
    bool IsBusyForTesting() const;

private:
    // Claims the manager for the calling thread's pass; false while another thread's pass runs.
    bool ClaimPass();
    void EndPass();
    // Abandons the running download, if any.
    void ResetDownload();
    // Starts the download of `url` into `path` with its bounds; true when it runs.
    bool Download(const std::string& url, const std::string& path, std::uint64_t maxBytes,
                  std::uint32_t deadlineMs);
    // The loaded library's version, "%d.%d.%d.%d"; false when it carries none.
    bool ReadCurFileVersion(std::string& out) const;
    // True when `url` may be fetched: plain HTTP on the update host, nothing that could change
    // the request line.
    static bool IsAcceptableFileUrl(const std::string& url, std::string& why);
    const std::vector<platform::PublicKey>& Keys() const;

    std::string m_wstrCfgFilePath;
    std::string m_wstrNewFilePath;
    std::string m_strNewFileUrl;
    std::string m_wstrCurFilePath;
    std::string m_wstrCurFileBackupPath;
    std::string m_wstrCurFileVersion;
    std::string m_wstrNewFileVersion;
    std::unique_ptr<CKyUpdateDownload> m_file;
    std::thread::id m_fileThread;  // where m_file was made
    bool m_bDownloading = false;

    // The thread whose pass runs (none between passes). Only that thread touches the members
    // above while it is set.
    mutable std::mutex m_lock;
    std::thread::id m_passThread;

    std::string m_strModulePathForTesting;
    bool m_bDownloadForTesting = false;
    bool m_bKeysForTesting = false;
    std::vector<platform::PublicKey> m_keysForTesting;
};

}  // namespace ky
