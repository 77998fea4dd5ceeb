// Processor placement hints for short-lived worker threads.
#pragma once

namespace ky::platform {

// The processor the calling thread runs on now; -1 when unknown.
int CurrentProcessor();

// Keeps the calling thread on processor `cpu` for the rest of its life. False when it cannot
// (the processor is not allowed for this process, or `cpu` < 0); the thread then runs anywhere.
bool BindCurrentThreadToProcessor(int cpu);

}  // namespace ky::platform
