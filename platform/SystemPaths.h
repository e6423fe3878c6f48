#pragma once

namespace platform {

// Where an installed program finds its configuration ("/etc") and keeps its logs ("/var/log"),
// each in a directory named after the program; null where the platform has no such place and a
// program keeps both beside itself.
const char* systemConfigurationDirectory();
const char* systemLogDirectory();

} // namespace platform
