// Load and unload of the library: the attach and detach lines. A static object rather than
// constructor/destructor functions, so that at process exit the detach line is written before
// the trace provider (constructed earlier, or on first use from here) is destroyed.
#include "module/KyTrace.h"

namespace {

constexpr int kProcessDetach = 0;
constexpr int kProcessAttach = 1;

struct CDllMain {
    CDllMain() { KY_TRACE_AS("DllMain", "INIT KyAccount %d", kProcessAttach); }
    ~CDllMain() { KY_TRACE_AS("DllMain", "INIT KyAccount %d", kProcessDetach); }
};

const CDllMain g_dllMain;

}  // namespace
