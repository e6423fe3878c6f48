#pragma once

#include <string>

namespace platform {

// The error number of the calling thread's last failed system call.
int lastSystemError();

// The system's own description of an error number; empty when the system has none.
std::string systemErrorDescription(int code);

} // namespace platform
