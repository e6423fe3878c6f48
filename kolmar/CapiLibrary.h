#pragma once

#include "kolmar/CapiBinding.h"
#include "platform/SharedLibrary.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>

// Between BindCapi, which loads a CAPI library, and the binding of one library flavour (the build
// links exactly one: libcapi20.so.3's or capi2032.dll's).

// The entries of a CAPI library, in the order they are looked up. All but the release are required;
// a flavour that has no name for an entry does not look it up.
enum CapiEntry : std::size_t {
    kCapiRegister,
    kCapiRelease,
    kCapiPutMessage,
    kCapiGetMessage,
    kCapiWaitForSignal,
    kCapiGetManufacturer,
    kCapiGetVersion,
    kCapiGetSerialNumber,
    kCapiGetProfile,
    kCapiInstalled,
    // The descriptor to wait on for messages (libcapi20's; capi2032.dll has none).
    kCapiFileno,
    kCapiEntryCount
};

using CapiEntryNames = std::array<const char*, kCapiEntryCount>;

// The flavour's names of the entries.
extern const CapiEntryNames kCapiEntryNames;

// The addresses of a library's entries, looked up by the flavour's names.
class CapiEntries {
public:
    // Looks every entry up in the loaded library; false (and `failure` tells which entry) when a
    // required one is missing.
    bool resolve(platform::LibraryHandle library, std::string& failure);

    // Calls an entry as a function of type Function (resolve succeeded, and the entry is required).
    template <class Function, class... Arguments> auto call(CapiEntry entry, Arguments... arguments) const {
        return reinterpret_cast<Function*>(_addresses[entry])(arguments...);
    }

private:
    std::array<void*, kCapiEntryCount> _addresses{};
};

// The flavour's binding over the resolved entries.
std::unique_ptr<CapiBinding> makeLibraryCapiBinding(const CapiEntries& entries);
