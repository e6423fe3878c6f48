#include "platform/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::FILE* openRegularFile(const char* path, std::uint64_t maxBytes, OpenFailure* failure) {
    *failure = OpenFailure{};
    // Not blocking: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *failure = OpenFailure{OpenRefusal::systemError, errno, 0};
        return nullptr;
    }
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) {
        *failure = OpenFailure{OpenRefusal::systemError, errno, 0};
    } else if (!S_ISREG(facts.st_mode)) {
        *failure = OpenFailure{OpenRefusal::notRegular, 0, 0};
    } else if (static_cast<std::uint64_t>(facts.st_size) > maxBytes) {
        *failure = OpenFailure{OpenRefusal::tooLarge, 0, static_cast<std::uint64_t>(facts.st_size)};
    } else {
        // A regular file never blocks; reads go through the C library from here.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (std::FILE* file = ::fdopen(fd, "rb")) {
            return file;
        }
        *failure = OpenFailure{OpenRefusal::systemError, errno, 0};
    }
    ::close(fd);
    return nullptr;
}

} // namespace platform

namespace platform {

int directoryWriteError(const char* path) {
    struct stat facts {};
    if (::stat(path, &facts) != 0) {
        return errno;
    }
    if (!S_ISDIR(facts.st_mode)) {
        return ENOTDIR;
    }
    return ::access(path, W_OK | X_OK) == 0 ? 0 : errno;
}

} // namespace platform
