/*
 * Connects the program's registration and its event loop to the platform's service calls.
 * Installing, removing and running each fetch the registered texts through registeredService, so
 * registerProgram has to come first. The report functions send state lines to the service manager,
 * two of them using function-local statics to avoid repeating themselves. A stop request travels
 * the other way, through serviceStop into the event loop.
 */
#include "app/FServiceHost.h"

#include "app/FApplication.h"
#include "events/FEventLoop.h"
#include "events/FdEventLoop.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

platform::ServiceIdentity registeredService() {
    const ProgramRegistration& program = registeredProgram();
    // Texts the program left null become empty strings, so the platform calls and the printf below
    // never receive a null pointer.
    return {program.serviceName != nullptr ? program.serviceName : "",
            program.displayName != nullptr ? program.displayName : "",
            program.dependencies != nullptr ? program.dependencies : ""};
}

// The program's file name, which the shipped unit file is named after.
const char* programFileName() {
    const ProgramRegistration& program = registeredProgram();
    // Falls back to the service name when there is no usable argv[0]. "/usr/bin/dravel" yields
    // "dravel"; a path without a slash is returned whole.
    const char* path = program.argc > 0 && program.argv != nullptr && program.argv[0] != nullptr
                           ? program.argv[0]
                           : registeredService().name;
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void explainWhenNotImplemented(int result) {
    if (result != kServiceCallNotImplemented) {
        return;
    }
    std::printf("%s: on this platform the service is the systemd unit %s.service installed with the program "
                "(systemctl enable --now %s); the program itself installs and removes nothing\n",
                registeredService().displayName, programFileName(), programFileName());
    std::fflush(stdout);
}

} // namespace

void installService() {
    explainWhenNotImplemented(platform::installService(registeredService()));
}

void removeService() {
    explainWhenNotImplemented(platform::removeService(registeredService()));
}

int startServiceDispatcher(ServerFunction server) {
    // serviceStop goes along as the counterpart of server.
    return platform::runAsService(registeredService(), {server, serviceStop});
}

void reportServiceReady() {
    static bool reported = false;
    if (!reported) {
        // Stays false until a notification succeeds, so a failed one is tried again on the next
        // call.
        reported = platform::notifyServiceManager("READY=1");
    }
}

void reportServiceStatus(const char* status) {
    static std::string sent;
    if (sent == status) {
        return;
    }
    sent = status;
    platform::notifyServiceManager(("STATUS=" + sent).c_str());
}

void reportServiceStopping() {
    platform::notifyServiceManager("STOPPING=1");
}

void serviceStop() {
    // The request comes before the wake-up: a loop woken first could find nothing to do and wait
    // again. Without an application loop there is nothing to wake, and only the request is made.
    requestEventLoopStop();
    if (FdEventLoop* loop = FdEventLoop::applicationLoop()) {
        loop->interruptEvent().set();
    }
}
