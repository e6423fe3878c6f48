#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The time stamps of the log files: seconds since 2001-01-01 00:00 UTC with six decimals
// ("819096424.847000: "), or ISO 8601 local time with milliseconds and the offset from UTC
// ("2026-12-16T21:40:03.120+01:00: "). Times are handled as milliseconds since 1970-01-01 UTC.

// The time stamp at the start of a log line and the length of its prefix (the stamp, ": "),
// or none when the line does not start with one.
struct LineStamp {
    std::int64_t time = 0;
    std::size_t prefixLength = 0;
};
std::optional<LineStamp> lineStamp(const std::string& line);

// An ISO 8601 time as given on the command line: date, 'T' or a blank, hh:mm[:ss[.fff]], and
// 'Z' or an offset +hh:mm; without offset it is UTC.
std::optional<std::int64_t> parseIsoTime(const std::string& text);

// "2026-12-16T20:40:03.120Z".
std::string isoTimeText(std::int64_t time);
