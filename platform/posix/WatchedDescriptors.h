#pragma once

namespace platform {

// Called just before the platform closes a descriptor (a socket, the serial device, an event), from
// any thread: every wait set takes it out of its kernel registration, so that a descriptor number
// given out again is registered afresh and never mistaken for the closed one.
void forgetWatchedDescriptor(int descriptor);

} // namespace platform
