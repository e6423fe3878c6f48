/*
 * Drops events outside the time window, keeps the others until the table is full, and from then on
 * only counts them.
 */
#include "dravel/trace/TraceTable.h"

#include <algorithm>
#include <utility>

void TraceTable::setWindow(std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
    _from = from;
    _to = to;
}

bool TraceTable::inWindow(const TraceEvent& event) const {
    return !event.time || ((!_from || *event.time >= *_from) && (!_to || *event.time <= *_to));
}

void TraceTable::add(TraceEvent event) {
    if (!inWindow(event)) {
        return;
    }
    if (_events.size() < _capacity) {
        _events.push_back(std::move(event));
        return;
    }
    ++_leftOut.events;
    _leftOut.withFaults += event.faults.empty() ? 0 : 1;
    if (event.time) {
        // Events need not arrive in time order, so both ends are compared: after 70, an event at
        // 50 moves first to 50 and leaves last at 70.
        _leftOut.first = _leftOut.first ? std::min(*_leftOut.first, *event.time) : *event.time;
        _leftOut.last = _leftOut.last ? std::max(*_leftOut.last, *event.time) : *event.time;
    }
}

TraceEvents TraceTable::take() {
    return std::exchange(_events, {});
}
