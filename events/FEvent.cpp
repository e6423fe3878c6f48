#include "events/FEvent.h"

#include "foundation/FString.h"
#include "platform/Clock.h"

#include <cstdint>

namespace {

// Seconds from 1970-01-01 to 2001-01-01.
constexpr double kEpochOffset = 978307200.0;

} // namespace

double currentUnixTime() {
    std::int64_t millis = platform::wallClockMillis();
    return static_cast<double>(millis / 1000) + static_cast<double>(millis % 1000) * 0.001;
}

double currentTime() {
    return currentUnixTime() - kEpochOffset;
}

double timerTime() {
    std::int64_t millis = platform::monotonicMillis();
    return static_cast<double>(millis / 1000) + static_cast<double>(millis % 1000) * 0.001;
}

FEvent::FEvent() : FEvent(currentTime()) {}

FEvent::FEvent(double timeStamp) : _timeStamp(timeStamp) {}

FString* FEvent::className() {
    return checkedClassName("FEvent");
}

FString* FEvent::description() {
    if (!isValid()) {
        return FObject::description();
    }
    auto userData = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(_userData.get()));
    return FString::stringWithFormat("<FEvent: type=%d, _userData=0x%lx, timeStamp=%f>", _type, userData,
                                     _timeStamp);
}
