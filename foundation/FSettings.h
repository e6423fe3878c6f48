#pragma once

#include <cstdint>

class FMutableDictionary;

// The settings every floor of the framework reads. The application frame fills them; code that
// runs without a frame (a test, a tool) finds them null and 0.

// The effective settings: build stamp, defaults, command-line and checked configuration values.
extern FMutableDictionary* gSettings;
// The performance switch: the configuration's "performance" interval in seconds, 0 (off) by
// default.
extern std::int32_t gPerformanceSwitch;
