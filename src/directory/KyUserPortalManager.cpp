#include "directory/KyUserPortalManager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "data/KyCipher.h"
#include "data/KyJson.h"
#include "directory/HostIPManager.h"
#include "directory/InternetCheck.h"
#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "protocol/KyOutcome.h"
#include "services/TimeChecker.h"

namespace ky {

namespace {

constexpr const char* kJsonHeader = "Content-Type:application/json;charset=UTF-8";
constexpr const char* kDefaultPort = "443";
// libcurl's codes for a peer certificate that failed verification and, below, for a CA file that
// could not be read. OnNetError looks for a local cause behind each before it tries another
// server.
constexpr int kCurlPeerFailedVerification = 60;
constexpr int kCurlCACertBad = 77;
// Tries with a doubling buffer, starting at twice the input: 1000 bytes get room for 2000, 4000,
// 8000 and at last 16000.
constexpr int kCipherAttempts = 4;

std::string PortText(const Endpoint& endpoint) {
    return std::to_string(endpoint.EffectivePort(true));
}

// Copies the answer up to its first zero byte or nLen, whichever comes first, so the data needs no
// terminator. A null pointer or a length of zero or less gives an empty text, which then goes to
// the JSON parser like any other answer.
std::string AnswerText(const char* pData, int nLen) {
    if (!pData || nLen <= 0) return std::string();
    return std::string(pData, strnlen(pData, static_cast<std::size_t>(nLen)));
}

// The member names here must match those ReadServerArray asks for, or files written by one will
// not be read by the other. The port stays text, so an empty one survives the round trip.
Json::Value ServerArray(const std::vector<ServerInfo>& servers) {
    Json::Value array(Json::arrayValue);
    for (const ServerInfo& server : servers) {
        Json::Value item(Json::objectValue);
        item["serverhost"] = server.strHost;
        item["serverip"] = server.strIP;
        item["serverport"] = server.strPort;
        array.append(std::move(item));
    }
    return array;
}

// Appends to `out` without clearing it; the caller empties it first. An entry that fails
// IsUsableServerInfo is dropped alone and the rest of the array is kept.
void ReadServerArray(CJsonReader& reader, const char* name, std::vector<ServerInfo>& out) {
    reader.ForEach(name, [&out](CJsonReader& element) {
        ServerInfo server;
        server.strHost = element.String("serverhost");
        server.strIP = element.String("serverip");
        server.strPort = element.String("serverport");
        if (IsUsableServerInfo(server))
            out.push_back(std::move(server));
        else
            KY_TRACE_AS("CKyUserPortalManager::LoadPortalInfo", "bad server entry skipped");
    });
}

// The portal answer's list: each element's "ip" and "port", under the portal host name.
void ReadAnswerList(CJsonReader& reader, const char* name, const std::string& host,
                    std::vector<ServerInfo>& out) {
    // The host is not read from the element: each entry gets the `host` passed in, so the answer
    // can choose addresses and ports but not the name that goes into the URL.
    reader.ForEach(name, [&](CJsonReader& element) {
        ServerInfo server;
        server.strHost = host;
        server.strIP = element.String("ip");
        server.strPort = element.String("port");
        if (IsUsableServerInfo(server))
            out.push_back(std::move(server));
        else
            KY_TRACE_AS("CKyUserPortalManager::OnResponse", "bad server entry skipped");
    });
}

// Encoding and decoding both take their key from here, so a change to the derivation makes
// existing cache files unreadable and the lists fall back to the defaults.
void SetFileKey(CAesFileCipher& cipher) {
    // The first 16 bytes of the key text, zero-filled when it is shorter.
    const std::string& key = GetSettings().portalFileKey;
    unsigned char bytes[16] = {};
    // The smaller of the two sizes keeps the copy inside the array: a 20-byte key text gives its
    // first 16 bytes, a 10-byte one leaves the last 6 at zero.
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), sizeof bytes));
    cipher.SetKey(bytes, 128);
}

}  // namespace

// Compares the texts as they stand, so an empty port and "443" differ although MakeServerUrl
// builds the same URL from both.
bool operator==(const ServerInfo& a, const ServerInfo& b) {
    return a.strHost == b.strHost && a.strIP == b.strIP && a.strPort == b.strPort;
}

bool IsUsableServerInfo(const ServerInfo& info) {
    // Read as unsigned char, so bytes above 0x7F count as large values and pass; as signed ones
    // they would be negative and fail the first test. That test also catches the zero byte, which
    // strchr would otherwise find at the end of its string.
    for (const unsigned char c : info.strHost)
        if (c <= 0x20 || c == 0x7F || std::strchr("/\\@?#:[]%", c)) return false;
    in_addr addr{};
    if (!info.strIP.empty() && inet_pton(AF_INET, info.strIP.c_str(), &addr) != 1) return false;
    if (info.strPort.empty()) return true;
    // Five digits at most keep strtol far from overflow: the largest value it can see is 99999.
    // The range test below then refuses "0" and "65536", while "00080" passes as 80.
    if (info.strPort.size() > 5) return false;
    for (const char c : info.strPort)
        if (c < '0' || c > '9') return false;
    const long port = std::strtol(info.strPort.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

std::string MakeServerUrl(const std::string& strHost, const std::string& strPort,
                          const std::string& strPath) {
    std::string url = "https://" + strHost;
    // The default port is left out, whether given as "443" or as an empty text; port "8443" adds
    // ":8443" after the host.
    if (!strPort.empty() && strPort != kDefaultPort) url += ":" + strPort;
    return url + strPath;
}

CKyUserPortalManager& CKyUserPortalManager::GetInstance() {
    static std::atomic<CKyUserPortalManager*> instance{nullptr};
    return ServiceInstance(instance);
}

// The start time becomes the flow ID and stays the same for the manager's whole life. It goes into
// each request body and each statistics record, which ties the two together.
CKyUserPortalManager::CKyUserPortalManager()
    : m_ullFlowID(static_cast<std::uint64_t>(platform::GetSystemTime())), m_httpsClient(this) {}

CKyUserPortalManager::~CKyUserPortalManager() = default;

void CKyUserPortalManager::Init(const std::string& strConfigDir) {
    std::string path = strConfigDir;
    // An empty directory gets no slash, which would turn the relative "portal.dat" into a file in
    // the root directory.
    if (!path.empty() && path.back() != '/') path += '/';
    path += kFileName;
    platform::RemoveStaleTemporaries(path);  // left by a writer that was killed
    // One step for readers: a login on another thread sees the old lists or the new ones.
    std::lock_guard<std::mutex> guard(m_lock);
    m_strPortalFilePath = std::move(path);
    // The defaults go in first because the load replaces the lists only when the file decodes; its
    // result is ignored, since a failure simply leaves the defaults in force.
    ResetServerInfo();
    AddDefaultLoginServerIP();
    LoadPortalInfoLocked();
}

// Leaves both lists holding just the configured login hosts, without fixed addresses. Init and
// OnResponse build on this base, each under m_lock.
void CKyUserPortalManager::ResetServerInfo() {
    m_vecLoginServerInfo.clear();
    m_vecPortalServerInfo.clear();
    for (const Endpoint& host : GetSettings().loginHosts)
        m_vecLoginServerInfo.push_back({host.host, "", PortText(host)});
    // Copied before AddDefaultLoginServerIP runs, so the built-in addresses reach the login list
    // only. With 2 login hosts and 3 portal addresses, Init's defaults are 5 login entries and 2
    // portal entries.
    m_vecPortalServerInfo = m_vecLoginServerInfo;
}

void CKyUserPortalManager::AddDefaultLoginServerIP() {
    const Settings& settings = GetSettings();
    for (const std::string& address : settings.portalAddresses)
        m_vecLoginServerInfo.push_back(
            {settings.portalHost.host, address, PortText(settings.portalHost)});
}

int CKyUserPortalManager::GetLoginServerInfoNum() {
    int size;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size = static_cast<int>(m_vecLoginServerInfo.size());
    }
    KY_TRACE("nSize: %d", size);
    return size;
}

// Returns a copy made under the lock, so the caller's entry stays valid when the lists are
// replaced. The index is checked again here because the list may have shrunk since the caller
// asked for its size.
ServerInfo CKyUserPortalManager::GetLoginServerInfo(int nIndex) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (nIndex < 0 || nIndex >= static_cast<int>(m_vecLoginServerInfo.size())) return {};
    return m_vecLoginServerInfo[static_cast<std::size_t>(nIndex)];
}

void CKyUserPortalManager::CheckPortalInfo(const CommonRequestParams& params) {
    // The refresh and its HTTPS client belong to the owner thread; its transfer runs on the
    // caller's, where the connection it leaves serves the caller's first login.
    m_owner.Run([this, params, thread = CAsynHttps::CallersTransferThread()] {
        m_httpsClient.SetTransferThread(thread);
        CheckPortalInfoOnOwner(params);
    });
}

// Decides by the age of the last successful refresh whether to ask the portal. The parameters are
// stored even when nothing is sent. Only a good answer moves the last-check time, so after a
// failed refresh the next call finds it still due.
void CKyUserPortalManager::CheckPortalInfoOnOwner(const CommonRequestParams& params) {
    m_commonParams = params;
    m_ullUserID = 0;
    const std::uint64_t now = static_cast<std::uint64_t>(platform::GetSystemTime());
    std::uint64_t lastCheck;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        lastCheck = m_ullLastCheckTime;
    }
    KY_TRACE_AS("CKyUserPortalManager::CheckPortalInfo", "ullCurTime %lld",
                static_cast<long long>(now));
    KY_TRACE_AS("CKyUserPortalManager::CheckPortalInfo", "m_ullLastCheckTime %lld",
                static_cast<long long>(lastCheck));
    // Unsigned on purpose: a last check in the future wraps to a huge age and refreshes.
    if (now - lastCheck < kRefreshInterval) return;
    // Set once per check and not per attempt, so the total time reported includes the servers that
    // failed before.
    m_dwCheckStartTick = platform::GetTickCount();
    CheckPortalInfoInternal();
}

// Sends one request to the current server and returns; the outcome arrives later in one of the
// four On... callbacks. RetryOrFinish calls it again after moving the index, and the body is then
// built anew with the same parameters and flow ID.
void CKyUserPortalManager::CheckPortalInfoInternal() {
    Json::Value root(Json::objectValue);
    root["sequenceNo"] = 1;
    root["protocolVersion"] = m_commonParams.protocolVersion;
    root["platformVersion"] = m_commonParams.platformVersion;
    root["isCompressed"] = m_commonParams.isCompressed;
    root["businessType"] = m_commonParams.businessType;
    root["clientVersion"] = m_commonParams.clientVersion;
    root["peerID"] = m_commonParams.peerID;
    root["appName"] = "PC-" + m_commonParams.appName;
    root["devicesign"] = m_commonParams.devicesign;
    root["userID"] = Json::Value(static_cast<Json::UInt64>(m_ullUserID));
    root["flowID"] = std::to_string(static_cast<long long>(m_ullFlowID));
    const std::string body = WriteStyledJson(root);
    KY_TRACE("strJson: %s", body.c_str());

    if (!GetCurPortalServerInfo()) return;
    const std::string url = MakeServerUrl(m_strCurServerHost, m_strCurServerPort, "/portal");
    KY_TRACE("m_strCurServerHost: %s m_strCurServerPort: %s m_strCurServerIP: %s",
             m_strCurServerHost.c_str(),
             m_strCurServerPort.empty() ? "443" : m_strCurServerPort.c_str(),
             m_strCurServerIP.c_str());
    // Taken just before the post, so respTime measures this attempt alone.
    m_dwSendTick = platform::GetTickCount();
    m_httpsClient.Post(kRequestId, url, kJsonHeader, body);
}

// Finds the first usable server from m_nCurServerNum on, keeps its name, port and address for the
// request and the statistics, and prepares the client for it. False means the list ran out; the
// m_strCur... fields then still describe the server used before.
bool CKyUserPortalManager::GetCurPortalServerInfo() {
    KY_TRACE("m_nCurServerNum: %d", m_nCurServerNum);
    for (;;) {
        ServerInfo server;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_nCurServerNum < 0 ||
                m_nCurServerNum >= static_cast<int>(m_vecPortalServerInfo.size()))
                return false;
            server = m_vecPortalServerInfo[static_cast<std::size_t>(m_nCurServerNum)];
        }
        std::string ip;
        if (!CHostIPManager::GetInstance().AddressFor(server.strHost, server.strIP, ip)) {
            ++m_nCurServerNum;  // checked and unusable
            continue;
        }
        m_strCurServerIP = ip;
        m_strCurServerHost = server.strHost;
        m_strCurServerPort = server.strPort;
        // Decided by the entry and not by the looked-up address: an entry with a fixed IP gets 25
        // seconds, one with only a name gets 10, even when AddressFor supplied an address for it.
        const int timeout = server.strIP.empty() ? kResolvedTimeoutSeconds : kPinnedTimeoutSeconds;
        if (!m_httpsClient.IsBusy()) m_httpsClient.SetTimeout(timeout, timeout);
        // Pins the host name to the chosen address for this request, so the URL can keep the name.
        // With an empty address nothing is pinned.
        if (!ip.empty()) m_httpsClient.AddResolve(server.strHost, server.strPort, ip);
        return true;
    }
}

// Tells whether the list has an entry after the current one: with 2 servers, index 0 gives true
// and index 1 false. The next entry may still prove unusable when GetCurPortalServerInfo looks at
// it.
bool CKyUserPortalManager::IsPortalServerAvailable() {
    int size;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size = static_cast<int>(m_vecPortalServerInfo.size());
    }
    KY_TRACE("nSize %d, m_nCurServerNum %d", size, m_nCurServerNum);
    return m_nCurServerNum + 1 < size;
}

void CKyUserPortalManager::RetryOrFinish(int code) {
    if (IsPortalServerAvailable()) {
        // Reported before the counters move, because the record takes its try number, host and
        // address from the attempt that just failed.
        ReportStat(code, false);
        ++m_nTryNum;
        ++m_nCurServerNum;
        CheckPortalInfoInternal();
    } else {
        ReportStat(code, true);
    }
}

// Takes the portal's answer in steps: parse, check the error code, read both lists into locals,
// and only then replace the shared lists. Any failure before the last step goes to RetryOrFinish
// and leaves the lists and the last-check time as they were.
void CKyUserPortalManager::OnResponse(const char* pData, int nLen) {
    const std::string text = AnswerText(pData, nLen);
    KY_TRACE("strJson: %s", text.c_str());
    Json::Value root;
    if (!ParseJsonAnswer(text, root)) {
        KY_TRACE("bad data");
        RetryOrFinish(kOutcomeBadAnswer);
        return;
    }
    KY_TRACE("good data");
    CJsonReader reader(root);
    const int nErrorCode = KyAtoi(reader.String("errorCode"));
    // An answer whose members have unexpected types is as unusable as one that is not JSON.
    if (!reader.Usable()) {
        RetryOrFinish(kOutcomeBadAnswer);
        return;
    }
    KY_TRACE("nErrorCode: %d", nErrorCode);
    if (nErrorCode != 0) {
        RetryOrFinish(nErrorCode);
        return;
    }
    const std::string& portalHost = GetSettings().portalHost.host;
    std::vector<ServerInfo> login, portal;
    ReadAnswerList(reader, "loginSrvIpList", portalHost, login);
    ReadAnswerList(reader, "portalSrvIpList", portalHost, portal);
    // Asked again after the lists were read, since the first check covered only the error code.
    if (!reader.Usable()) {
        RetryOrFinish(kOutcomeBadAnswer);
        return;
    }

    int loginNum, portalNum;
    {
        // Time and lists change under one lock, so a reader or a save sees them together. The
        // reset drops what an earlier answer or the cache file brought, so entries do not pile up
        // from one refresh to the next; the addresses of AddDefaultLoginServerIP are not added
        // again, the answer's entries take their place.
        std::lock_guard<std::mutex> guard(m_lock);
        m_ullLastCheckTime = static_cast<std::uint64_t>(platform::GetSystemTime());
        ResetServerInfo();
        m_vecLoginServerInfo.insert(m_vecLoginServerInfo.end(), login.begin(), login.end());
        m_vecPortalServerInfo.insert(m_vecPortalServerInfo.end(), portal.begin(), portal.end());
        loginNum = static_cast<int>(m_vecLoginServerInfo.size());
        portalNum = static_cast<int>(m_vecPortalServerInfo.size());
    }
    KY_TRACE("nLoginServerNum: %d, nPortalServerNum: %d", loginNum, portalNum);
    // Called after the block above has released m_lock, because SavePortalInfo takes it itself and
    // would deadlock. Its result is ignored: when the write fails, the new lists still serve this
    // process.
    SavePortalInfo();
    ReportStat(0, true);
}

void CKyUserPortalManager::OnBufOverFlow(const char*, int) {
    KY_TRACE("OnBufOverFlow");
    RetryOrFinish(kOutcomeBadAnswer);
}

// The HTTP status itself is the reported code, for example 503, while transport errors are offset
// by kOutcomeTransportBase.
void CKyUserPortalManager::OnHttpError(int nHttpStatusCode) {
    KY_TRACE("OnHttpError %d", nHttpStatusCode);
    RetryOrFinish(nHttpStatusCode);
}

// Looks for a cause on this machine first: no connection, a wrong clock behind a failed
// certificate check, or a missing CA file. Those end the check at once, since another server would
// fail the same way. Anything else, including code 60 with a correct clock or 77 with the file in
// place, moves on to the next server.
void CKyUserPortalManager::OnNetError(int nErrorCode) {
    KY_TRACE("OnNetError %d", nErrorCode);
    if (CInternetCheck::GetInstance().IsOffline()) {
        KY_TRACE("Offline");
        ReportStat(kOutcomeOffline, true);
    } else if (nErrorCode == kCurlPeerFailedVerification &&
               !CTimeChecker::GetInstance().IsLocalTimeCorrect()) {
        ReportStat(kOutcomeClockWrong, true);
    } else if (nErrorCode == kCurlCACertBad && !CKyHttpsClient::IsCACertFileExist()) {
        ReportStat(kOutcomeNoCABundle, true);
    } else {
        RetryOrFinish(kOutcomeTransportBase + nErrorCode);
    }
}

// Adds a record for the current attempt and, when it is the final one, sends all records gathered
// so far. Records that are not final wait in m_lstStat, so a check that needed three servers is
// reported as one batch of three.
void CKyUserPortalManager::ReportStat(int code, bool final) {
    const std::uint32_t now = platform::GetTickCount();
    StatRecord record;
    record.reqCommand = "portal";
    record.errorCode = code;
    // Unsigned subtraction stays right when the tick counter wraps: a send at 0xFFFFFFF0 and an
    // answer at 5 give 21.
    record.respTime = static_cast<int>(now - m_dwSendTick);
    record.totalRespTime = static_cast<int>(now - m_dwCheckStartTick);
    // Counted from 1: the first attempt runs with m_nTryNum at 0.
    record.retryNum = m_nTryNum + 1;
    record.domain = m_strCurServerHost;
    record.serverIp = m_strCurServerIP;
    record.extParam = "";
    record.flowID = static_cast<std::int64_t>(m_ullFlowID);
    record.reqFinal = final;
    // Offline replaces the failures gathered before it, so the batch then holds this one record.
    if (code == kOutcomeOffline) m_lstStat.clear();
    m_lstStat.push_back(std::move(record));
    if (final) {
        CKyUserStat::GetInstance().SendBatchStat(m_lstStat);
        m_lstStat.clear();
    }
}

int CKyUserPortalManager::SavePortalInfo() {
    PortalFileContent content;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        content.ullLastCheckTime = m_ullLastCheckTime;
        content.vecLoginServerInfo = m_vecLoginServerInfo;
        content.vecPortalServerInfo = m_vecPortalServerInfo;
        path = m_strPortalFilePath;
    }
    std::string bytes;
    if (!EncodePortalFile(content, bytes)) return 1;
    // Replaced atomically, so a crash mid-write leaves the previous file whole.
    return platform::WriteFileAtomic(path, bytes) ? 0 : 1;
}

int CKyUserPortalManager::LoadPortalInfo() {
    std::lock_guard<std::mutex> guard(m_lock);
    return LoadPortalInfoLocked();
}

// Needs m_lock held, which lets Init join it with the rebuilding of the defaults in one step.
// Returns 1 and changes nothing when the file is missing, too large or does not decode.
int CKyUserPortalManager::LoadPortalInfoLocked() {
    std::string bytes;
    if (!platform::ReadWholeFile(m_strPortalFilePath, bytes, nullptr, kMaxFileCipherInput))
        return 1;
    // Decoded into a local first, because a failed decode may leave its content half filled.
    PortalFileContent content;
    if (!DecodePortalFile(bytes, content)) return 1;
    m_vecLoginServerInfo = std::move(content.vecLoginServerInfo);
    m_vecPortalServerInfo = std::move(content.vecPortalServerInfo);
    m_ullLastCheckTime = content.ullLastCheckTime;
    KY_TRACE_AS("CKyUserPortalManager::LoadPortalInfo", "m_ullLastCheckTime %lld",
                static_cast<long long>(m_ullLastCheckTime));
    KY_TRACE_AS("CKyUserPortalManager::LoadPortalInfo", "nLoginServerNum: %d, nPortalServerNum: %d",
                static_cast<int>(m_vecLoginServerInfo.size()),
                static_cast<int>(m_vecPortalServerInfo.size()));
    return 0;
}

std::vector<ServerInfo> CKyUserPortalManager::LoginServersForTesting() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_vecLoginServerInfo;
}

std::vector<ServerInfo> CKyUserPortalManager::PortalServersForTesting() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_vecPortalServerInfo;
}

std::uint64_t CKyUserPortalManager::LastCheckTimeForTesting() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_ullLastCheckTime;
}

void CKyUserPortalManager::SetLastCheckTimeForTesting(std::uint64_t t) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ullLastCheckTime = t;
}

std::string CKyUserPortalManager::PortalFilePathForTesting() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strPortalFilePath;
}

bool CKyUserPortalManager::EncodePortalFile(const PortalFileContent& content, std::string& bytes) {
    Json::Value root(Json::objectValue);
    root["lastchecktime"] = Json::Value(static_cast<Json::UInt64>(content.ullLastCheckTime));
    root["loginserverarray"] = ServerArray(content.vecLoginServerInfo);
    root["portalserverarray"] = ServerArray(content.vecPortalServerInfo);
    const std::string text = WriteStyledJson(root);
    // The file's plaintext stays out of the trace; its size tells enough. (The line belongs to
    // the save, for which this helper stands.)
    KY_TRACE_AS("CKyUserPortalManager::SavePortalInfo", "strJson: %d bytes",
                static_cast<int>(text.size()));

    // Checked before the size is narrowed to int and doubled. The reading side has the same limit
    // for the encrypted bytes.
    if (text.size() > kMaxFileCipherInput) return false;
    CAesFileCipher cipher;
    SetFileKey(cipher);
    const int textLen = static_cast<int>(text.size());
    int room = textLen * 2;
    for (int attempt = 0; attempt < kCipherAttempts; ++attempt, room *= 2) {
        bytes.assign(static_cast<std::size_t>(room), '\0');
        // Goes in as the buffer's capacity and comes back as the length written, so it is set
        // afresh for each attempt.
        int outLen = room;
        if (cipher.Encrypt(reinterpret_cast<const unsigned char*>(text.data()), textLen, 0,
                           reinterpret_cast<unsigned char*>(bytes.data()), outLen)) {
            bytes.resize(static_cast<std::size_t>(outLen));
            return true;
        }
    }
    bytes.clear();
    return false;
}

// Reverses EncodePortalFile: decrypt, cut the text at its end, parse, read the three members.
// `content` may already be partly overwritten when it returns false.
bool CKyUserPortalManager::DecodePortalFile(const std::string& bytes, PortalFileContent& content) {
    if (bytes.size() > kMaxFileCipherInput) return false;
    CAesFileCipher cipher;
    SetFileKey(cipher);
    const int dataLen = static_cast<int>(bytes.size());
    std::string plain;
    int room = dataLen * 2;
    bool decrypted = false;
    for (int attempt = 0; attempt < kCipherAttempts && !decrypted; ++attempt, room *= 2) {
        plain.assign(static_cast<std::size_t>(room), '\0');
        int outLen = room;
        decrypted = cipher.Decrypt(reinterpret_cast<const unsigned char*>(bytes.data()), dataLen,
                                   0, reinterpret_cast<unsigned char*>(plain.data()), outLen);
        if (decrypted) plain.resize(static_cast<std::size_t>(outLen));
    }
    if (!decrypted) return false;
    // Cuts the text at the first zero byte, so zero bytes that follow the document in the
    // decrypted block do not reach the JSON parser.
    plain.resize(strnlen(plain.c_str(), plain.size()));
    KY_TRACE_AS("CKyUserPortalManager::LoadPortalInfo", "strJson: %d bytes",
                static_cast<int>(plain.size()));

    Json::Value root;
    if (!ParseJsonAnswer(plain, root)) return false;
    // Only our own form is taken: an object whose members have the types we write (numbers may
    // come as text). Anything else leaves the defaults, as an unreadable file does.
    if (!root.isObject()) return false;
    CJsonReader reader(root);
    // Unsigned, as written; C's strtoull on the member's text takes every value we can write.
    const std::string lastCheck = reader.String("lastchecktime");
    // Text that does not start with a number gives 0, which CheckPortalInfoOnOwner treats as long
    // ago, so a damaged time leads to a refresh and not to a failed load.
    content.ullLastCheckTime = std::strtoull(lastCheck.c_str(), nullptr, 10);
    // ReadServerArray appends, so entries the caller left in `content` would otherwise mix with
    // those of the file.
    content.vecLoginServerInfo.clear();
    content.vecPortalServerInfo.clear();
    ReadServerArray(reader, "loginserverarray", content.vecLoginServerInfo);
    ReadServerArray(reader, "portalserverarray", content.vecPortalServerInfo);
    // Asked last so that it covers all three reads above.
    return reader.Usable();
}

}  // namespace ky
