#include "module/KySettings.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include "ky_build_config.h"
#include "module/KyTrace.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace ky {

namespace {

constexpr std::uint16_t kHttpsPort = 443;
constexpr std::uint16_t kHttpPort = 80;
constexpr std::size_t kLoginHostCount = 3;
constexpr std::size_t kPortalAddressCount = 4;
constexpr std::size_t kChannelHostCount = 3;
constexpr std::size_t kTimeServerCount = 4;

Settings BuiltInSettings() {
    Settings s;
    for (const char* h :
         {"login1.kyaccount.example", "login2.kyaccount.example", "login3.kyaccount.example"})
        s.loginHosts.push_back({h, 0});
    s.portalHost = {"portal.kyaccount.example", 0};
    // Documentation range: never a real host until an operator supplies its own.
    s.portalAddresses = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
    for (const char* h :
         {"channel1.kyaccount.example", "channel2.kyaccount.example", "channel3.kyaccount.example"})
        s.channelHosts.push_back({h, 0});
    s.statHost = {"stat.kyaccount.example", 0};
    s.pictureHost = {"captcha.kyaccount.example", 0};
    s.updateHost = {"update.kyaccount.example", 0};
    s.avatarHost = {"avatar.kyaccount.example", 0};
    for (const char* h : {"time1.kyaccount.example", "time2.kyaccount.example",
                          "time3.kyaccount.example", "time4.kyaccount.example"})
        s.timeServers.push_back({h, 0});
    // The file formats fix these keys; they are not configurable.
    s.portalFileKey = std::string("MEMBERGATEWAYKIOSKz", 16);
    // The explicit length keeps the three trailing zero bytes; built from the bare literal, the
    // string would end after 13 bytes.
    s.accountFileKey = std::string("MEMBERVAULTQZ\0\0\0", 16);
    return s;
}

// "[" IPv6 "]", the form a URL and a host pin take; the text inside is a plain IPv6 address
// (no zone: a link-local server is none of the operator's).
bool IsBracketedIPv6(const std::string& text) {
    if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
    in6_addr addr{};
    return inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &addr) == 1;
}

bool IsHostName(const std::string& host) {
    if (IsBracketedIPv6(host)) return true;
    if (host.empty() || host.size() > 253) return false;
    for (unsigned char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool IsIPv4(const std::string& text) {
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// Fills a fresh Endpoint and assigns it only on success, so out is untouched by a bad value. A
// left-out port therefore becomes 0 and does not inherit the port of the endpoint being replaced.
bool ReadEndpoint(const Json::Value& v, const std::string& where, Endpoint& out,
                  std::string& error) {
    if (!v.isObject()) {
        error = where + " is not an object";
        return false;
    }
    // On a const value a missing member reads as null rather than being inserted, so the isString
    // test also covers a missing host.
    const Json::Value& host = v["host"];
    if (!host.isString() || !IsHostName(host.asString())) {
        error = where + ".host is missing or not a host name";
        return false;
    }
    Endpoint ep;
    ep.host = host.asString();
    if (v.isMember("port")) {
        const Json::Value& port = v["port"];
        // An integer too large for 64 signed bits makes asInt64 throw; ParseEndpointsJson catches
        // that and rejects the document.
        if (!port.isIntegral() || port.asInt64() < 0 || port.asInt64() > 65535) {
            error = where + ".port is not a port number";
            return false;
        }
        ep.port = static_cast<std::uint16_t>(port.asInt64());
    }
    out = ep;
    return true;
}

bool ReadEndpointList(const Json::Value& v, const std::string& where, std::size_t count,
                      std::vector<Endpoint>& out, std::string& error) {
    if (!v.isArray() || v.size() != count) {
        error = where + " must be a list of " + std::to_string(count) + " endpoints";
        return false;
    }
    std::vector<Endpoint> list(count);
    // The index goes into the error text, as in "loginHosts[1].port is not a port number". Entries
    // are read into a separate list, so a bad one leaves out unchanged.
    for (Json::ArrayIndex i = 0; i < v.size(); ++i)
        if (!ReadEndpoint(v[i], where + "[" + std::to_string(i) + "]", list[i], error))
            return false;
    out = std::move(list);
    return true;
}

bool ReadPath(const Json::Value& v, const std::string& where, std::string& out,
              std::string& error) {
    // Paths end up in C file calls, which would stop at an embedded zero and open a different
    // name. An empty string is accepted and selects the default.
    if (!v.isString() || v.asString().find('\0') != std::string::npos) {
        error = where + " is not a path";
        return false;
    }
    out = v.asString();
    return true;
}

bool ParseInto(const std::string& text, Settings& s, std::string& error) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["allowComments"] = true;
    builder.settings_["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string parseErrors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &parseErrors)) {
        error = "not JSON: " + parseErrors.substr(0, parseErrors.find('\n'));
        return false;
    }
    if (!root.isObject()) {
        error = "the document is not an object";
        return false;
    }
    for (const std::string& name : root.getMemberNames()) {
        const Json::Value& v = root[name];
        bool ok = true;
        if (name == "loginHosts")
            ok = ReadEndpointList(v, name, kLoginHostCount, s.loginHosts, error);
        else if (name == "portalHost")
            ok = ReadEndpoint(v, name, s.portalHost, error);
        else if (name == "portalAddresses") {
            ok = v.isArray() && v.size() == kPortalAddressCount;
            std::vector<std::string> addrs;
            for (Json::ArrayIndex i = 0; ok && i < v.size(); ++i) {
                ok = v[i].isString() && (IsIPv4(v[i].asString()) || IsBracketedIPv6(v[i].asString()));
                if (ok) addrs.push_back(v[i].asString());
            }
            if (ok)
                s.portalAddresses = std::move(addrs);
            else
                error = name + " must be a list of 4 addresses (IPv4, or IPv6 in brackets)";
        } else if (name == "channelHosts")
            ok = ReadEndpointList(v, name, kChannelHostCount, s.channelHosts, error);
        else if (name == "statHost")
            ok = ReadEndpoint(v, name, s.statHost, error);
        else if (name == "pictureHost")
            ok = ReadEndpoint(v, name, s.pictureHost, error);
        else if (name == "updateHost")
            ok = ReadEndpoint(v, name, s.updateHost, error);
        else if (name == "avatarHost")
            ok = ReadEndpoint(v, name, s.avatarHost, error);
        else if (name == "timeServers")
            ok = ReadEndpointList(v, name, kTimeServerCount, s.timeServers, error);
        else if (name == "proxy")
            ok = ReadEndpoint(v, name, s.proxy, error);
        else if (name == "caBundlePath")
            ok = ReadPath(v, name, s.caBundlePath, error);
        else if (name == "commonDataFolder")
            ok = ReadPath(v, name, s.commonDataFolder, error);
        else
            KY_TRACE_AS("KySettings::ParseEndpointsJson",
                        "endpoints: unknown member \"%s\" ignored", name.c_str());
        if (!ok) return false;
    }
    return true;
}

Json::Value EndpointValue(const Endpoint& ep) {
    Json::Value v(Json::objectValue);
    v["host"] = ep.host;
    // Port 0 is written as such and ReadEndpoint accepts it, so a written document reads back to
    // the same endpoint.
    v["port"] = ep.port;
    return v;
}

Json::Value EndpointListValue(const std::vector<Endpoint>& list) {
    Json::Value v(Json::arrayValue);
    for (const Endpoint& ep : list) v.append(EndpointValue(ep));
    return v;
}

// Uses BuiltInSettings as the base, not DefaultSettings, whose static is still being initialised
// by this call. A blank build-time document is no error; a rejected one leaves out equal to base.
Settings CompiledInSettings() {
    Settings base = BuiltInSettings();
    const std::string buildJson = KY_BUILD_ENDPOINTS_JSON;
    if (buildJson.find_first_not_of(" \t\r\n") == std::string::npos) return base;
    Settings out;
    std::string error;
    if (!ParseEndpointsJson(buildJson, base, out, &error))
        KY_TRACE_AS("KySettings::DefaultSettings",
                    "build-time endpoints rejected (%s), built-in defaults kept", error.c_str());
    return out;
}

// How the settings in force were chosen, for the application (KyAccount_GetEndpointsStatus).
std::mutex g_originMutex;
EndpointsOrigin g_origin;

std::string FileErrorText(int winError) {
    switch (winError) {
        case platform::kErrFileNotFound: return "no such file";
        case platform::kErrPathNotFound: return "no such folder";
        case platform::kErrAccessDenied: return "permission denied";
        default: return "error " + std::to_string(winError);
    }
}

// Has three outcomes: no path leaves origin empty, a failure sets path and problem, and success
// sets path and fromFile. The path is stored before the read so that a failure can still name the
// file.
Settings LoadFrom(const char* path, EndpointsOrigin& origin) {
    Settings defaults = DefaultSettings();
    if (path == nullptr || *path == '\0') return defaults;
    origin.path = path;
    std::string text;
    int winError = 0;
    if (!platform::ReadWholeFile(path, text, &winError)) {
        KY_TRACE_AS("KySettings::LoadSettings",
                    "endpoints file %s unreadable (error %d), defaults kept", path, winError);
        origin.problem = "cannot be read (" + FileErrorText(winError) + ")";
        return defaults;
    }
    Settings out;
    std::string error;
    if (!ParseEndpointsJson(text, defaults, out, &error)) {
        KY_TRACE_AS("KySettings::LoadSettings", "endpoints file %s rejected (%s), defaults kept",
                    path, error.c_str());
        origin.problem = "rejected: " + error;
        return defaults;
    }
    KY_TRACE_AS("KySettings::LoadSettings", "endpoints read from %s", path);
    origin.fromFile = true;
    return out;
}

Settings LoadSettings() {
    // Ignored in a set-user-ID or set-group-ID host: the invoking user must not choose the CA
    // bundle, the servers or the folder of the identity store.
    const char* path = secure_getenv("KYACCOUNT_ENDPOINTS");
    EndpointsOrigin origin;
    Settings s = LoadFrom(path, origin);
    // Taken after the file has been read and parsed, so the lock covers just the copy.
    std::lock_guard<std::mutex> lock(g_originMutex);
    g_origin = origin;
    return s;
}

// References handed out by GetSettings stay valid for the process: replaced settings are kept.
std::mutex g_mutex;
std::vector<std::unique_ptr<Settings>> g_all;
std::atomic<const Settings*> g_current{nullptr};

// Each object sits behind its own unique_ptr, so growth of the vector does not move it. The
// release store pairs with the acquire load in GetSettings: a reader that sees the pointer also
// sees the filled-in Settings.
const Settings* Install(Settings s) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_all.push_back(std::make_unique<Settings>(std::move(s)));
    g_current.store(g_all.back().get(), std::memory_order_release);
    return g_all.back().get();
}

}  // namespace

std::uint16_t Endpoint::EffectivePort(bool https) const {
    return port ? port : (https ? kHttpsPort : kHttpPort);
}

std::string Endpoint::Authority(bool https) const {
    // Port 443 is left out for HTTPS but kept for plain HTTP, where the result is "host:443".
    if (port == 0 || port == (https ? kHttpsPort : kHttpPort)) return host;
    return host + ":" + std::to_string(port);
}

std::string Endpoint::Url(bool https, const std::string& path) const {
    std::string url = https ? "https://" : "http://";
    url += Authority(https);
    // An empty path becomes "/" and "image" becomes "/image"; a path that already starts with a
    // slash is not given a second one.
    if (path.empty() || path[0] != '/') url += '/';
    url += path;
    return url;
}

const Settings& GetSettings() {
    const Settings* s = g_current.load(std::memory_order_acquire);
    if (s) return *s;
    static std::once_flag once;
    // Threads that arrive together wait here for a single load. The pointer is tested again inside
    // because SetSettingsForTesting may have installed settings meanwhile, and these must not be
    // replaced.
    std::call_once(once, [] {
        if (!g_current.load(std::memory_order_acquire)) Install(LoadSettings());
    });
    return *g_current.load(std::memory_order_acquire);
}

EndpointsOrigin GetEndpointsOrigin() {
    // Forces the first load so that the origin is filled in. It must run before the lock is taken:
    // LoadSettings locks the same non-recursive mutex and would deadlock.
    GetSettings();
    std::lock_guard<std::mutex> lock(g_originMutex);
    return g_origin;
}

void SetSettingsForTesting(const Settings& settings) { Install(settings); }

void ReloadSettingsForTesting() { Install(LoadSettings()); }

// Works on a copy of base, so a document that fails halfway leaves no trace of its earlier
// members. Exceptions from the JSON library end here as an "unreadable" error.
bool ParseEndpointsJson(const std::string& text, const Settings& base, Settings& out,
                        std::string* error) {
    Settings s = base;
    std::string why;
    bool ok = false;
    try {
        ok = ParseInto(text, s, why);
    } catch (const std::exception& e) {
        why = std::string("unreadable: ") + e.what();
    }
    out = ok ? std::move(s) : base;
    if (!ok && error) *error = why;
    return ok;
}

std::string EndpointsJson(const Settings& s) {
    Json::Value root(Json::objectValue);
    root["loginHosts"] = EndpointListValue(s.loginHosts);
    root["portalHost"] = EndpointValue(s.portalHost);
    root["portalAddresses"] = Json::Value(Json::arrayValue);
    for (const std::string& a : s.portalAddresses) root["portalAddresses"].append(a);
    root["channelHosts"] = EndpointListValue(s.channelHosts);
    root["statHost"] = EndpointValue(s.statHost);
    root["pictureHost"] = EndpointValue(s.pictureHost);
    root["updateHost"] = EndpointValue(s.updateHost);
    root["avatarHost"] = EndpointValue(s.avatarHost);
    root["timeServers"] = EndpointListValue(s.timeServers);
    // Left out when no proxy is set, because ReadEndpoint refuses an empty host and the document
    // could not be read back.
    if (!s.proxy.host.empty()) root["proxy"] = EndpointValue(s.proxy);
    root["caBundlePath"] = s.caBundlePath;
    root["commonDataFolder"] = s.commonDataFolder;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;  // paths are bytes: written as read
    return Json::writeString(builder, root) + "\n";
}

Settings DefaultSettings() {
    // Initialised once, even with concurrent callers, so the build-time document is parsed and any
    // rejection traced a single time. Callers get their own copy.
    static const Settings compiledIn = CompiledInSettings();
    return compiledIn;
}

std::string CaBundlePath(const Settings& settings) {
    const std::string& p = settings.caBundlePath;
    if (!p.empty() && p[0] == '/') return p;
    // No separator is added here, so the folder text has to end with one: "/opt/app/" and an empty
    // setting give "/opt/app/cacert.pem".
    return platform::ExecutableFolder() + (p.empty() ? std::string("cacert.pem") : p);
}

}  // namespace ky
