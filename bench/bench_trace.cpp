// What a trace line costs while tracing is disabled, against a bare atomic load of a flag.
#include <atomic>

#include "bench_ratio.h"
#include "module/KyTrace.h"

namespace {

std::atomic<int> g_flag{0};

// The same loop with the test reduced to a load of a flag of our own.
void BM_BareAtomicLoad(benchmark::State& state) {
    int i = 0;
    const char* name = "portal.dat";
    for (auto _ : state) {
        if (g_flag.load(std::memory_order_relaxed) >= ::ky::trace::kLevel)
            ::ky::trace::Trace(__FILE_NAME__, __PRETTY_FUNCTION__, ::ky::trace::kLevel, __LINE__,
                               "read %d bytes of %s, error %u", i, name, 7u);
        ++i;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BareAtomicLoad);

void BM_DisabledTrace(benchmark::State& state) {
    ::ky::trace::SetTraceLevel(0);
    int i = 0;
    const char* name = "portal.dat";
    for (auto _ : state) {
        KY_TRACE("read %d bytes of %s, error %u", i, name, 7u);
        ++i;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DisabledTrace);

}  // namespace

int main(int argc, char** argv) {
    return ky::bench::RunAndCheck(argc, argv,
                                  {{"BM_DisabledTrace", "BM_BareAtomicLoad", false, 3.0}});
}
