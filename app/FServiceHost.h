#pragma once

// The service host: installs and removes the program's service and hands the process to the
// service manager, under the names the program gave registerProgram. Where the platform has no
// such manager (POSIX: the init system starts the program in console mode) installing and
// removing print how the service is set up instead, and the dispatcher answers
// kServiceCallNotImplemented so that the program runs in console mode.

#include "platform/Service.h"

// The program's server: creates the event loop and the application, runs it and answers the exit
// status.
using ServerFunction = int (*)();

inline constexpr int kServiceCallNotImplemented = platform::kServiceCallNotImplemented;

void installService();
void removeService();
// Runs the server as the service. 0 when the service has run and stopped; otherwise the system's
// error number (kServiceCallNotImplemented: there is no service manager, run in console mode).
int startServiceDispatcher(ServerFunction server);
// The program serves: a supervising service manager learns it once (systemd's Type=notify).
void reportServiceReady();
// The program's state in one line, for a supervising service manager's status (systemd's
// STATUS=); sent only when it differs from the last one sent.
void reportServiceStatus(const char* status);
// The program has begun to stop.
void reportServiceStopping();
// The service manager's stop request: asks the event loop to stop and wakes it.
void serviceStop();
