#pragma once

#include "dravel/trace/TraceEvent.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// The events telelink-trace keeps: those within the time window, up to a fixed number. Events
// past that number are not kept but counted, with their time span, so that the run can say what it
// left out and how to see it.
class TraceTable {
public:
    // About 300 bytes each: the table stays near 30 MB however long the logs are.
    static constexpr std::size_t kDefaultCapacity = 100000;

    explicit TraceTable(std::size_t capacity = kDefaultCapacity) : _capacity(capacity) {}

    // Events outside [from, to] are dropped without a count; events without time are always in.
    void setWindow(std::optional<std::int64_t> from, std::optional<std::int64_t> to);
    void add(TraceEvent event);

    TraceEvents& events() { return _events; }
    const TraceEvents& events() const { return _events; }
    // Hands out the events kept so far and empties the table for the next ones.
    TraceEvents take();

    // What did not fit: how many events, how many of them with faults, their first and last time.
    struct LeftOut {
        std::size_t events = 0;
        std::size_t withFaults = 0;
        std::optional<std::int64_t> first;
        std::optional<std::int64_t> last;
    };
    const LeftOut& leftOut() const { return _leftOut; }
    std::size_t capacity() const { return _capacity; }

private:
    bool inWindow(const TraceEvent& event) const;

    std::size_t _capacity;
    std::optional<std::int64_t> _from;
    std::optional<std::int64_t> _to;
    TraceEvents _events;
    LeftOut _leftOut;
};
