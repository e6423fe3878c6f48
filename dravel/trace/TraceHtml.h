#pragma once

#include "dravel/trace/TraceEvent.h"

#include <string>

// The events as one self-contained HTML page: a sequence picture in inline SVG with the lanes
// client, the link program and PBX, one arrow per event, faults in red.
std::string traceHtml(const TraceEvents& events, const std::string& linkName, const std::string& title);
