#pragma once
// Agentor and the provider live in the Windows system directory. Their paths come from Windows, never
// from the "windir" variable, which whoever starts the program controls.
#include <windows.h>

#include <string>

// The file's path in the system directory; empty when Windows cannot say where that is.
inline std::string systemDirectoryFile(const char* name) {
    char directory[MAX_PATH];
    const UINT length = GetSystemDirectoryA(directory, sizeof directory);
    if (length == 0 || length >= sizeof directory)
        return {};
    return std::string(directory) + "\\" + name;
}
