// capi2032.dll: the CAPI 2.0 operations under their names for 32-bit Windows. Its only wait blocks
// until a message arrives; a thread sits in it and sets an event the event loop waits on.

#include "kolmar/CapiLibrary.h"
#include "platform/ManualResetEvent.h"
#include "platform/Thread.h"

#define CAPI_CALL __stdcall

namespace {

using Register = unsigned long CAPI_CALL(unsigned long messageBufferSize, unsigned long maxLogicalConnections,
                                         unsigned long maxBDataBlocks, unsigned long maxBDataLength,
                                         unsigned long* applId);
using PutMessage = unsigned long CAPI_CALL(unsigned long applId, void* message);
using GetMessage = unsigned long CAPI_CALL(unsigned long applId, void** message);
// No time-out, and nothing ends it but a message.
using WaitForSignal = unsigned long CAPI_CALL(unsigned long applId);
using GetProfile = unsigned long CAPI_CALL(void* profile, unsigned long controller);
using Installed = unsigned long CAPI_CALL();

// This thread sits in the blocking wait on the event loop's behalf: armed, it waits once and then
// sets the arrival event, which the loop waits on with everything else. It is armed again only once
// the loop has fetched what the wait reported; the library's wait returns at once while a message
// waits, so a message that came meanwhile is reported by the next wait. The thread may stay inside
// the library's wait for good, so it lives as long as the process (like the library) and is never
// joined.
class SignalRelay {
public:
    static constexpr int kRefusedWaitPauseMillis = 1000;

    SignalRelay(const CapiEntries& entries, std::uint32_t applId) : _entries(entries), _applId(applId) {}

    bool start() { return _armed.isValid() && _arrived.isValid() && _thread.start(entry, this); }
    platform::WaitHandle arrival() const { return _arrived.waitHandle(); }
    void arm() {
        _arrived.reset();
        _armed.set();
    }

private:
    static void entry(void* self) { static_cast<SignalRelay*>(self)->run(); }

    void run() {
        for (;;) {
            if (!_armed.waitUntilSet(-1)) {
                continue;
            }
            _armed.reset();
            if (_entries.call<WaitForSignal>(kCapiWaitForSignal, _applId) != 0) {
                // A library that refuses to wait would have the loop look at once, again and again.
                _refused.waitUntilSet(kRefusedWaitPauseMillis);
            }
            _arrived.set();
        }
    }

    CapiEntries _entries;
    const std::uint32_t _applId;
    platform::ManualResetEvent _armed;
    platform::ManualResetEvent _arrived;
    // Never set: the pause after a refused wait.
    platform::ManualResetEvent _refused;
    platform::Thread _thread;
};

class Capi2032Binding final : public CapiBinding {
public:
    explicit Capi2032Binding(const CapiEntries& entries) : _entries(entries) {}

    std::uint32_t installed() override { return _entries.call<Installed>(kCapiInstalled); }
    std::uint32_t getProfile(std::uint8_t* profile, std::uint32_t controller) override {
        return _entries.call<GetProfile>(kCapiGetProfile, profile, controller);
    }
    std::uint32_t registerApplication(std::uint32_t messageBufferSize, std::uint32_t maxLogicalConnections,
                                      std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLength,
                                      std::uint32_t* applId) override {
        unsigned long id = 0;
        std::uint32_t result = _entries.call<Register>(
            kCapiRegister, messageBufferSize, maxLogicalConnections, maxBDataBlocks, maxBDataLength, &id);
        *applId = static_cast<std::uint32_t>(id);
        return result;
    }
    std::uint32_t putMessage(std::uint32_t applId, const std::uint8_t* message) override {
        return _entries.call<PutMessage>(kCapiPutMessage, applId, const_cast<std::uint8_t*>(message));
    }
    std::uint32_t getMessage(std::uint32_t applId, const std::uint8_t** message) override {
        void* fetched = nullptr;
        std::uint32_t result = _entries.call<GetMessage>(kCapiGetMessage, applId, &fetched);
        *message = static_cast<const std::uint8_t*>(fetched);
        return result;
    }
    std::uint32_t waitForSignal(std::uint32_t applId) override {
        return _entries.call<WaitForSignal>(kCapiWaitForSignal, applId);
    }
    platform::WaitHandle messageWaitHandle(std::uint32_t applId) override {
        if (_relay == nullptr) {
            auto* relay = new SignalRelay(_entries, applId);
            if (!relay->start()) {
                delete relay;
                return platform::kNoWaitHandle;
            }
            _relay = relay;
        }
        return _relay->arrival();
    }
    void armMessageWait(std::uint32_t) override {
        if (_relay != nullptr) {
            _relay->arm();
        }
    }

private:
    CapiEntries _entries;
    // Made for the first wait and never deleted: its thread may never come back from the library.
    SignalRelay* _relay = nullptr;
};

} // namespace

const char* const kSystemCapiLibrary = "capi2032.dll";

// In the order of CapiEntry.
const CapiEntryNames kCapiEntryNames = {
    "CAPI_REGISTER",
    "CAPI_RELEASE",
    "CAPI_PUT_MESSAGE",
    "CAPI_GET_MESSAGE",
    "CAPI_WAIT_FOR_SIGNAL",
    "CAPI_GET_MANUFACTURER",
    "CAPI_GET_VERSION",
    "CAPI_GET_SERIAL_NUMBER",
    "CAPI_GET_PROFILE",
    "CAPI_INSTALLED",
    nullptr,
};

std::unique_ptr<CapiBinding> makeLibraryCapiBinding(const CapiEntries& entries) {
    return std::make_unique<Capi2032Binding>(entries);
}
