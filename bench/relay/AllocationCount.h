#pragma once

// The heap allocations of a program, counted by the preload library bench_allocation_count (built
// here) in a file that the benchmark shares with it: the program is started with LD_PRELOAD naming
// the library and $TELELINK_ALLOCATION_COUNT_FILE naming the file. malloc, calloc, realloc and the
// aligned allocations count, and with them every operator new; free does not.

#include "sim/SharedRecord.h"

#include <atomic>
#include <cstdint>

namespace bench {

constexpr const char* kAllocationCountVariable = "TELELINK_ALLOCATION_COUNT_FILE";

struct AllocationCount {
    std::atomic<std::uint64_t> allocations;
};

// The count in the file, which is created when it is missing; null when it cannot be mapped.
inline AllocationCount* mapAllocationCount(const char* path) {
    return sim::mapSharedRecord<AllocationCount>(path);
}

} // namespace bench
