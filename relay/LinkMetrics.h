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
    enum Direction { toPbx, toClient };

    FTrafficMetrics(const std::string& prefix, const std::string& messagesHelp, const std::string& bytesHelp);
    // Only the directions given: where each side of a relay counts its own direction, both sides
    // write one family between them.
    FTrafficMetrics(const std::string& prefix, const std::string& messagesHelp, const std::string& bytesHelp,
                    std::initializer_list<Direction> directions);

    // Counted for every message: the samples are looked up once.
    void count(Direction direction, std::uint32_t bytes) {
        const Samples& samples = samplesOf(direction);
        _messages.addAt(samples.messages);
        _bytes.addAt(samples.bytes, bytes);
    }
    std::uint64_t messages(Direction direction) const {
        return static_cast<std::uint64_t>(_messages.value(label(direction)));
    }

private:
    static constexpr std::size_t kUnresolved = ~std::size_t(0);
    struct Samples {
        std::size_t messages = kUnresolved;
        std::size_t bytes = kUnresolved;
    };

    static const char* label(Direction direction) { return direction == toPbx ? "to_pbx" : "to_client"; }
    const Samples& samplesOf(Direction direction) {
        if (_samples[direction].messages == kUnresolved) {
            resolve(direction);
        }
        return _samples[direction];
    }
    void resolve(Direction direction);

    FMetric _messages;
    FMetric _bytes;
    Samples _samples[2];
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
