// The operator's endpoints and the component's built-in keys, in one place.
//
// Compiled-in defaults (placeholder hosts under a reserved domain, or the JSON file chosen at
// build time with KY_ENDPOINTS_DEFAULTS) are replaced at run time by the JSON file named by the
// environment variable KYACCOUNT_ENDPOINTS. A malformed or unreadable file is traced and the
// defaults stay. Read-only after first use; thread-safe.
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
};

struct Settings {
    std::vector<Endpoint> loginHosts;         // 3, HTTPS
    Endpoint portalHost;                      // HTTPS
    std::vector<std::string> portalAddresses; // 4 pinned IPv4 addresses of the portal host
    std::vector<Endpoint> channelHosts;       // 3, plain HTTP
    Endpoint statHost;                        // plain HTTP, "/loginstat"
    Endpoint pictureHost;                     // plain HTTP, "/image?t="
    Endpoint updateHost;                      // plain HTTP
    Endpoint avatarHost;                      // plain HTTP, "/usrimg/"
    std::vector<Endpoint> timeServers;        // 4, daytime (port 13 by default)
    std::string caBundlePath;                 // empty: "cacert.pem" beside the host executable
    std::string commonDataFolder;             // empty: the platform's machine-wide default
    std::string portalFileKey;                // 16 bytes, portal.dat
    std::string accountFileKey;               // 16 bytes, accountdata.dat
};

// The settings in force (loaded on first call).
const Settings& GetSettings();

// Replaces the settings for the rest of the process (tests, the sandbox's own clients).
void SetSettingsForTesting(const Settings& settings);
// Re-reads KYACCOUNT_ENDPOINTS (tests).
void ReloadSettingsForTesting();

// Parses an endpoints document over `base`. False (and `out` = base) when it is malformed.
bool ParseEndpointsJson(const std::string& text, const Settings& base, Settings& out);

// The built-in defaults (before any file).
Settings DefaultSettings();

}  // namespace ky
