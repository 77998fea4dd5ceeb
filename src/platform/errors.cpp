/*
 * Translates errno values into the Windows and Winsock numbers of errors.h and keeps one
 * last-error number per thread. WinErrorFromErrno is a plain switch that neither reads errno nor
 * stores its answer, so a caller passes errno in and hands the result to SetLastError itself.
 * UnreachableError picks out four conditions and sends them through the same switch, so the two
 * functions agree on the numbers.
 */
#include "platform/errors.h"

#include <cerrno>

namespace ky::platform {

// Several errno values can share one result, so the mapping cannot be reversed: 112 stands for
// ENOSPC as well as EDQUOT. A switch refuses two labels of equal value, which is why the aliases
// EWOULDBLOCK and ENOTSUP have no case of their own.
int WinErrorFromErrno(int err) {
    switch (err) {
        case 0: return kErrSuccess;
        case ENOENT: return kErrFileNotFound;
        case ENOTDIR: return kErrPathNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return kErrAccessDenied;
        case EBADF: return kErrInvalidHandle;
        case ENOMEM: return kErrNotEnoughMemory;
        case EEXIST: return kErrFileExists;
        case EINVAL: return kErrInvalidParameter;
        case ENOSPC:
        case EDQUOT: return kErrDiskFull;
        case ERANGE: return kErrInsufficientBuffer;
        case EMFILE:
        case ENFILE: return kErrTooManyOpenFiles;
        case EXDEV: return kErrNotSameDevice;
        case ENOSYS: return kErrNotSupported;
        case ENOTEMPTY: return kErrDirNotEmpty;
        case EBUSY: return kErrBusy;
        case ENAMETOOLONG: return kErrFilenameTooLong;
        case EFBIG: return kErrFileTooLarge;
        case EIO: return kErrIoDevice;
        case ECANCELED: return kErrOperationAborted;
        case EINTR: return kWsaEIntr;
        case EAGAIN:  // == EWOULDBLOCK on Linux
        case EINPROGRESS: return kWsaEWouldBlock;
        case EALREADY: return kWsaEAlready;
        case ENOTSOCK: return kWsaENotSock;
        case EDESTADDRREQ: return kWsaEDestAddrReq;
        case EMSGSIZE: return kWsaEMsgSize;
        case EPROTOTYPE: return kWsaEProtoType;
        case ENOPROTOOPT: return kWsaENoProtoOpt;
        case EPROTONOSUPPORT: return kWsaEProtoNoSupport;
        case ESOCKTNOSUPPORT: return kWsaESockTNoSupport;
        case EOPNOTSUPP: return kWsaEOpNotSupp;  // == ENOTSUP on Linux
        case EPFNOSUPPORT: return kWsaEPfNoSupport;
        case EAFNOSUPPORT: return kWsaEAfNoSupport;
        case EADDRINUSE: return kWsaEAddrInUse;
        case EADDRNOTAVAIL: return kWsaEAddrNotAvail;
        case ENETDOWN: return kWsaENetDown;
        case ENETUNREACH: return kWsaENetUnreach;
        case ENETRESET: return kWsaENetReset;
        case ECONNABORTED: return kWsaEConnAborted;
        case ECONNRESET:
        case EPIPE: return kWsaEConnReset;
        case ENOBUFS: return kWsaENoBufs;
        case EISCONN: return kWsaEIsConn;
        case ENOTCONN: return kWsaENotConn;
        case ESHUTDOWN: return kWsaEShutdown;
        case ETIMEDOUT: return kWsaETimedOut;
        case ECONNREFUSED: return kWsaEConnRefused;
        case EHOSTDOWN: return kWsaEHostDown;
        case EHOSTUNREACH: return kWsaEHostUnreach;
        default: return kErrGenFailure;
    }
}

int UnreachableError(int err) {
    switch (err) {
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN: return WinErrorFromErrno(err);
        // Zero cannot be confused with a mapped condition, since the cases above yield 10050,
        // 10051, 10064 or 10065.
        default: return 0;
    }
}

namespace {
// Starts at 0 in each thread. A failure on a worker is not visible elsewhere, so the number has to
// be read on the thread that made the call.
thread_local int t_lastError = 0;
}

int GetLastError() { return t_lastError; }
void SetLastError(int err) { t_lastError = err; }

}  // namespace ky::platform
