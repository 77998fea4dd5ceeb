/* Export macro and calling conventions of the KyAccount public ABI. Usable from C and C++. */
#ifndef KYACCOUNT_KY_EXPORT_H
#define KYACCOUNT_KY_EXPORT_H

#if defined(__GNUC__)
#define KYACCOUNT_API __attribute__((visibility("default")))
#else
#define KYACCOUNT_API
#endif

#ifdef __cplusplus
#define KYACCOUNT_EXTERN_C extern "C"
#else
#define KYACCOUNT_EXTERN_C
#endif

/* Exported functions of the library. */
#define KYACCOUNT_EXPORT KYACCOUNT_EXTERN_C KYACCOUNT_API

#endif
