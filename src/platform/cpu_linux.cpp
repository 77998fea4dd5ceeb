/*
 * Reads the calling thread's processor and pins the thread to one, refusing numbers that a
 * fixed-size cpu_set_t cannot hold.
 */
#include <pthread.h>
#include <sched.h>

#include "platform/cpu.h"

namespace ky::platform {

int CurrentProcessor() { return sched_getcpu(); }

bool BindCurrentThreadToProcessor(int cpu) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

}  // namespace ky::platform
