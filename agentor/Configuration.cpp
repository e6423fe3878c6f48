/*
 * Reads the proxy's settings from the registry, opening the key anew for each value, so a change
 * takes effect at the next read. A missing value or one of another registry type comes back as 0
 * or as an empty LineEntry.
 */
#include "agentor/Agentor.h"
#include "agentor/Win32Handles.h"

namespace {

constexpr const char* providerKey = "Software\\Brevik\\Ostra";

// Reads one value of the provider key into buffer; false when the key or value is missing.
bool queryValue(const char* name, void* buffer, DWORD size, DWORD type) {
    RegistryKey key;
    if (key.open(HKEY_LOCAL_MACHINE, providerKey, KEY_QUERY_VALUE) != ERROR_SUCCESS)
        return false;
    DWORD found = 0;
    const LONG result = RegQueryValueExA(key.get(), name, nullptr, &found, static_cast<BYTE*>(buffer), &size);
    return result == ERROR_SUCCESS && found == type;
}

DWORD readNumber(const char* name) {
    DWORD value = 0;
    return queryValue(name, &value, sizeof value, REG_DWORD) ? value : 0;
}

} // namespace

DWORD readBaseDeviceID() {
    return readNumber("BaseDeviceID");
}
DWORD readNumLines() {
    return readNumber("numLines");
}
DWORD readDebugLevel() {
    return readNumber("DebugLevel");
}

LineEntry readLineEntry(DWORD index) {
    char name[32];
    wsprintfA(name, "line%lu", index);
    // The size passed is one less than the zeroed buffer, so the text stays terminated even when
    // the stored string is not.
    char text[1024] = {};
    if (!queryValue(name, text, sizeof text - 1, REG_SZ))
        return {};
    return parseLineEntry(text);
}
