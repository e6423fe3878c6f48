#include "platform/SystemPaths.h"

#include <windows.h>

#include <shlobj.h>

namespace platform {

namespace {

// The common application data folder ("C:\ProgramData"); null when the shell cannot tell.
const char* commonApplicationData() {
    static char folder[MAX_PATH];
    static const bool found =
        SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder));
    return found ? folder : nullptr;
}

} // namespace

const char* systemConfigurationDirectory() {
    return commonApplicationData();
}

const char* systemLogDirectory() {
    return commonApplicationData();
}

char pathSeparator() {
    return '\\';
}

} // namespace platform
