#pragma once
#include <string>

// The test's side of tapisim: a TCP connection to 127.0.0.1 at the port in TAPISIM_PORT. Every call the
// program makes is reported as one text line; the test's command lines are handed, in order, to the
// thread that initialised TAPI through a hidden window, which is how TAPI delivers its messages.
namespace ControlChannel {

using CommandHandler = void (*)(const std::string& command);

// Connects on first use and creates the hidden window on the calling thread.
void start(CommandHandler handler);
// One report line; printf-style.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace ControlChannel
