#include "platform/Service.h"

// Services here are units of the init system (systemd), which starts the program in console mode;
// a program never registers itself.

namespace platform {

const bool kProgramsInstallServices = false;

int runAsService(const ServiceIdentity&, const ServiceCallbacks&) {
    return kServiceCallNotImplemented;
}

int installService(const ServiceIdentity&) {
    return kServiceCallNotImplemented;
}

int removeService(const ServiceIdentity&) {
    return kServiceCallNotImplemented;
}

} // namespace platform
