#include "directory/HostIPManager.h"

#include <algorithm>
#include <cstring>
#include <chrono>

#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "platform/thread.h"
#include "platform/env.h"
#include "platform/tcp_socket.h"
#include "services/ServiceWorkers.h"

namespace ky {

CHostIPManager& CHostIPManager::GetInstance() {
    static std::atomic<CHostIPManager*> instance{nullptr};
    return ServiceInstance(instance);
}

CHostIPManager::CHostIPManager()
    : m_table(std::make_shared<Table>()),
      m_lstHost(std::make_shared<const HostList>()),
      // A check runs at start and then every half hour: its thread ends once done.
      m_workers(CServiceWorkers::Create("ky-host-lookup", 0)) {}

CHostIPManager::~CHostIPManager() {
    // The window goes first so that its timer handler cannot launch another check while the
    // workers are being stopped.
    m_hWnd.Destroy();
    m_workers->StopAndWait(kServiceShutdownWaitMs);
}

void CHostIPManager::Start() {
    m_owner.Run([this] { StartOnOwner(); });
}

void CHostIPManager::StartOnOwner() {
    const Settings& settings = GetSettings();
    auto hosts = std::make_shared<HostList>(*m_lstHost);
    auto add = [&hosts](const std::vector<Endpoint>& endpoints) {
        for (const Endpoint& endpoint : endpoints)
            // Every engine start calls Start again; the list must not grow by six each time.
            if (std::find(hosts->begin(), hosts->end(), endpoint.host) == hosts->end())
                hosts->push_back(endpoint.host);
    };
    // Names are only appended, never dropped, so comparing the list sizes is enough to tell
    // whether something new was added.
    add(settings.loginHosts);
    add(settings.channelHosts);
    // Every engine start calls Start: a check that runs, or ran, is not started again for the
    // same names; the 30-minute timer keeps the table fresh.
    if (m_bStarted && hosts->size() == m_lstHost->size()) return;
    // Must precede StartCheckThread, which hands the current m_lstHost to the worker.
    m_lstHost = std::move(hosts);
    StartCheckThread();
    if (!m_bStarted && m_hWnd) platform::SetTimer(m_hWnd, TIMER_CHECK_HOST_IP, kCheckPeriodMs);
    m_bStarted = true;
}

void CHostIPManager::StartCheckThread() {
    // Local copies let the lambda capture shared pointers instead of `this`, which may be gone
    // before the check ends.
    auto table = m_table;
    auto hosts = m_lstHost;
    auto workers = m_workers;
    m_workers->Start([table, hosts, workers] { CheckAllHostIP(table, hosts, workers); });
}

bool CHostIPManager::OnWindowMessage(platform::UINT msg, platform::WPARAM wParam,
                                     platform::LPARAM) {
    if (msg != platform::WM_TIMER) return false;
    // The tick uses whatever list is current, so names added by a later Start are covered without
    // arming the timer again.
    if (wParam == TIMER_CHECK_HOST_IP) StartCheckThread();
    return true;
}

bool CHostIPManager::GetHostIP(const std::string& strHost, std::string& strHostIP) {
    KY_TRACE("strHost: %s", strHost.c_str());
    std::string found;
    {
        std::lock_guard<std::mutex> guard(m_table->lock);
        auto it = m_table->m_mapHostIP.find(strHost);
        if (it == m_table->m_mapHostIP.end()) {
            KY_TRACE("Failed");
            return false;
        }
        // Copied while the lock is held, because a check may rewrite or erase the entry once it is
        // released.
        found = it->second;
    }
    strHostIP = found;
    KY_TRACE("Success, strHostIP: %s", strHostIP.c_str());
    return true;
}

bool CHostIPManager::AddressFor(const std::string& strHost, const std::string& strPinnedIP,
                                std::string& strIP) {
    // A pinned address is passed on as it stands, neither parsed nor tested for being public.
    if (!strPinnedIP.empty()) {
        strIP = strPinnedIP;
        return true;
    }
    std::string ip;
    // An unchecked name leaves `ip` empty but makes GetHostIP false, so it falls through and
    // succeeds with "". On failure here `strIP` is left untouched.
    if (GetHostIP(strHost, ip) && ip.empty()) return false;
    strIP = ip;
    return true;
}

void CHostIPManager::CheckAllHostIP(const std::shared_ptr<Table>& table,
                                    const std::shared_ptr<const HostList>& hosts,
                                    const std::shared_ptr<CServiceWorkers>& workers) {
    for (const std::string& host : *hosts) {
        if (workers->StopRequested()) return;
        KY_TRACE("strHost: %s", host.c_str());
        std::string ip;
        bool result = CheckHostIP(host, ip, workers->StopFd());
        if (workers->StopRequested()) return;  // a lookup cut short says nothing of the name

        // Taken only after the blocking lookup and released at the end of each round, so readers
        // wait for a map update at most. The entry is searched for now because the table may have
        // changed during the lookup.
        std::lock_guard<std::mutex> guard(table->lock);
        auto it = table->m_mapHostIP.find(host);
        // A name that fails to resolve also counts as a result, with an empty `ip`, so it
        // overwrites an address found earlier. Only dotted text takes the other branch.
        if (result) {
            KY_TRACE("CheckHostIP Success, strHostIP: %s", ip.c_str());
            if (it == table->m_mapHostIP.end()) {
                table->m_mapHostIP.emplace(host, ip);
                KY_TRACE("insert new Host-IP info");
            } else {
                it->second = ip;
                KY_TRACE("modify cur Host-IP info");
            }
        } else {
            KY_TRACE("CheckHostIP failed");
            if (it != table->m_mapHostIP.end()) table->m_mapHostIP.erase(it);
        }
    }
}

bool CHostIPManager::CheckHostIP(const std::string& strHost, std::string& strHostIP,
                                 int stopFd) {
    KY_TRACE("strHost: %s", strHost.c_str());
    std::uint8_t parts[4];
    std::uint8_t bytes6[16];
    if (ParseIPv4(strHost, parts) || ParseIPv6(strHost, bytes6)) {
        KY_TRACE("Not valid host");
        return false;
    }
    platform::Env* env = platform::CurrentEnv();
    std::vector<std::string> addresses = env->ResolveIPv4Until(strHost, stopFd);
    strHostIP.clear();
    if (addresses.empty() || !ParseIPv4(addresses.front(), parts)) {
        KY_TRACE("gethostbyname failed");
    } else if (IsPublicIP(parts[0], parts[1], parts[2], parts[3])) {
        strHostIP = addresses.front();
        KY_TRACE("Success, strHostIP: %s", strHostIP.c_str());
        if (env->HasRouteTo(strHostIP)) return true;
        KY_TRACE("no route to %s", strHostIP.c_str());
    } else {
        KY_TRACE("private IP");
    }
    // No usable IPv4 address: the name's first IPv6 answer, on the same terms.
    std::vector<std::string> addresses6 = env->ResolveIPv6Until(strHost, stopFd);
    if (addresses6.empty() || !ParseIPv6(addresses6.front(), bytes6)) return true;
    if (!IsPublicIPv6(bytes6)) {
        KY_TRACE("private IPv6 %s", addresses6.front().c_str());
        return true;
    }
    if (!env->HasRouteTo(addresses6.front())) {
        KY_TRACE("no route to %s", addresses6.front().c_str());
        return true;
    }
    strHostIP = "[" + addresses6.front() + "]";
    KY_TRACE("Success, strHostIP: %s", strHostIP.c_str());
    return true;
}

bool CHostIPManager::IsPublicIP(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    KY_TRACE("IP: %d.%d.%d.%d", a, b, c, d);
    if (a == 10) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    return true;
}

bool CHostIPManager::IsPublicIPv6(const std::uint8_t a[16]) {
    static const std::uint8_t kZero[16] = {};
    if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;  // ::, ::1
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMapped, 12) == 0) return IsPublicIP(a[12], a[13], a[14], a[15]);
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local
    if ((a[0] & 0xfe) == 0xfc) return false;                  // unique-local
    if (a[0] == 0xff) return false;                           // multicast
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // documentation
    return true;
}

bool CHostIPManager::ParseIPv6(const std::string& text, std::uint8_t bytes[16]) {
    return platform::ParseIPv6(text, bytes);
}

bool CHostIPManager::ParseIPv4(const std::string& text, std::uint8_t parts[4]) {
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        std::size_t begin = pos;
        unsigned value = 0;
        // Stopping after three digits keeps `value` at 999 or less. In "1234.1.1.1" the "4" is
        // left over and fails the dot test of the next part.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        // The first test rejects an empty part, as in "1..2.3". Parts already written stay in the
        // array on failure, so callers must not use it then.
        if (pos == begin || value > 255) return false;
        parts[i] = static_cast<std::uint8_t>(value);
    }
    return pos == text.size();
}

void CHostIPManager::SetHostIPForTesting(const std::string& strHost, const std::string& strHostIP,
                                         bool known) {
    std::lock_guard<std::mutex> guard(m_table->lock);
    if (known)
        m_table->m_mapHostIP[strHost] = strHostIP;
    else
        m_table->m_mapHostIP.erase(strHost);
}

bool CHostIPManager::WaitForChecksForTesting(std::uint32_t ms) {
    // Without this wait, a Start still queued for the owner would have launched no worker yet, and
    // WaitIdle could report idle too early.
    m_owner.RunAndWait([] {});
    return m_workers->WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

}  // namespace ky
