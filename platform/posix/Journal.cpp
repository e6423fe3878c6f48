#include "platform/Journal.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// JOURNAL_STREAM is "<device>:<inode>" of the journal's socket; a descriptor redirected since
// (a shell's 2>file) no longer matches it.
bool connectsToJournal(int fd) {
    const char* named = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (named == nullptr || std::sscanf(named, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat status {};
    return fstat(fd, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

} // namespace

bool isJournalStream(StandardStream stream) {
    static const bool output = connectsToJournal(STDOUT_FILENO);
    static const bool error = connectsToJournal(STDERR_FILENO);
    return stream == StandardStream::output ? output : error;
}

} // namespace platform
