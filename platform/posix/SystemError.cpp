#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>

namespace platform {

int lastSystemError() {
    return errno;
}

std::string systemErrorDescription(int code) {
    // Unlike strerror, this answers null for numbers the system does not know.
    const char* text = strerrordesc_np(code);
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace platform
