#include "agentor/Agentor.h"

namespace {

constexpr const char* providerKey = "Software\\Brevik\\Ostra";

// Reads one value of the provider key into buffer; false when the key or value is missing.
bool queryValue(const char* name, void* buffer, DWORD size, DWORD type) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, providerKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD found = 0;
    const LONG result = RegQueryValueExA(key, name, nullptr, &found, static_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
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
    char text[1024] = {};
    if (!queryValue(name, text, sizeof text - 1, REG_SZ))
        return {};
    return parseLineEntry(text);
}
