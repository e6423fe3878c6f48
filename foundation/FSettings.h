#pragma once

#include <cstdint>

class FMutableDictionary;
class FObject;
class FString;

// The settings every floor of the framework reads. The application frame fills them; code that
// runs without a frame (a test, a tool) finds them null and 0.

// The effective settings: build stamp, defaults, command-line and checked configuration values.
extern FMutableDictionary* gSettings;
// The performance switch: the configuration's "performance" interval in seconds, 0 (off) by
// default.
extern std::int32_t gPerformanceSwitch;

// The limit of a write queue (bytes waiting for a peer) while "writeBufferCapacity" is not set
// or not positive.
constexpr int kDefaultWriteBufferCapacity = 25000;

// The whole number a settings value stands for: a number as it is, a text by its leading digits
// (0 when it has none).
int intValueOf(FObject* value);

// The value of a key in gSettings; null while gSettings is null or lacks the key.
FObject* settingValue(const char* key);
// The value as a whole number (intValueOf); the fallback without one.
int intSetting(const char* key, int fallback);
// The value as text; null without one.
FString* textSetting(const char* key);

// A whole-number setting asked for often (for every message, say). It is looked up in gSettings
// again only after the settings changed or were replaced.
class FIntSetting {
public:
    FIntSetting(const char* key, int fallback) : _key(key), _fallback(fallback) {}

    // The setting's value; the fallback while gSettings is null or lacks the key.
    int value();

private:
    const char* const _key;
    const int _fallback;
    // The change stamp of the settings _value was read from; 0, which no settings have, before.
    std::uint64_t _readStamp = 0;
    int _value = 0;
};
