#include "kolmar/CapiBinding.h"

#include "kolmar/CapiLibrary.h"

bool CapiEntries::resolve(platform::LibraryHandle library, std::string& failure) {
    bool found = true;
    for (std::size_t entry = 0; entry < kCapiEntryCount; ++entry) {
        if (kCapiEntryNames[entry] == nullptr) {
            continue;
        }
        _addresses[entry] = platform::findLibrarySymbol(library, kCapiEntryNames[entry]);
        if (_addresses[entry] == nullptr && entry != kCapiRelease && found) {
            failure = std::string("the entry ") + kCapiEntryNames[entry] + " is missing";
            found = false;
        }
    }
    return found;
}

std::unique_ptr<CapiBinding> BindCapi(const char* libraryName, std::string* failure) {
    const char* name = libraryName != nullptr && libraryName[0] != '\0' ? libraryName : kSystemCapiLibrary;
    std::string reason;
    platform::LibraryHandle library = platform::openLibrary(name);
    CapiEntries entries;
    if (library == nullptr) {
        reason = platform::lastLibraryError();
    } else if (entries.resolve(library, reason)) {
        // The library stays open here, since the table's addresses point into it.
        return makeLibraryCapiBinding(entries);
    } else {
        // No binding was made, so nothing uses these addresses any more.
        platform::closeLibrary(library);
    }
    if (failure != nullptr) {
        *failure = std::string(name) + ": " + (reason.empty() ? "the loader gave no reason" : reason);
    }
    return nullptr;
}
