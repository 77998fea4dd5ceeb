// The Linux readings behind Env::Default(), one function each, so each can be tested alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"

namespace ky::platform::linux_facts {

// Machine identity (adapters in the kernel's order, disk and volume serials, data folders).
std::vector<AdapterInfo> ReadAdapters(std::size_t maxCount);
std::string ReadDiskSerial();
bool ReadSystemVolumeSerial(std::uint32_t& serial);
std::string CommonDataFolder();
std::string SystemFolder();

// Connectivity: "an interface other than loopback is up and has an address" and
// "a default route exists".
bool HasConnectedInterface();
bool HasDefaultRoute();

}  // namespace ky::platform::linux_facts
