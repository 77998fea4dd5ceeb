// Objects of the client (event sinks, outer objects) are reached through their function tables
// alone: they need not be C++ objects of this program, so the sanitizer's dynamic-type check of
// a member call does not apply to the functions that call them.
#pragma once

#if defined(__GNUC__)
#define KY_CALLS_CLIENT_OBJECTS __attribute__((no_sanitize("vptr")))
#else
#define KY_CALLS_CLIENT_OBJECTS
#endif
