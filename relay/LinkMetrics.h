#pragma once

#include "app/FMetrics.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

// A link's messages and their bytes each way: "<prefix>_messages_total" and "<prefix>_bytes_total",
// labelled "direction" ("to_pbx", "to_client").
class FTrafficMetrics {
public:
    FTrafficMetrics(const std::string& prefix, const std::string& messagesHelp, const std::string& bytesHelp);
    // Only the directions given: where each side of a relay counts its own direction, both sides
    // write one family between them.
    FTrafficMetrics(const std::string& prefix, const std::string& messagesHelp, const std::string& bytesHelp,
                    std::initializer_list<const char*> directions);

    void count(const char* direction, std::uint32_t bytes) {
        _messages.add(direction);
        _bytes.add(direction, bytes);
    }
    std::uint64_t messages(const char* direction) const {
        return static_cast<std::uint64_t>(_messages.value(direction));
    }

private:
    FMetric _messages;
    FMetric _bytes;
};

// A link's state as two gauges: "<prefix>_up" (1 or 0, asked of probe whenever the state is looked
// at) and "<prefix>_state_since_timestamp_seconds" (Unix time of the last change, the start at
// first).
class FStateMetric {
public:
    FStateMetric(const std::string& prefix, const std::string& help, std::function<bool()> probe);

    // Asks the probe; a change moves the time. Answers the state.
    bool refresh();
    bool isUp() const { return _up; }

private:
    std::function<bool()> _probe;
    bool _up = false;
    FMetric _state;
    FMetric _since;
};
