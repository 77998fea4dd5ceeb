/* What a host application calls besides COM: the message pump of the thread that created the
 * account object, the trace switch, and words for error codes. Usable from C and C++. */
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

/* A short readable text for a code of the component: OnRequestError's transport code (libcurl's
 * below 100: "connection refused", "timed out", "certificate not trusted", "CA bundle missing or
 * unusable", ...; 10051 "network unreachable", 10065 "no route to host"), HTTP status ("HTTP
 * 503: service unavailable"), 1200 unusable answer, and the outcome codes the trace and the
 * statistics carry (1100 + a transport code, 1201 offline, 1202 wrong clock, 1203 no CA bundle,
 * the plain-HTTP download codes 995, 25000021, 26000001 to 26000007). Never NULL; the text is
 * static and stays valid. Any thread. */
KYACCOUNT_EXPORT const char* KyAccount_DescribeError(int32_t code);

/* A short readable text for the errorCode of a service answer (OnLoginResult, OnUserInfoResult,
 * OnLogoutResult): 0 success, 17 to 25 web verification required (the answer's URL is the page
 * to show), any other a refusal whose reason is the answer's description. Never NULL; static.
 * Any thread. */
KYACCOUNT_EXPORT const char* KyAccount_DescribeServiceError(int32_t code);

/* Where the service endpoints in force come from: 1 the file KYACCOUNT_ENDPOINTS names, 0 the
 * built-in ones (the variable is unset), -1 the built-in ones because that file cannot be read
 * or was rejected. `text` (optional; `size` bytes, always terminated, cut when short) receives
 * one line naming the file and why it was not used, then the configured login servers (a failed
 * request need not have tried each) and the CA bundle (marked "(missing)" when it cannot be
 * read). Any thread. */
KYACCOUNT_EXPORT int KyAccount_GetEndpointsStatus(char* text, uint32_t size);

#endif
