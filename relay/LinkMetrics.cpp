/*
 * Builds the metrics a link reports. FTrafficMetrics looks up each direction's sample positions
 * once, so that counting a message goes straight to them; FStateMetric turns a yes/no probe into
 * an up gauge and the time of its last change.
 */
#include "relay/LinkMetrics.h"

#include "events/FEvent.h"

FTrafficMetrics::FTrafficMetrics(const std::string& prefix, const std::string& messagesHelp,
                                 const std::string& bytesHelp)
    : FTrafficMetrics(prefix, messagesHelp, bytesHelp, {toPbx, toClient}) {}

FTrafficMetrics::FTrafficMetrics(const std::string& prefix, const std::string& messagesHelp,
                                 const std::string& bytesHelp, std::initializer_list<Direction> directions)
    : _messages(prefix + "_messages_total", messagesHelp, MetricType::counter, "direction"),
      _bytes(prefix + "_bytes_total", bytesHelp, MetricType::counter, "direction") {
    // A direction left out here stays unresolved until count first uses it.
    for (Direction direction : directions) {
        resolve(direction);
    }
}

void FTrafficMetrics::resolve(Direction direction) {
    _samples[direction] = {_messages.sampleIndex(label(direction)), _bytes.sampleIndex(label(direction))};
}

FStateMetric::FStateMetric(const std::string& prefix, const std::string& help, std::function<bool()> probe)
    : _probe(std::move(probe)), _state(prefix + "_up", help, MetricType::gauge),
      _since(prefix + "_state_since_timestamp_seconds",
             "Unix time at which " + prefix +
                 "_up last changed (the program's start before the first change)",
             MetricType::gauge) {
    _since.set(currentUnixTime());
    // The sampler captures this, so the object must stay at its address while _state can call it.
    _state.setSampler([this] { return refresh() ? 1 : 0; });
}

bool FStateMetric::refresh() {
    bool up = _probe();
    // _up starts false, so a first probe that answers true already counts as a change.
    if (up != _up) {
        _up = up;
        _since.set(currentUnixTime());
    }
    return up;
}
