#pragma once

#include "dravel/trace/TraceEvent.h"

#include <iosfwd>
#include <string>

// What the page tells beside the events.
struct TracePage {
    std::string linkName; // "dravel" or "kolmar"
    std::string title;
    std::string leftOut; // what the table left out, or empty
};

// The events as one self-contained HTML page: a sequence picture in inline SVG with the lanes
// client, the link program and PBX, one arrow per event, faults in red. Written as it is made, so
// that the page never stands whole in memory.
void writeTraceHtml(std::ostream& out, const TraceEvents& events, const TracePage& page);
