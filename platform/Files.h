#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

// Why a file was not opened for reading.
enum class OpenRefusal { none, systemError, notRegular, tooLarge };

struct OpenFailure {
    OpenRefusal refusal = OpenRefusal::none;
    // The system's error number for systemError; 0 otherwise.
    int error = 0;
    // The file's size for tooLarge.
    std::uint64_t size = 0;
};

// Opens a regular file of at most maxBytes for reading in binary mode, never blocking: a FIFO, a
// device or a directory in its place is refused, not waited on. Null with the reason otherwise.
std::FILE* openRegularFile(const char* path, std::uint64_t maxBytes, OpenFailure* failure);

} // namespace platform

namespace platform {

// Whether a process may create and write files in the directory; 0, or the system's error
// number (a path that is no directory answers "not a directory").
int directoryWriteError(const char* path);

} // namespace platform
