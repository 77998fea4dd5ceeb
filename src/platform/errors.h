// The Windows error numbers the component's callers and traces use, mapped from errno at the
// platform layer's edge.
#pragma once

namespace ky::platform {

constexpr int kErrSuccess = 0;
constexpr int kErrFileNotFound = 2;
constexpr int kErrPathNotFound = 3;
constexpr int kErrAccessDenied = 5;
constexpr int kErrInvalidHandle = 6;
constexpr int kErrNotEnoughMemory = 8;
constexpr int kErrHandleDiskFull = 39;
constexpr int kErrFileExists = 80;
constexpr int kErrInvalidParameter = 87;
constexpr int kErrDiskFull = 112;
constexpr int kErrInsufficientBuffer = 122;
constexpr int kErrAlreadyExists = 183;
constexpr int kErrResourceTypeNotFound = 1813;
constexpr int kErrOperationAborted = 995;
constexpr int kErrIoPending = 997;
constexpr int kWsaEWouldBlock = 10035;
constexpr int kWsaEConnRefused = 10061;
constexpr int kWsaETimedOut = 10060;
constexpr int kWsaEConnReset = 10054;
constexpr int kWsaEHostUnreach = 10065;
constexpr int kWsaHostNotFound = 11001;

// Maps an errno value to the Windows number (unknown values map to 31, "general failure").
int WinErrorFromErrno(int err);

// Per-thread last error, as GetLastError/SetLastError.
int GetLastError();
void SetLastError(int err);

}  // namespace ky::platform
