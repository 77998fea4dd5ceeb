// Machine identity readings on Linux. Placeholder until the identity readings land: every
// reading reports "unknown".
#include "platform/linux_facts.h"

namespace ky::platform::linux_facts {

std::vector<AdapterInfo> ReadAdapters(std::size_t) { return {}; }
std::string ReadDiskSerial() { return {}; }
bool ReadSystemVolumeSerial(std::uint32_t&) { return false; }
std::string CommonDataFolder() { return "/var/lib/kyaccount/"; }
std::string SystemFolder() { return "/usr/share/kyaccount/"; }

}  // namespace ky::platform::linux_facts
