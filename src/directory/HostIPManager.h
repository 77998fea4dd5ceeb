// CHostIPManager: the addresses of the component's six built-in server names, resolved in the
// background, with private addresses rejected.
//
// IPv4 comes first, as ever. Only a name whose IPv4 answer is missing, private or without a
// route from this machine is given its first IPv6 answer instead, when that one is public and
// routed; it is stored in brackets ("[2001:2::1]"), the form a URL and a host pin take.
//
// One per process (GetInstance), owned by the services' thread: its hidden window and its
// 30-minute timer live there, and Start hands its work there, so account objects on any thread
// may call it. Resolution runs on short-lived check threads; the table is shared with them and
// every reader under the manager's lock, and no lock is held while a name resolves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_loop.h"
#include "platform/owned_window.h"
#include "services/ServiceWorkers.h"

namespace ky {

class CHostIPManager {
public:
    static constexpr std::uintptr_t TIMER_CHECK_HOST_IP = 3029;
    static constexpr std::uint32_t kCheckPeriodMs = 1800000;

    // The process-wide manager, created on first use.
    static CHostIPManager& GetInstance();

    // Binds the manager to the calling thread (its owner). Tests may construct their own.
    CHostIPManager();
    ~CHostIPManager();
    CHostIPManager(const CHostIPManager&) = delete;
    CHostIPManager& operator=(const CHostIPManager&) = delete;

    // Adds the watched names (login hosts, then channel hosts, from the settings) and, on the
    // first call or when names were added, starts one check of all of them; the 30-minute
    // re-check is armed once. Runs on the owner thread: at once when called there, else handed
    // over (the caller does not wait). Any thread.
    void Start();

    // True when `strHost` was checked: `strHostIP` receives its public IPv4 text (or bracketed
    // IPv6 text, see above), or "" when the name did not resolve or resolved to a private address. False (and `strHostIP` untouched)
    // when it was never checked. Any thread.
    bool GetHostIP(const std::string& strHost, std::string& strHostIP);

    // The address a request to `strHost` goes to: `strPinnedIP` when the server entry pins one
    // (no lookup), else the checked address, "" when the name was never checked (the system
    // resolves it then). False when the name was checked and is unusable. Any thread.
    bool AddressFor(const std::string& strHost, const std::string& strPinnedIP,
                    std::string& strIP);

    // One name: false for a dotted address or an IPv6 literal (never stored); otherwise true
    // with the public address, or "" when it did not resolve or resolved to a private address.
    // Blocking; the lookup gives up when `stopFd` (-1: none) turns readable.
    static bool CheckHostIP(const std::string& strHost, std::string& strHostIP, int stopFd = -1);

    // False exactly for 10/8, 172.16/12 and 192.168/16.
    static bool IsPublicIP(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

    // False for the IPv6 addresses that are no public server's: unspecified, loopback,
    // IPv4-mapped with a private IPv4 address, link-local (fe80::/10), unique-local (fc00::/7),
    // multicast (ff00::/8) and documentation (2001:db8::/32).
    static bool IsPublicIPv6(const std::uint8_t a[16]);

    // IPv6 text, with or without brackets, into its sixteen bytes.
    static bool ParseIPv6(const std::string& text, std::uint8_t bytes[16]);

    // Dotted-quad IPv4 text ("a.b.c.d", decimal, each 0..255) into its four parts.
    static bool ParseIPv4(const std::string& text, std::uint8_t parts[4]);

    // Tests: sets or (with `known` false) forgets the stored answer for a name.
    void SetHostIPForTesting(const std::string& strHost, const std::string& strHostIP,
                             bool known = true);
    // Tests: waits for a Start handed over to have run, then up to `ms` for running checks to
    // finish; true when none runs.
    bool WaitForChecksForTesting(std::uint32_t ms);

private:
    // Shared with the check threads, so a thread that outlives the manager touches no freed memory.
    struct Table {
        std::mutex lock;
        std::map<std::string, std::string> m_mapHostIP;
    };
    using HostList = std::vector<std::string>;

    static void CheckAllHostIP(const std::shared_ptr<Table>& table,
                               const std::shared_ptr<const HostList>& hosts,
                               const std::shared_ptr<CServiceWorkers>& workers);
    void StartOnOwner();
    void StartCheckThread();
    bool OnWindowMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam);

    std::shared_ptr<Table> m_table;
    // Replaced, never changed in place: a running check keeps the list it started with.
    std::shared_ptr<const HostList> m_lstHost;
    std::shared_ptr<CServiceWorkers> m_workers;
    bool m_bStarted = false;  // owner thread only
    COwnerTasks m_owner;
    platform::OwnedWindow m_hWnd{this, &CHostIPManager::OnWindowMessage};
};

}  // namespace ky
