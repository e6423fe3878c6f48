/*
 * Loads libraries and looks up symbols with the dl functions, keeping the code and text of the
 * last recorded failure separately for each thread. The two last-error functions read that record
 * without clearing it, and a success leaves it in place, so it is meaningful only right after a
 * failed call.
 */
#include "platform/SharedLibrary.h"

#include <cerrno>
#include <dlfcn.h>

namespace platform {

namespace {

thread_local int tLastCode = 0;
thread_local std::string tLastText;

// dlerror is cleared by reading it, so keep its text for lastLibraryError.
void rememberFailure(int code) {
    tLastCode = code;
    const char* text = dlerror();
    tLastText = text != nullptr ? text : "";
}

} // namespace

LibraryHandle openLibrary(const char* name) {
    if (name == nullptr) {
        tLastCode = EINVAL;
        tLastText = "no library name";
        return nullptr;
    }
    errno = 0;
    LibraryHandle library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        rememberFailure(errno);
    }
    return library;
}

void* findLibrarySymbol(LibraryHandle library, const char* symbol) {
    if (library == nullptr || symbol == nullptr) {
        tLastCode = EINVAL;
        tLastText = "no library or symbol name";
        return nullptr;
    }
    // Discards older dlerror text, so that what rememberFailure picks up belongs to this lookup.
    dlerror();
    errno = 0;
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        rememberFailure(errno);
    }
    return address;
}

bool closeLibrary(LibraryHandle library) {
    // Answers false without recording anything, so the last-error functions still describe an
    // earlier failure.
    if (library == nullptr) {
        return false;
    }
    errno = 0;
    if (dlclose(library) != 0) {
        rememberFailure(errno);
        return false;
    }
    return true;
}

int lastLibraryErrorCode() {
    return tLastCode;
}

std::string lastLibraryError() {
    return tLastText;
}

} // namespace platform
