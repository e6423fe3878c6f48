#pragma once

// The processor time capisim's libcapi20.so.3 spends inside its capi20_* calls, so that a
// benchmark can tell the program's own cost from the library's. A program started with
// $CAPISIM_COST_FILE naming a file shares the meter through that file; the library counts only
// while `on` is set (by the benchmark), so the meter costs nothing otherwise.

#include "sim/SharedRecord.h"

#include <atomic>
#include <cstdint>

namespace capisim {

constexpr const char* kCostFileVariable = "CAPISIM_COST_FILE";

struct CostMeter {
    std::atomic<std::uint64_t> on;
    std::atomic<std::uint64_t> nanoseconds;
    std::atomic<std::uint64_t> calls;
};

// The meter in the file, which is created when it is missing; null when it cannot be mapped.
inline CostMeter* mapCostMeter(const char* path) {
    return sim::mapSharedRecord<CostMeter>(path);
}

} // namespace capisim
