// bench_allocation_count: a preload library that counts the heap allocations of the program it is
// loaded into (see AllocationCount.h). Every call goes on to the C library's own allocator; until
// the count's file is mapped (the library's constructor), nothing is counted.

#include "bench/relay/AllocationCount.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<bench::AllocationCount*> gCount{nullptr};

void counted() {
    if (bench::AllocationCount* count = gCount.load(std::memory_order_relaxed)) {
        count->allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

__attribute__((constructor)) void mapCount() {
    if (const char* path = std::getenv(bench::kAllocationCountVariable)) {
        gCount = bench::mapAllocationCount(path);
    }
}

} // namespace

extern "C" {

void* malloc(std::size_t size) {
    counted();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    counted();
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    counted();
    return __libc_realloc(block, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    counted();
    void* made = __libc_memalign(alignment, size);
    if (made == nullptr) {
        return ENOMEM;
    }
    *block = made;
    return 0;
}

} // extern "C"
