/*
 * Fetches the calling thread's last Win32 error code and turns such a code into the system's
 * message text, empty when the system has none for it.
 */
#include "platform/SystemError.h"

#include <windows.h>

namespace platform {

int lastSystemError() {
    return static_cast<int>(GetLastError());
}

std::string systemErrorDescription(int code) {
    char* text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        return {};
    }
    std::string description(text, length);
    // FormatMessageA allocated this buffer, so it goes back through LocalFree once copied.
    LocalFree(text);
    // The system ends its texts with a line break.
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r')) {
        description.pop_back();
    }
    return description;
}

} // namespace platform
