/* What a host application calls besides COM: the message pump of the thread that created the
 * account object, and the trace switch. Usable from C and C++. */
#ifndef KYACCOUNT_KY_HOST_H
#define KYACCOUNT_KY_HOST_H

#include <stdint.h>

#include "ky_export.h"

/* Delivers the calling thread's queued messages and due timers, waiting up to timeout_ms for
 * more (0: only what is ready). Returns how many were delivered. Every callback of the account
 * object runs inside this call. */
KYACCOUNT_EXPORT int KyAccount_PumpMessages(uint32_t timeout_ms);

/* A descriptor that is readable while the calling thread has work; poll it and call
 * KyAccount_PumpMessages(0). */
KYACCOUNT_EXPORT int KyAccount_GetMessageFd(void);

/* Enables tracing at `level` (lines of level <= level are written; the component writes at 4),
 * or disables it with 0. The environment variable KYACCOUNT_TRACE=<level>[:<file>] does the same
 * when the library loads; lines go to standard error or to the named file. */
KYACCOUNT_EXPORT void KyAccount_SetTraceLevel(int level);

/* Sends trace lines to a file (appended; created with mode 0600), or back to standard error with
 * NULL or "". Returns 1 when lines now go there, 0 when the file cannot be opened (the previous
 * sink stays). */
KYACCOUNT_EXPORT int KyAccount_SetTraceFile(const char* path);

#endif
