// capi2032.dll: the CAPI 2.0 operations under their names for 32-bit Windows. Its only wait blocks
// until a message arrives; the wait with a time-out is made around it.

#include "kolmar/CapiLibrary.h"
#include "platform/Clock.h"
#include "platform/ManualResetEvent.h"
#include "platform/Thread.h"

#include <atomic>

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

// This thread sits in the blocking wait on the callers' behalf and hands each return over; a caller
// waits for the hand-over with a time-out, so that the caller can still be stopped. Each caller's
// wait arms one more library wait. The thread may stay inside the library's wait for good, so it
// lives as long as the process (like the library) and is never joined. A wake-up that goes astray
// must not leave a message lying: once kLookMillis passed without one, the caller is told to look
// all the same.
class SignalRelay {
public:
    static constexpr std::int64_t kLookMillis = 500;

    explicit SignalRelay(const CapiEntries& entries) : _entries(entries) {}

    bool wait(std::uint32_t applId, int timeoutMillis) {
        if (!_thread.isStarted() && !_thread.start(entry, this)) {
            return false;
        }
        _applId = applId;
        if (!_arrived.isSet()) {
            _armed.set();
            _arrived.waitUntilSet(timeoutMillis);
        }
        std::int64_t now = platform::monotonicMillis();
        if (!_arrived.isSet()) {
            if (now - _lastLook < kLookMillis) {
                return false;
            }
            _lastLook = now;
            return true;
        }
        _arrived.reset();
        _lastLook = now;
        return _result.load() == 0;
    }

private:
    static void entry(void* self) { static_cast<SignalRelay*>(self)->run(); }

    void run() {
        for (;;) {
            if (!_armed.waitUntilSet(-1)) {
                continue;
            }
            _armed.reset();
            _result = static_cast<unsigned>(_entries.call<WaitForSignal>(kCapiWaitForSignal, _applId.load()));
            _arrived.set();
        }
    }

    CapiEntries _entries;
    std::atomic<std::uint32_t> _applId{0};
    std::atomic<unsigned> _result{0};
    platform::ManualResetEvent _armed;
    platform::ManualResetEvent _arrived;
    platform::Thread _thread;
    std::int64_t _lastLook = 0; // the callers' side only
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
    bool waitForMessage(std::uint32_t applId, int timeoutMillis) override {
        if (_relay == nullptr) {
            _relay = new SignalRelay(_entries);
        }
        return _relay->wait(applId, timeoutMillis);
    }

private:
    CapiEntries _entries;
    // Made by the first wait and never deleted: its thread may never come back from the library.
    SignalRelay* _relay = nullptr;
};

} // namespace

const char* const kSystemCapiLibrary = "capi2032.dll";

// In the order of CapiEntry.
const CapiEntryNames kCapiEntryNames = {
    "CAPI_REGISTER",        "CAPI_RELEASE",          "CAPI_PUT_MESSAGE", "CAPI_GET_MESSAGE",
    "CAPI_WAIT_FOR_SIGNAL", "CAPI_GET_MANUFACTURER", "CAPI_GET_VERSION", "CAPI_GET_SERIAL_NUMBER",
    "CAPI_GET_PROFILE",     "CAPI_INSTALLED",
};

std::unique_ptr<CapiBinding> makeLibraryCapiBinding(const CapiEntries& entries) {
    return std::make_unique<Capi2032Binding>(entries);
}
