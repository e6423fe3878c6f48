/*
 * Loads libraries, finds their symbols and unloads them, while keeping the latest recorded failure
 * per thread as a code and a text. Success does not clear that record, so it is meaningful only on
 * the thread whose call just failed.
 */
#include "platform/SharedLibrary.h"

#include "platform/SystemError.h"

#include <windows.h>

namespace platform {

namespace {

thread_local int tLastCode = 0;
thread_local std::string tLastText;

void rememberFailure(int code, std::string text) {
    tLastCode = code;
    tLastText = std::move(text);
}

void rememberSystemFailure() {
    // Read before the description is built, because further system calls could replace the
    // thread's last error.
    int code = static_cast<int>(GetLastError());
    rememberFailure(code, systemErrorDescription(code));
}

} // namespace

LibraryHandle openLibrary(const char* name) {
    if (name == nullptr) {
        rememberFailure(ERROR_INVALID_PARAMETER, "no library name");
        return nullptr;
    }
    HMODULE library = LoadLibraryA(name);
    if (library == nullptr) {
        rememberSystemFailure();
    }
    return reinterpret_cast<LibraryHandle>(library);
}

void* findLibrarySymbol(LibraryHandle library, const char* symbol) {
    if (library == nullptr || symbol == nullptr) {
        rememberFailure(ERROR_INVALID_PARAMETER, "no library or symbol name");
        return nullptr;
    }
    FARPROC address = GetProcAddress(static_cast<HMODULE>(library), symbol);
    if (address == nullptr) {
        rememberSystemFailure();
    }
    return reinterpret_cast<void*>(address);
}

bool closeLibrary(LibraryHandle library) {
    if (library == nullptr) {
        // Unlike the null checks above, this records nothing, so the error functions still return
        // the previous failure.
        return false;
    }
    if (!FreeLibrary(static_cast<HMODULE>(library))) {
        rememberSystemFailure();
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
