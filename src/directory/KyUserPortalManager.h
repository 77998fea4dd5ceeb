// CKyUserPortalManager: the login and portal server lists. They start from the built-in
// defaults, are replaced by the encrypted cache file portal.dat, and are refreshed from the
// portal service at most once every seven days, trying one portal server after another.
//
// One per process (GetInstance), owned by the services' thread: the refresh runs there, where its
// HTTPS client delivers the outcomes, so account objects on any thread share it. The lists, the
// file path and the last-check time are read and replaced under the manager's lock: a login on
// one thread never sees the half-built lists of an Init on another.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <mutex>

#include "account/KyUserRecords.h"
#include "net/KyHttpsClient.h"
#include "services/KyUserStat.h"
#include "services/ServiceWorkers.h"

namespace ky {

// One server: host name, fixed IPv4 address text (empty: resolve the name) and port text.
struct ServerInfo {
    std::string strHost;
    std::string strIP;
    std::string strPort;
};

bool operator==(const ServerInfo& a, const ServerInfo& b);

// "https://" + host [+ ":" + port when the port is not 443] + path.
// True when the entry can only name a server: a host without characters that would end or
// restructure a URL's authority, an empty or dotted IPv4 address, an empty or 1-65535 port.
// Entries from the portal answer or the cache file that fail it are skipped.
bool IsUsableServerInfo(const ServerInfo& info);

std::string MakeServerUrl(const std::string& strHost, const std::string& strPort,
                          const std::string& strPath);

// What portal.dat holds.
struct PortalFileContent {
    std::uint64_t ullLastCheckTime = 0;
    std::vector<ServerInfo> vecLoginServerInfo;
    std::vector<ServerInfo> vecPortalServerInfo;
};

class CKyUserPortalManager final : public CKyHttpsClientEvent {
public:
    static constexpr std::uint64_t kRefreshInterval = 604800;  // seven days, in seconds
    static constexpr int kPinnedTimeoutSeconds = 25;
    static constexpr int kResolvedTimeoutSeconds = 10;
    static constexpr int kRequestId = 1;
    static constexpr const char* kFileName = "portal.dat";

    // The process-wide manager, created on first use.
    static CKyUserPortalManager& GetInstance();

    // Binds the manager to the calling thread (its owner). Tests may construct their own.
    CKyUserPortalManager();
    ~CKyUserPortalManager();
    CKyUserPortalManager(const CKyUserPortalManager&) = delete;
    CKyUserPortalManager& operator=(const CKyUserPortalManager&) = delete;

    // Points at `strConfigDir`/portal.dat, rebuilds the default lists and replaces them from the
    // file when it reads, in one step for readers. May run again (once per account object
    // initialised). Any thread.
    void Init(const std::string& strConfigDir);
    // Keeps the parameters and starts a refresh when the last one is seven days old (or lies in
    // the future). Runs on the owner thread: at once when called there, else handed over.
    // Any thread.
    void CheckPortalInfo(const CommonRequestParams& params);

    // Any thread.
    int GetLoginServerInfoNum();
    // An empty entry when `nIndex` is not below GetLoginServerInfoNum() (the lists may have been
    // replaced meanwhile). Any thread.
    ServerInfo GetLoginServerInfo(int nIndex);

    // Outcome of the portal request in flight. Owner thread.
    void OnResponse(const char* pData, int nLen) override;
    void OnBufOverFlow(const char* pData, int nLen) override;
    void OnHttpError(int nHttpStatusCode) override;
    void OnNetError(int nErrorCode) override;

    // The cache file: 0 when written / read (lists replaced), 1 otherwise. Any thread.
    int SavePortalInfo();
    int LoadPortalInfo();

    // The file's bytes: AES-128-ECB (key from the settings) of the styled JSON document.
    // Decoding is false for anything but that form (the content is then not to be used).
    static bool EncodePortalFile(const PortalFileContent& content, std::string& bytes);
    static bool DecodePortalFile(const std::string& bytes, PortalFileContent& content);

    // Tests.
    std::vector<ServerInfo> LoginServersForTesting();
    std::vector<ServerInfo> PortalServersForTesting();
    std::uint64_t LastCheckTimeForTesting();
    void SetLastCheckTimeForTesting(std::uint64_t t);
    std::string PortalFilePathForTesting();
    // Owner thread.
    bool IsBusyForTesting() { return m_httpsClient.IsBusy(); }

private:
    // REQUIRES: m_lock held (these three).
    void ResetServerInfo();
    void AddDefaultLoginServerIP();
    int LoadPortalInfoLocked();
    // The rest runs on the owner thread.
    void CheckPortalInfoOnOwner(const CommonRequestParams& params);
    void CheckPortalInfoInternal();
    bool GetCurPortalServerInfo();
    bool IsPortalServerAvailable();
    // Reports `code` and moves on to the next portal server, or reports it as final.
    void RetryOrFinish(int code);
    void ReportStat(int code, bool final);

    std::mutex m_lock;  // guards the four below
    std::vector<ServerInfo> m_vecLoginServerInfo;
    std::vector<ServerInfo> m_vecPortalServerInfo;
    std::string m_strPortalFilePath;
    std::uint64_t m_ullLastCheckTime = 0;
    // Owner thread only.
    CommonRequestParams m_commonParams;
    std::uint64_t m_ullUserID = 0;
    int m_nCurServerNum = 0;
    int m_nTryNum = 0;
    std::string m_strCurServerIP;
    std::string m_strCurServerHost;
    std::string m_strCurServerPort;
    std::uint32_t m_dwSendTick = 0;
    std::uint32_t m_dwCheckStartTick = 0;
    std::list<StatRecord> m_lstStat;
    std::uint64_t m_ullFlowID = 0;
    CKyHttpsClient m_httpsClient;
    COwnerTasks m_owner;
};

}  // namespace ky
