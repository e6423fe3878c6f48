#pragma once

#include "dravel/trace/TraceEvent.h"

#include <string>

// "client", the link program's name and "PBX".
const char* laneName(Lane lane, const std::string& linkName);

// One line of the trace for an event: time, direction, frame kind, layer-5 form, message bytes
// and the faults in plain words.
std::string traceLine(const TraceEvent& event, const std::string& linkName);

// The time column: ISO 8601 UTC, or "-" for an event without time (the record file).
std::string eventTimeText(const TraceEvent& event);

// "PBX -> dravel", or "dravel" for what happened inside the link program.
std::string directionText(const TraceEvent& event, const std::string& linkName);

// The faults joined with "; ".
std::string faultText(const TraceEvent& event);

// The text as it may reach a terminal: control characters, DEL, bytes above 127 and the
// backslash as "\xNN" ("\x1b" for ESC, "\x5c" for '\'), so that no escape sequence from a log
// is passed on.
std::string visibleText(const std::string& text);
