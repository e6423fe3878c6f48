#pragma once
// A link program as a Windows service in a Wine prefix: installed from a folder with a blank in its
// name by its own "-i", started and stopped with Wine's net.exe, removed with "-u".
#include "tests/wine/WineSession.h"

#include <functional>
#include <string>
#include <vector>

struct ServiceProgram {
    std::string program;       // "kolmar.exe", from the session's work folder
    std::string name;          // the service's name
    std::string displayName;   // what the service host prints
    std::string configuration; // its Default.conf beside the program
};

// The folder the service runs from, as the program sees it.
inline const std::string kServiceFolder = "C:\\Program Files\\Telelink";

// Installs (twice: the second is refused), starts the service, lets servesAClient talk to it,
// stops it and removes it, checking each step's answer.
void checkServiceLifecycle(WineSession& session, const ServiceProgram& service,
                           const std::function<void()>& servesAClient);

// What a Windows program printed, with its "\r\n" line ends as "\n"; its POSIX status in *status.
std::string printed(WineSession& session, const std::vector<std::string>& arguments, int* status = nullptr);
// The state in "sc query": "RUNNING", "STOPPED", ..., or what sc said instead.
std::string serviceState(WineSession& session, const std::string& name);
// The state once it is no longer pending (or after a minute).
std::string settledState(WineSession& session, const std::string& name);
