/*
 * Looks settings up in the shared dictionary and turns them into numbers or text, with a fallback
 * or null when there is no value. FIntSetting keeps its last result and compares change stamps to
 * skip the lookup.
 */
#include "foundation/FSettings.h"

#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"

#include <cstdlib>

FMutableDictionary* gSettings = nullptr;
std::int32_t gPerformanceSwitch = 0;

// The value must not be null; callers here check first. A text such as "25 s" gives 25.
int intValueOf(FObject* value) {
    if (auto* number = dynamic_cast<FNumber*>(value)) {
        return number->intValue();
    }
    return std::atoi(value->description()->cString());
}

FObject* settingValue(const char* key) {
    return gSettings != nullptr ? gSettings->objectForCStringKey(key) : nullptr;
}

int intSetting(const char* key, int fallback) {
    FObject* value = settingValue(key);
    return value != nullptr ? intValueOf(value) : fallback;
}

FString* textSetting(const char* key) {
    FObject* value = settingValue(key);
    return value != nullptr ? value->description() : nullptr;
}

int FIntSetting::value() {
    if (gSettings == nullptr) {
        return _fallback;
    }
    // Stamps are never shared, so settings that changed or were replaced (even by new ones at the
    // same address) are read again.
    if (_readStamp != gSettings->changeStamp()) {
        FObject* found = gSettings->objectForCStringKey(_key);
        // The fallback is kept as well, so a missing key is not searched for again until the stamp
        // changes.
        _value = found != nullptr ? intValueOf(found) : _fallback;
        _readStamp = gSettings->changeStamp();
    }
    return _value;
}
