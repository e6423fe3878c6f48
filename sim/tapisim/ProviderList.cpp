// The provider functions of tapisim: the telephony provider list kept in the registry as Windows
// keeps it.
#include <tapi.h>
#include <windows.h>

#include <string>

#include "sim/tapisim/ControlChannel.h"

namespace {

constexpr const char* providersKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Providers";

// Holds the registry key open for the lifetime of one call. Reading a value that does not exist
// gives 0 or an empty text, because the buffers are zeroed before the query.
class ProviderList {
public:
    ProviderList() {
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, providersKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                        nullptr, &_key, nullptr);
    }
    ~ProviderList() {
        if (_key)
            RegCloseKey(_key);
    }
    bool isOpen() const { return _key != nullptr; }

    DWORD number(const std::string& name) const {
        DWORD value = 0, size = sizeof value;
        RegQueryValueExA(_key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
        return value;
    }
    void setNumber(const std::string& name, DWORD value) {
        RegSetValueExA(_key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    std::string text(const std::string& name) const {
        char value[MAX_PATH] = {};
        // One byte less than the buffer, so the last zero byte ends the text even if the stored
        // value has no terminator.
        DWORD size = sizeof value - 1;
        RegQueryValueExA(_key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
        return value;
    }
    void setText(const std::string& name, const std::string& value) {
        // REG_SZ data includes its terminating zero, hence size + 1.
        RegSetValueExA(_key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
    }
    void remove(const std::string& name) { RegDeleteValueA(_key, name.c_str()); }

private:
    HKEY _key = nullptr;
};

// The index is the position in the list, from 0 to NumProviders - 1, and not the provider's ID.
std::string filenameValue(DWORD index) {
    return "ProviderFilename" + std::to_string(index);
}
std::string idValue(DWORD index) {
    return "ProviderID" + std::to_string(index);
}

} // namespace

LONG WINAPI lineAddProviderA(LPCSTR filename, HWND, LPDWORD providerID) {
    ProviderList list;
    if (!filename || !providerID)
        return LINEERR_INVALPOINTER;
    if (!list.isOpen())
        return LINEERR_OPERATIONFAILED;
    const DWORD count = list.number("NumProviders");
    for (DWORD i = 0; i < count; ++i) {
        // The comparison ignores case, so "abc.tsp" is refused when "ABC.TSP" is listed.
        if (lstrcmpiA(list.text(filenameValue(i)).c_str(), filename) == 0) {
            ControlChannel::report("lineAddProviderA file=%s result=0x%lx", filename,
                                   static_cast<DWORD>(LINEERR_NOMULTIPLEINSTANCE));
            return LINEERR_NOMULTIPLEINSTANCE;
        }
    }
    // The stored number is raised before use: with 4 stored, the new provider gets 5 and 5 is
    // stored. With nothing stored the first ID is 1. Removing a provider does not give its ID
    // back.
    const DWORD id = list.number("NextProviderID") + 1;
    // The new entry takes index count, one past the last, and is written before the count that
    // makes it part of the list.
    list.setText(filenameValue(count), filename);
    list.setNumber(idValue(count), id);
    list.setNumber("NumProviders", count + 1);
    list.setNumber("NextProviderID", id);
    *providerID = id;
    ControlChannel::report("lineAddProviderA file=%s result=0x0 id=%lu", filename, id);
    return 0;
}

LONG WINAPI lineRemoveProvider(DWORD providerID, HWND) {
    ProviderList list;
    const DWORD count = list.number("NumProviders");
    DWORD found = 0;
    // An ID of 0 matches no entry, so the search runs to the end and the call is refused.
    while (found < count && (providerID == 0 || list.number(idValue(found)) != providerID))
        ++found;
    if (!list.isOpen() || found == count) {
        ControlChannel::report("lineRemoveProvider id=%lu result=0x%lx", providerID,
                               static_cast<DWORD>(LINEERR_INVALPARAM));
        return LINEERR_INVALPARAM;
    }
    // The indexes must stay without gaps, so later entries move down by one. Removing index 1 of 4
    // copies 2 to 1 and 3 to 2; index 3 is then deleted and 3 is stored as the count.
    for (DWORD i = found; i + 1 < count; ++i) {
        list.setText(filenameValue(i), list.text(filenameValue(i + 1)));
        list.setNumber(idValue(i), list.number(idValue(i + 1)));
    }
    list.remove(filenameValue(count - 1));
    list.remove(idValue(count - 1));
    list.setNumber("NumProviders", count - 1);
    ControlChannel::report("lineRemoveProvider id=%lu result=0x0", providerID);
    return 0;
}
