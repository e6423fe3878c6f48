#pragma once

// The log lines live in foundation/; this name stays for the code that still includes it here.
#include "foundation/FLog.h"
