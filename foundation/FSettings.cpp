#include "foundation/FSettings.h"

FMutableDictionary* gSettings = nullptr;
std::int32_t gPerformanceSwitch = 0;
