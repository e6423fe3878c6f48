#pragma once

namespace platform {

// Where an installed program finds its configuration and keeps its logs, each in a directory named
// after the program: "/etc" and "/var/log" on POSIX, the common application data folder on Windows
// (where an installer puts what must outlive the program's files); null where the platform has no
// such place and a program keeps both beside itself.
const char* systemConfigurationDirectory();
const char* systemLogDirectory();

// The separator of the platform's own paths, for paths that operators read.
char pathSeparator();

} // namespace platform
