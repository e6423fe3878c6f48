/*
 * Opens regular files up to a size limit and checks directory paths, telling the caller why a path
 * was refused. openRegularFile looks at the path before opening and at the open file afterwards,
 * since the path may name something else by then.
 */
#include "platform/Files.h"

#include <cerrno>
#include <sys/stat.h>

namespace platform {

// The caller owns the returned file and must close it. The limit is inclusive: with maxBytes 100,
// a file of 100 bytes opens and one of 101 is refused as tooLarge with its size.
std::FILE* openRegularFile(const char* path, std::uint64_t maxBytes, OpenFailure* failure) {
    *failure = OpenFailure{};
    // Opening a directory fails with "permission denied": say what it is instead.
    struct _stat64 named {};
    // A path that cannot be examined is not refused here; fopen then fails and supplies the error.
    if (_stat64(path, &named) == 0 && (named.st_mode & _S_IFMT) != _S_IFREG) {
        *failure = OpenFailure{OpenRefusal::notRegular, 0, 0};
        return nullptr;
    }
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        *failure = OpenFailure{OpenRefusal::systemError, errno, 0};
        return nullptr;
    }
    struct _stat64 facts {};
    if (_fstat64(_fileno(file), &facts) != 0) {
        *failure = OpenFailure{OpenRefusal::systemError, errno, 0};
    } else if ((facts.st_mode & _S_IFMT) != _S_IFREG) {
        *failure = OpenFailure{OpenRefusal::notRegular, 0, 0};
    } else if (static_cast<std::uint64_t>(facts.st_size) > maxBytes) {
        *failure = OpenFailure{OpenRefusal::tooLarge, 0, static_cast<std::uint64_t>(facts.st_size)};
    } else {
        return file;
    }
    // Reached only by the refusals after the open, which must not leak the file.
    std::fclose(file);
    return nullptr;
}

} // namespace platform

#include <io.h>

namespace platform {

int directoryWriteError(const char* path) {
    struct _stat64 facts {};
    if (_stat64(path, &facts) != 0) {
        return errno;
    }
    if ((facts.st_mode & _S_IFMT) != _S_IFDIR) {
        return ENOTDIR;
    }
    return _access(path, 2) == 0 ? 0 : errno;
}

} // namespace platform
