#include "kolmar/KolmarCapi.h"

#include "platform/SharedLibrary.h"

namespace {

std::unique_ptr<CapiBinding> gBinding;
std::string gBindFailure;

// capi20_waitformessage takes the C library's struct timeval: two longs on the Linux ABIs.
struct CapiTimeout {
    long seconds;
    long microseconds;
};
using TimedWait = unsigned (*)(unsigned applicationId, CapiTimeout* timeout);
TimedWait gTimedWait = nullptr;

} // namespace

bool bindKolmarCapi(const char* libraryName) {
    const char* name = libraryName != nullptr && libraryName[0] != '\0' ? libraryName : kSystemCapiLibrary;
    gBinding = BindCapi(name);
    if (!gBinding) {
        std::string reason = platform::lastLibraryError();
        gBindFailure = std::string(name) + ": " + (reason.empty() ? "a required entry is missing" : reason);
        return false;
    }
    // The wait with a time-out, so that the waiting thread can be stopped. The library is loaded
    // already: this only looks the entry up.
    platform::LibraryHandle library = platform::openLibrary(name);
    gTimedWait = reinterpret_cast<TimedWait>(platform::findLibrarySymbol(library, "capi20_waitformessage"));
    return true;
}

const std::string& capiBindFailure() {
    return gBindFailure;
}

std::unique_ptr<CapiBinding> takeKolmarCapiBinding() {
    return std::move(gBinding);
}

bool waitForCapiMessage(std::uint16_t applicationId, int timeoutMillis) {
    if (gTimedWait == nullptr) {
        return false;
    }
    CapiTimeout timeout{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000L};
    return gTimedWait(applicationId, &timeout) == 0;
}
