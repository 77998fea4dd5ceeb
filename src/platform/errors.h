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

// Further numbers the mapping yields.
constexpr int kErrTooManyOpenFiles = 4;
constexpr int kErrNotSameDevice = 17;
constexpr int kErrGenFailure = 31;
constexpr int kErrNotSupported = 50;
constexpr int kErrDirNotEmpty = 145;
constexpr int kErrBusy = 170;
constexpr int kErrFilenameTooLong = 206;
constexpr int kErrFileTooLarge = 223;
constexpr int kErrIoDevice = 1117;
constexpr int kWsaEIntr = 10004;
constexpr int kWsaEAlready = 10037;
constexpr int kWsaENotSock = 10038;
constexpr int kWsaEDestAddrReq = 10039;
constexpr int kWsaEMsgSize = 10040;
constexpr int kWsaEProtoType = 10041;
constexpr int kWsaENoProtoOpt = 10042;
constexpr int kWsaEProtoNoSupport = 10043;
constexpr int kWsaESockTNoSupport = 10044;
constexpr int kWsaEOpNotSupp = 10045;
constexpr int kWsaEPfNoSupport = 10046;
constexpr int kWsaEAfNoSupport = 10047;
constexpr int kWsaEAddrInUse = 10048;
constexpr int kWsaEAddrNotAvail = 10049;
constexpr int kWsaENetDown = 10050;
constexpr int kWsaENetUnreach = 10051;
constexpr int kWsaENetReset = 10052;
constexpr int kWsaEConnAborted = 10053;
constexpr int kWsaENoBufs = 10055;
constexpr int kWsaEIsConn = 10056;
constexpr int kWsaENotConn = 10057;
constexpr int kWsaEShutdown = 10058;
constexpr int kWsaEHostDown = 10064;

// Maps an errno value to the Windows number (unknown values map to 31, "general failure").
// Socket conditions map to the WSA numbers: EAGAIN/EWOULDBLOCK and EINPROGRESS (a non-blocking
// connect under way) are both 10035, as Winsock reports both; EPIPE is 10054 (the peer is gone).
int WinErrorFromErrno(int err);

// For a connect that failed with `err` because the address cannot be reached at all: 10051
// network unreachable (ENETUNREACH), 10065 no route to host (EHOSTUNREACH), 10050 network down,
// 10064 host down. 0 for any other errno (a refusal, a time-out): the caller keeps its own code.
int UnreachableError(int err);

// Per-thread last error, as GetLastError/SetLastError. Platform calls that fail set it.
int GetLastError();
void SetLastError(int err);

}  // namespace ky::platform
