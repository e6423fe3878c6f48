#pragma once

namespace platform::win32 {

// Starts Windows Sockets once per process; every socket call needs it first. False when the
// system refused.
bool startWinsock();

} // namespace platform::win32
