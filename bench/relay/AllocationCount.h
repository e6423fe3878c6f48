#pragma once

// The heap allocations of a program, counted by the preload library bench_allocation_count (built
// here) in a file that the benchmark shares with it: the program is started with LD_PRELOAD naming
// the library and $TELELINK_ALLOCATION_COUNT_FILE naming the file. malloc, calloc, realloc and the
// aligned allocations count, and with them every operator new; free does not.

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace bench {

constexpr const char* kAllocationCountVariable = "TELELINK_ALLOCATION_COUNT_FILE";

struct AllocationCount {
    std::atomic<std::uint64_t> allocations;
};

// The count in the file, which is created when it is missing; null when it cannot be mapped.
inline AllocationCount* mapAllocationCount(const char* path) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    void* shared = MAP_FAILED;
    if (::ftruncate(fd, sizeof(AllocationCount)) == 0) {
        shared = ::mmap(nullptr, sizeof(AllocationCount), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    return shared == MAP_FAILED ? nullptr : static_cast<AllocationCount*>(shared);
}

} // namespace bench
