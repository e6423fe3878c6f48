#include "kolmar/KolmarCapi.h"

#include "platform/Clock.h"
#include "platform/ManualResetEvent.h"
#include "platform/SharedLibrary.h"
#include "platform/Thread.h"

#include <atomic>

namespace {

#ifdef _WIN32
#define CAPI_CALL __stdcall
#else
#define CAPI_CALL
#endif

// capi20_waitformessage takes the C library's struct timeval: two longs on the Linux ABIs.
struct CapiTimeout {
    long seconds;
    long microseconds;
};
using TimedWait = unsigned (*)(unsigned applicationId, CapiTimeout* timeout);
// CAPI_WAIT_FOR_SIGNAL: no time-out, and nothing ends it but a message.
using BlockingWait = unsigned long(CAPI_CALL*)(unsigned long applicationId);

// Where the library only has the blocking wait (capi2032.dll), this thread sits in it on the
// callers' behalf and hands each return over; a caller waits for the hand-over with a time-out,
// so that the caller can still be stopped. Each caller's wait arms one more library wait. The
// thread may stay inside the library's wait for good, so it lives as long as the process (like
// the library) and is never joined. A wake-up that goes astray must not leave a message lying:
// once kLookMillis passed without one, the caller is told to look all the same.
class SignalRelay {
public:
    static constexpr std::int64_t kLookMillis = 500;

    explicit SignalRelay(BlockingWait wait) : _wait(wait) {}

    bool wait(std::uint16_t applicationId, int timeoutMillis) {
        if (!_thread.isStarted() && !_thread.start(entry, this)) {
            return false;
        }
        _applicationId = applicationId;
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
            _result = static_cast<unsigned>(_wait(_applicationId.load()));
            _arrived.set();
        }
    }

    BlockingWait _wait;
    std::atomic<unsigned> _applicationId{0};
    std::atomic<unsigned> _result{0};
    platform::ManualResetEvent _armed;
    platform::ManualResetEvent _arrived;
    platform::Thread _thread;
    std::int64_t _lastLook = 0; // the callers' side only
};

std::unique_ptr<CapiBinding> gBinding;
std::string gBindFailure;
TimedWait gTimedWait = nullptr;
SignalRelay* gSignalRelay = nullptr;

} // namespace

bool bindKolmarCapi(const char* libraryName) {
    const char* name = libraryName != nullptr && libraryName[0] != '\0' ? libraryName : kSystemCapiLibrary;
    gBinding = BindCapi(name);
    if (!gBinding) {
        std::string reason = platform::lastLibraryError();
        gBindFailure = std::string(name) + ": " + (reason.empty() ? "a required entry is missing" : reason);
        return false;
    }
    // The wait with a time-out, so that the waiting thread can be stopped; without one, the relay
    // around the blocking wait. The library is loaded already: this only looks the entries up.
    platform::LibraryHandle library = platform::openLibrary(name);
    gTimedWait = reinterpret_cast<TimedWait>(platform::findLibrarySymbol(library, "capi20_waitformessage"));
    auto blocking =
        reinterpret_cast<BlockingWait>(platform::findLibrarySymbol(library, "CAPI_WAIT_FOR_SIGNAL"));
    if (gTimedWait == nullptr && blocking != nullptr && gSignalRelay == nullptr) {
        gSignalRelay = new SignalRelay(blocking);
    }
    return true;
}

const std::string& capiBindFailure() {
    return gBindFailure;
}

std::unique_ptr<CapiBinding> takeKolmarCapiBinding() {
    return std::move(gBinding);
}

bool waitForCapiMessage(std::uint16_t applicationId, int timeoutMillis) {
    if (gTimedWait != nullptr) {
        CapiTimeout timeout{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000L};
        return gTimedWait(applicationId, &timeout) == 0;
    }
    return gSignalRelay != nullptr && gSignalRelay->wait(applicationId, timeoutMillis);
}
