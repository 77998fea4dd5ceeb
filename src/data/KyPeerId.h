// The machine's peer ID and the device sign that binds it to an application.
//
// The peer ID is 16 characters: a 12-digit MAC text, a 3-character machine tag and a check
// character. It is computed once per process and kept stable across runs through the
// machine-wide store "Brevon Network/DownloadLib/pub_store.dat" below the common data folder.
// Every machine fact comes from platform::CurrentEnv(), so tests substitute them.
#pragma once

#include <cstdint>
#include <string>

namespace ky {

constexpr int kPeerIdOk = 0;
constexpr int kPeerIdBadArgument = -11;  // pBuf or pnLen null
constexpr int kPeerIdNoRoom = -4;        // the ID is longer than *pnLen; nothing copied
constexpr int kPeerIdFailed = -20;       // generation failed

// Copies the peer ID into `pBuf` (no terminating zero), sets `*pnLen` to its length and puts
// the check character for `nFlags` at index 15. `*pnLen` is the room of `pBuf` on entry.
// Generates the ID on first use. Thread-safe.
int GetPeerId(unsigned char* pBuf, int* pnLen, unsigned int nFlags);

// "div101." + hex MD5(peer ID) + hex MD5(hex SHA-1(that + package + business type + key)),
// 71 characters. Inputs of any length.
std::string MakeDeviceSign(const std::string& strPeerId, const std::string& strPackageName,
                           int nBusinessType, const std::string& strSignKey);

// ---- The steps behind the two calls, for tests and fuzzing. ----

// Entries of the stored identity record ("serial", "mac", "hash"); missing ones are empty.
struct IdentityRecord {
    std::string strSerial;
    std::string strMac;
    std::string strHash;
};

// The peer ID from the machine's facts and the store, check character "1" at index 15;
// rewrites the store's record when it changed. Not cached: GetPeerId caches it.
std::string GeneratePeerId();

// The 3-character machine tag: the store's "rand", else the system copy's, else derived from
// `strDiskSerial`, else drawn at random and written to the store ("ZZZ" when that write fails
// or the store holds an empty "rand").
std::string GetMachineTag(const std::string& strDiskSerial);

// Three base-36 digits of n mod 46655, least significant first.
std::string Base36Tag(std::uint32_t n);

// Writes the record as the store's "computer" value; a failed write is ignored.
void SaveIdentityRecord(const std::string& strSerial, const std::string& strMac,
                        const std::string& strTag);

// The "computer" value for a record: bencoded, scrambled, upper-case hexadecimal.
std::string EncodeIdentityRecord(const std::string& strSerial, const std::string& strMac,
                                 const std::string& strTag);

// Reads a "computer" value. False (record cleared) when it is not hexadecimal, empty, or does
// not unscramble to a bencoded dictionary.
bool ReadIdentityRecord(const std::string& strValue, IdentityRecord& record);

// The byte-wise additive stream cipher of the "computer" value, in place.
void ScrambleBytes(std::string& bytes);
void UnscrambleBytes(std::string& bytes);

// MAC text of the first adapter whose description and address pass the filters.
bool GetMacAddress(std::string& strMac);
// True when `strMac` passes the address filter and belongs to one of the first 16 adapters.
bool IsLocalMacAddress(const std::string& strMac);
// True when `strMac` matches one of the known placeholder address patterns.
bool IsFilteredMac(const std::string& strMac);
// True when an adapter description marks a dial-up or virtual adapter.
bool IsFilteredDescription(const std::string& strDescription);

// "%02X" x 6 of the first six address bytes.
std::string FormatMacText(const std::uint8_t* pBytes);

// First physical disk's serial without spaces; empty when unreadable.
std::string GetDiskSerial();
// The system volume's serial as a MAC-shaped text, lowest byte first, then "0000".
bool GetVolumeSerialText(std::string& strText);

// Full path of pub_store.dat; missing folders on the way are created.
std::string GetPubStorePath();

// Check character for `nFlags`: the bit length of nFlags indexes the check alphabet.
char PeerIdCheckCharacter(unsigned int nFlags);

// Forgets the cached peer ID so the next GetPeerId generates again.
void ResetPeerIdForTesting();

}  // namespace ky
