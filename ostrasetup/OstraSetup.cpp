/*
 * Adds a telephony provider to Windows and removes it again, along with its registry key and
 * files. Adding registers the provider through TAPI and then widens access to the key. Removing
 * looks up the provider's id in the registry, hands it to TAPI, then stops Agentor and deletes
 * both files. Access can only be granted on a key that exists, so CreateOstraKey has to run before
 * GrantKeyAccess. Registry errors are only printed, while the results of the provider calls go
 * back to the caller.
 */
#include "ostrasetup/OstraSetup.h"

#include <aclapi.h>
#include <tapi.h>

#include <cstdio>

#include "agentor/SystemDirectory.h"
#include "agentor/WarningBox.h"
#include "agentor/Win32Handles.h"

namespace {

constexpr const char* providersKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Providers";
constexpr const char* ostraKey = "Software\\Brevik\\Ostra";

const BoxText alreadyInstalledGerman = {"Installationsfehler",
                                        "Es ist bereits ein Norvane TSP installiert. \nBitte deinstallieren "
                                        "Sie zuerst den alten Norvane TSP bevor Sie "
                                        "fortfahren.\n"};
const BoxText alreadyInstalledEnglish = {"Installation Error",
                                         "A Norvane TSP is already installed. \nPlease deinstall the Norvane "
                                         "TSP first, before continuing with the "
                                         "installation. \n"};
const BoxText removalRefusedGerman = {"Installationsfehler", "Der Norvane TSP ist bereits deinstalliert.\n"};
const BoxText removalRefusedEnglish = {"Installation Error", "The Norvane Server is already deinstalled. \n"};

void showBox(const BoxText& german, const BoxText& english) {
    const BoxText& box = localized(german, english);
    showWarningBox(wideFromUtf8(box.caption), wideFromUtf8(box.text));
}

bool isWindowsNT() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// Read access for every local user; read and write for the account of the telephony service.
bool buildAccessEntries(EXPLICIT_ACCESSA (&entries)[2], PSID users, PSID service) {
    // Both buffers must hold SECURITY_MAX_SID_SIZE bytes. The entries keep pointers into them, so
    // the buffers must outlive the use of the entries.
    DWORD size = SECURITY_MAX_SID_SIZE;
    if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size))
        return false;
    // The size is both input and output, so the first call may have changed it.
    size = SECURITY_MAX_SID_SIZE;
    if (!CreateWellKnownSid(WinNetworkServiceSid, nullptr, service, &size))
        return false;
    const DWORD rights[2] = {KEY_READ, KEY_READ | KEY_WRITE};
    const PSID trustees[2] = {users, service};
    for (int i = 0; i < 2; ++i) {
        entries[i] = {};
        entries[i].grfAccessPermissions = rights[i];
        // Adds to the rights the account already has instead of replacing them.
        entries[i].grfAccessMode = GRANT_ACCESS;
        entries[i].grfInheritance = SUB_OBJECTS_ONLY_INHERIT;
        entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_WELL_KNOWN_GROUP : TRUSTEE_IS_USER;
        // With TRUSTEE_IS_SID this field is read as a SID pointer, not as text, hence the cast.
        entries[i].Trustee.ptstrName = static_cast<LPSTR>(trustees[i]);
    }
    return true;
}

// Reads the key's access list, merges the two entries into a new list and writes that back, so
// entries of other accounts stay. The key must be open with READ_CONTROL and WRITE_DAC.
void mergeAccessEntries(HKEY key) {
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
                                  nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        printf("GetSecurityInfo Error %lu\n", error);
        return;
    }
    BYTE users[SECURITY_MAX_SID_SIZE], service[SECURITY_MAX_SID_SIZE];
    EXPLICIT_ACCESSA entries[2];
    PACL merged = nullptr;
    error = buildAccessEntries(entries, users, service) ? SetEntriesInAclA(2, entries, current, &merged)
                                                        : GetLastError();
    if (error != ERROR_SUCCESS) {
        printf("SetEntriesInAcl Error %lu\n", error);
    } else {
        error = SetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, merged,
                                nullptr);
        if (error != ERROR_SUCCESS)
            printf("SetSecurityInfo Error %lu\n", error);
    }
    if (merged)
        LocalFree(merged);
    // The current list lies inside the descriptor, so it is not freed by itself, and the
    // descriptor must live until the merge has read it.
    LocalFree(descriptor);
}

} // namespace

std::string ProviderPath() {
    return systemDirectoryFile("Ostra.tsp");
}
std::string agentorPath() {
    return systemDirectoryFile("Agentor.exe");
}

LONG addProvider() {
    DWORD id = 0;
    const LONG result = lineAddProviderA(ProviderPath().c_str(), nullptr, &id);
    // Only this failure is shown to the user; other errors are left to the returned result.
    if (result == static_cast<LONG>(LINEERR_NOMULTIPLEINSTANCE))
        showBox(alreadyInstalledGerman, alreadyInstalledEnglish);
    GrantKeyAccess();
    return result;
}

LONG removeProvider() {
    // When no provider is found the id is 0, and a refusal by TAPI then brings up the box.
    const LONG result = lineRemoveProvider(FindProviderID(), nullptr);
    if (result != 0)
        showBox(removalRefusedGerman, removalRefusedEnglish);
    // Runs whatever the result was, and after the removal call, because it deletes the provider's
    // file.
    StopAgentor();
    return result;
}

// Finds the entry whose file name equals ProviderPath and returns the id stored under the same
// index, or 0 when there is none. With NumProviders 3 and the path in ProviderFilename1, the id
// comes from ProviderID1 and the loop ends.
DWORD FindProviderID() {
    RegistryKey key;
    if (key.open(HKEY_LOCAL_MACHINE, providersKey, KEY_READ) != ERROR_SUCCESS)
        return 0;
    // Stays 0 when NumProviders cannot be read, so the loop does not run.
    DWORD count = 0, size = sizeof count;
    RegQueryValueExA(key.get(), "NumProviders", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size);
    const std::string path = ProviderPath();
    DWORD id = 0;
    for (DWORD i = 0; i < count && id == 0; ++i) {
        // Large enough for the longest name: 16 letters, 10 digits and the terminator make 27.
        char name[32];
        char filename[256] = {};
        // Holding back one byte keeps the last zero in place, so a value stored without a
        // terminator still ends.
        size = sizeof filename - 1;
        wsprintfA(name, "ProviderFilename%lu", i);
        if (RegQueryValueExA(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(filename), &size) !=
                ERROR_SUCCESS ||
            path != filename)
            continue;
        wsprintfA(name, "ProviderID%lu", i);
        size = sizeof id;
        RegQueryValueExA(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(&id), &size);
    }
    return id;
}

void CreateOstraKey() {
    RegistryKey key;
    const LONG error = key.create(HKEY_LOCAL_MACHINE, ostraKey, KEY_WRITE | KEY_QUERY_VALUE);
    if (error != ERROR_SUCCESS)
        printf("RegCreateKeyEx Error %ld\n", error);
}

void GrantKeyAccess() {
    // Windows versions not based on NT have no access lists on registry keys.
    if (!isWindowsNT())
        return;
    RegistryKey key;
    // Changing the access list needs these rights, not query access.
    const LONG error = key.open(HKEY_LOCAL_MACHINE, ostraKey, READ_CONTROL | WRITE_DAC);
    if (error != ERROR_SUCCESS) {
        printf("RegOpenKeyEx Error %ld\n", error);
        return;
    }
    mergeAccessEntries(key.get());
}

void StopAgentor() {
    DWORD recipients = BSM_ALLCOMPONENTS;
    // Every process registering this text gets the same message number. The message is posted, so
    // the call does not wait for Agentor to act on it.
    BroadcastSystemMessageA(BSF_POSTMESSAGE, &recipients, RegisterWindowMessageA("Kill the Agentor"), 0, 0);
    // Agentor ends itself; give it the time to let go of its file.
    Sleep(1000);
    DeleteFileA(agentorPath().c_str());
    DeleteFileA(ProviderPath().c_str());
}
