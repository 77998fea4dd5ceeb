// The Linux readings behind Env::Default(), one function each, so each can be tested alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace ky::platform::linux_facts {

// Machine identity (adapters in the kernel's order, disk and volume serials, data folders).
std::vector<AdapterInfo> ReadAdapters(std::size_t maxCount);
std::string ReadDiskSerial();
bool ReadSystemVolumeSerial(std::uint32_t& serial);
// Machine-wide data folder with a trailing separator: $KYACCOUNT_COMMON_DATA when set, else
// /var/lib/kyaccount/, else (not writable for this user) $XDG_DATA_HOME or ~/.local/share, with
// "kyaccount/" below; the folder is created. Empty when none is usable.
std::string CommonDataFolder();
// Read-only location of the administrator's copy of machine-wide files: /etc/kyaccount/.
std::string SystemFolder();

// The readings above over other roots, for tests with a fake sysfs tree.
// Adapters: loopback left out (as the Windows list), sorted by ifindex; "Virtual" in the
// description when no device is behind the interface, "PPP"/"SLIP" for those link types.
std::vector<AdapterInfo> ReadAdaptersFrom(const std::string& sysClassNet, std::size_t maxCount);
// The first non-removable block device with a device behind it, by name; its serial from
// device/serial, serial, device/vpd_pg80 or udev's ID_SERIAL_SHORT, spaces removed.
std::string ReadDiskSerialFrom(const std::string& sysBlock, const std::string& udevData);
// Root file system's identifier (udev's ID_FS_UUID, else /dev/disk/by-uuid), first 32 bits;
// else statfs(rootPath)'s f_fsid folded to 32 bits.
bool ReadSystemVolumeSerialFrom(const std::string& mountinfo, const std::string& udevData,
                                const std::string& byUuid, const std::string& rootPath,
                                std::uint32_t& serial);
// First 8 hexadecimal digits of a file system identifier ("-" ignored). False when fewer.
bool ParseVolumeSerial(const std::string& uuid, std::uint32_t& serial);

// Connectivity: "an interface other than loopback is up and has an address" and
// "a default route exists".
// HasConnectedInterface: getifaddrs lists a non-loopback interface that is IFF_UP|IFF_RUNNING with
// an IPv4 or IPv6 address.
bool HasConnectedInterface();
// HasDefaultRoute: /proc/net/route has an up IPv4 route to 0.0.0.0/0, or /proc/net/ipv6_route an
// up IPv6 route to ::/0 other than the kernel's unreachable catch-all.
bool HasDefaultRoute();
// A netlink route socket subscribed to link, IPv4/IPv6 address and IPv4/IPv6 route events; null
// when it cannot be opened (no netlink in this sandbox, out of descriptors).
std::unique_ptr<ConnectivityWatch> OpenConnectivityWatch();
// The route-table tests over the files' text.
bool RouteTableHasDefault(const std::string& procNetRoute);
bool Ipv6RouteTableHasDefault(const std::string& procNetIpv6Route);

// The ICMP echo's reply test: `packet` is what the socket received (with the IPv4 header when
// `withIpHeader`, as a raw socket delivers it); true when it is the echo reply to `seq` (and,
// on a raw socket, to `ident`: a datagram socket's kernel rewrites the identifier).
bool IsEchoReplyFor(const unsigned char* packet, std::size_t size, bool withIpHeader,
                    std::uint16_t ident, std::uint16_t seq);

}  // namespace ky::platform::linux_facts
