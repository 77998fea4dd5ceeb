// For targets whose input can set off a request: every endpoint of the settings on a loopback
// port nobody listens on (the discard port), so nothing leaves the machine.
#pragma once

#include "module/KySettings.h"

namespace ky::fuzz {

inline void PointEndpointsAtClosedLoopbackPort() {
    Settings s = DefaultSettings();
    const Endpoint closed{"127.0.0.1", 9};
    for (Endpoint& e : s.loginHosts) e = closed;
    for (Endpoint& e : s.channelHosts) e = closed;
    for (Endpoint& e : s.timeServers) e = closed;
    for (std::string& a : s.portalAddresses) a = "127.0.0.1";
    s.portalHost = s.statHost = s.pictureHost = s.updateHost = s.avatarHost = closed;
    SetSettingsForTesting(s);
}

}  // namespace ky::fuzz
