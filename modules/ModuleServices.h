#pragma once

#include "modules/telelink_module.h"

// The services table handed to every module in mod_init, in its fixed order.
ModuleServices moduleServices();

// The program's arguments as texts for get_arguments, built once and kept for the life of the
// process.
const char* const* moduleArguments(int* count);

// Removes the log sink when the module with this handle installed it (its library is going away).
void dropLogSinkOf(ModuleHandle handle);
