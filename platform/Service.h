#pragma once

namespace platform {

// The system's "call not implemented" error (ERROR_CALL_NOT_IMPLEMENTED): this platform has no
// service manager that a program registers with itself.
inline constexpr int kServiceCallNotImplemented = 120;

// Whether a program installs and removes its own service here; where it does not, the init
// system's unit file is the service.
extern const bool kProgramsInstallServices;

// The texts a service is known by.
struct ServiceIdentity {
    const char* name;
    const char* displayName;
    const char* dependencies;
};

// What the service manager drives: run is the program's server (it returns when the program
// ends, answering its exit status); stop asks a running server to end.
struct ServiceCallbacks {
    int (*run)();
    void (*stop)();
};

// Hands the process to the service manager, which runs the server as the service. 0 once the
// service has run and stopped; otherwise the system's error number.
int runAsService(const ServiceIdentity& service, const ServiceCallbacks& callbacks);
// Registers the running executable as an automatically started service, or removes it. 0, the
// system's error number, or kServiceCallNotImplemented where services are installed by other
// means.
int installService(const ServiceIdentity& service);
int removeService(const ServiceIdentity& service);

// Tells a supervising service manager about the program's state ("READY=1", "STOPPING=1") where
// the platform has such a protocol and the manager asked for it (systemd's NOTIFY_SOCKET). True
// when the state was delivered; false when nobody listens or it could not be sent.
bool notifyServiceManager(const char* state);
// Whether a supervising service manager asked for such messages.
bool serviceManagerListens();

} // namespace platform
