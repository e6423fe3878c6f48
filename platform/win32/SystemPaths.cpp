#include "platform/SystemPaths.h"

namespace platform {

// A Windows service keeps its configuration and logs in its program directory.
const char* systemConfigurationDirectory() {
    return nullptr;
}

const char* systemLogDirectory() {
    return nullptr;
}

} // namespace platform
