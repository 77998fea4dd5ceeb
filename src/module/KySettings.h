// The operator's endpoints and the component's built-in keys, in one place.
//
// Compiled-in defaults (placeholder hosts under a reserved domain, or the JSON file chosen at
// build time with KY_ENDPOINTS_DEFAULTS) are replaced at run time by the JSON file named by the
// environment variable KYACCOUNT_ENDPOINTS. A malformed or unreadable file is traced and the
// defaults stay. Read-only after first use; thread-safe.
//
// The endpoints document (KYACCOUNT_ENDPOINTS, and KY_ENDPOINTS_DEFAULTS at build time) is one
// JSON object; every member is optional and a missing one keeps the value beneath it:
//
//   {
//     "loginHosts":       [{"host": "login1.kyaccount.example", "port": 443}, ... 3 entries],
//     "portalHost":       {"host": "portal.kyaccount.example"},
//     "portalAddresses":  ["192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"],
//     "channelHosts":     [{"host": "channel1.kyaccount.example"}, ... 3 entries],
//     "statHost":         {"host": "stat.kyaccount.example", "port": 8080},
//     "pictureHost":      {"host": "..."}, "updateHost": {"host": "..."},
//     "avatarHost":       {"host": "..."},
//     "timeServers":      [{"host": "time1.kyaccount.example", "port": 13}, ... 4 entries],
//     "proxy":            {"host": "proxy.example.net", "port": 3128},
//     "caBundlePath":     "/etc/kyaccount/cacert.pem",
//     "commonDataFolder": "/var/lib/kyaccount/"
//   }
//
// An endpoint is {"host": name, "port": n}; "port" may be left out or 0 for the scheme's default
// (443 for HTTPS, 80 for plain HTTP, 13 for the time servers). Host names are letters, digits,
// '-', '.' and '_' only, so a file cannot change what a URL or a host pin says; a host (the
// proxy's too) may also be an IPv6 literal in brackets ("[2001:2::1]"), and so may a portal
// address, kept in that form, which is the one a URL and a host pin take. The lists keep
// their number (3 login, 4 portal addresses, 3 channel, 4 time servers) because the component
// gives each entry a fixed role. "proxy" names an HTTP proxy for every request (HTTPS goes
// through it in a CONNECT tunnel, verified end to end as ever); without it libcurl's rules for
// the environment's proxy variables apply; its port defaults to 1080. A relative caBundlePath is taken from the
// executable's folder.
// Unknown members are traced and ignored; anything else that does not fit rejects the whole
// document. The file keys are not part of the document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ky {

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;  // 0: the scheme's default

    // "https://host/path", or "https://host:port/path" when the port is not the default.
    std::string Url(bool https, const std::string& path) const;
    // host[:port] as it appears in a URL ("host" for the scheme's default port).
    std::string Authority(bool https) const;
    // The port actually connected to (443/80 for 0).
    std::uint16_t EffectivePort(bool https) const;
    // `port`, or `fallback` when it is 0 (the time servers: 13).
    std::uint16_t PortOr(std::uint16_t fallback) const { return port ? port : fallback; }

    bool operator==(const Endpoint&) const = default;
};

struct Settings {
    std::vector<Endpoint> loginHosts;          // 3, HTTPS
    Endpoint portalHost;                       // HTTPS
    std::vector<std::string> portalAddresses;  // 4 pinned addresses of the portal host (IPv4, [IPv6])
    std::vector<Endpoint> channelHosts;        // 3, plain HTTP
    Endpoint statHost;                         // plain HTTP, "/loginstat"
    Endpoint pictureHost;                      // plain HTTP, "/image?t="
    Endpoint updateHost;                       // plain HTTP
    Endpoint avatarHost;                       // plain HTTP, "/usrimg/"
    std::vector<Endpoint> timeServers;         // 4, daytime (port 13 by default)
    Endpoint proxy;                            // HTTP proxy; empty host: the environment's
    std::string caBundlePath;                  // empty: "cacert.pem" beside the host executable
    std::string commonDataFolder;              // empty: the platform's machine-wide default
    std::string portalFileKey;                 // 16 bytes, portal.dat
    std::string accountFileKey;                // 16 bytes, accountdata.dat

    bool operator==(const Settings&) const = default;
};

constexpr std::uint16_t kDaytimePort = 13;

// The settings in force (loaded on first call).
const Settings& GetSettings();

// Where the settings in force came from: the file KYACCOUNT_ENDPOINTS names (`fromFile`), or
// the defaults, then with `problem` saying why that file was not used ("" when none is named).
struct EndpointsOrigin {
    std::string path;     // KYACCOUNT_ENDPOINTS, "" when unset
    bool fromFile = false;
    std::string problem;  // "cannot be read (...)" or "rejected: ..."
};
EndpointsOrigin GetEndpointsOrigin();

// Replaces the settings for the rest of the process (tests, the sandbox's own clients).
void SetSettingsForTesting(const Settings& settings);
// Re-reads KYACCOUNT_ENDPOINTS (tests).
void ReloadSettingsForTesting();

// Parses an endpoints document over `base`. False (and `out` = base) when it is malformed;
// `*error` (optional) then says why, in words fit for the trace.
bool ParseEndpointsJson(const std::string& text, const Settings& base, Settings& out,
                        std::string* error = nullptr);

// The endpoints document for `settings` (every member written; the file keys never are).
std::string EndpointsJson(const Settings& settings);

// The built-in defaults (before any file): the placeholders, overlaid by the build-time
// document when one was compiled in.
Settings DefaultSettings();

// The CA bundle file for `settings`: caBundlePath when absolute, else taken from the folder of
// the host executable ("cacert.pem" there when caBundlePath is empty).
std::string CaBundlePath(const Settings& settings);

}  // namespace ky
