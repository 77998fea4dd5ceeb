/* An IKyUserEvents sink written in C, for tests that fire events through its function table. */
#ifndef KY_TESTS_C_SINK_H
#define KY_TESTS_C_SINK_H

#include "kyaccount/ky_account.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the sink saw last, and how often it was called. */
typedef struct CSinkRecord {
    int calls;
    int refs;
    char last[32];    /* the method name */
    LONG code;        /* LONG argument, or the BOOL of OnVerifyCodePicture */
    BOOL flag;        /* the BOOL argument of the result events */
    char text1[128];  /* BSTR arguments as ASCII ('?' for other units), "<null>" for NULL */
    char text2[128];
} CSinkRecord;

/* A new sink with one reference for the caller (an IKyUserEvents* in C). Its count is only
 * recorded: free it with FreeCSink once nothing holds it. */
IUnknown* CreateCSink(void);
void FreeCSink(IUnknown* sink);
const CSinkRecord* CSinkRecordOf(IUnknown* sink);

#ifdef __cplusplus
}
#endif

#endif
