// libcapi20.so.3: the CAPI 2.0 operations as capi20_*, with no message buffer size at registration,
// the profile's arguments the other way round, and a descriptor per application that is readable
// while a message waits, which the event loop waits on itself.

#include "kolmar/CapiLibrary.h"

namespace {

// The C library's struct timeval: two longs on the Linux ABIs.
struct CapiTimeout {
    long seconds;
    long microseconds;
};

using Register = unsigned(unsigned maxLogicalConnections, unsigned maxBDataBlocks, unsigned maxBDataLength,
                          unsigned* applId);
using PutMessage = unsigned(unsigned applId, unsigned char* message);
using GetMessage = unsigned(unsigned applId, unsigned char** message);
// A null time-out blocks; the library answers 0 once a message can be fetched.
using WaitForMessage = unsigned(unsigned applId, CapiTimeout* timeout);
using GetProfile = unsigned(unsigned controller, unsigned char* profile);
using FileNumber = int(unsigned applId);
using IsInstalled = unsigned();

class Libcapi20Binding final : public CapiBinding {
public:
    explicit Libcapi20Binding(const CapiEntries& entries) : _entries(entries) {}

    std::uint32_t installed() override { return _entries.call<IsInstalled>(kCapiInstalled); }
    std::uint32_t getProfile(std::uint8_t* profile, std::uint32_t controller) override {
        return _entries.call<GetProfile>(kCapiGetProfile, controller, profile);
    }
    std::uint32_t registerApplication(std::uint32_t, std::uint32_t maxLogicalConnections,
                                      std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLength,
                                      std::uint32_t* applId) override {
        unsigned id = 0;
        std::uint32_t result = _entries.call<Register>(kCapiRegister, maxLogicalConnections, maxBDataBlocks,
                                                       maxBDataLength, &id);
        *applId = id;
        return result;
    }
    std::uint32_t putMessage(std::uint32_t applId, const std::uint8_t* message) override {
        return _entries.call<PutMessage>(kCapiPutMessage, applId, const_cast<std::uint8_t*>(message));
    }
    std::uint32_t getMessage(std::uint32_t applId, const std::uint8_t** message) override {
        unsigned char* fetched = nullptr;
        std::uint32_t result = _entries.call<GetMessage>(kCapiGetMessage, applId, &fetched);
        *message = fetched;
        return result;
    }
    std::uint32_t waitForSignal(std::uint32_t applId) override {
        return _entries.call<WaitForMessage>(kCapiWaitForSignal, applId, nullptr);
    }
    platform::WaitHandle messageWaitHandle(std::uint32_t applId) override {
        int descriptor = _entries.call<FileNumber>(kCapiFileno, applId);
        return descriptor >= 0 ? descriptor : platform::kNoWaitHandle;
    }
    // The descriptor stays readable while messages wait: there is nothing to ask for.
    void armMessageWait(std::uint32_t) override {}

private:
    CapiEntries _entries;
};

} // namespace

const char* const kSystemCapiLibrary = "libcapi20.so.3";

// In the order of CapiEntry.
const CapiEntryNames kCapiEntryNames = {
    "capi20_register",       "capi20_release",          "capi20_put_message", "capi20_get_message",
    "capi20_waitformessage", "capi20_get_manufacturer", "capi20_get_version", "capi20_get_serial_number",
    "capi20_get_profile",    "capi20_isinstalled",      "capi20_fileno",
};

std::unique_ptr<CapiBinding> makeLibraryCapiBinding(const CapiEntries& entries) {
    return std::make_unique<Libcapi20Binding>(entries);
}
