#pragma once

// A record that a program and a tool watching it share through a file, mapped into both (the
// simulators' meters, the benchmarks' counters). Its fields are atomics: both sides write at once.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sim {

// The record in the file, which is created (zero-filled) when it is missing; null when it cannot
// be mapped.
template <class Record> Record* mapSharedRecord(const char* path) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    void* shared = MAP_FAILED;
    if (::ftruncate(fd, sizeof(Record)) == 0) {
        shared = ::mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    return shared == MAP_FAILED ? nullptr : static_cast<Record*>(shared);
}

} // namespace sim
