#include "foundation/FSettings.h"

#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"

#include <cstdlib>

FMutableDictionary* gSettings = nullptr;
std::int32_t gPerformanceSwitch = 0;

int intValueOf(FObject* value) {
    if (auto* number = dynamic_cast<FNumber*>(value)) {
        return number->intValue();
    }
    return std::atoi(value->description()->cString());
}

int FIntSetting::value() {
    if (gSettings == nullptr) {
        return _fallback;
    }
    // Stamps are never shared, so settings made anew at the same address are read again.
    if (_readFrom != gSettings || _readStamp != gSettings->changeStamp()) {
        FObject* found = gSettings->objectForCStringKey(_key);
        _value = found != nullptr ? intValueOf(found) : _fallback;
        _readFrom = gSettings;
        _readStamp = gSettings->changeStamp();
    }
    return _value;
}
