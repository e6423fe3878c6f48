/*
 * Fixed absolute directories without a trailing separator, and the separator itself.
 */
#include "platform/SystemPaths.h"

namespace platform {

const char* systemConfigurationDirectory() {
    return "/etc";
}

const char* systemLogDirectory() {
    return "/var/log";
}

char pathSeparator() {
    return '/';
}

} // namespace platform
