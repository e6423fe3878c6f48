#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One thing that happened on a link, as telelink-trace tells it: who sent what to whom, and what
// went wrong. Events come from the link programs' log files and record file.

// The three parties of a link, left to right in the sequence picture.
enum class Lane { client, link, pbx };

struct TraceEvent {
    // Milliseconds since 1970-01-01 UTC; none for the record file, whose lines carry no time.
    std::optional<std::int64_t> time;
    Lane from = Lane::link;
    Lane to = Lane::link; // from == to: something that happened inside the link program
    // "data/0", "ACK1", "ENQ", "setup frame", "message"...; empty for a fault alone.
    std::string kind;
    // Layer-5 form of a message: "whole", "fragment 2", "fragment 0 (last)", "raw"; or empty.
    std::string layer5;
    // The message bytes (payload of a data frame, LAN message), as spaced hex.
    std::string bytes;
    // Faults in plain words.
    std::vector<std::string> faults;
};

using TraceEvents = std::vector<TraceEvent>;
