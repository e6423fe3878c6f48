/*
 * Keeps counters and gauges in memory and writes them as Prometheus text on request. A metric
 * enters a process-wide list when it is constructed and leaves it when destroyed, and
 * metricsExposition walks that list, merging metrics of one name into a single family. A figure is
 * either stored in a sample or fetched through a sampler at the moment of writing. The process
 * figures use samplers that share one brief reading of the system.
 */
#include "app/FMetrics.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace {

// The living metrics, oldest first.
std::vector<FMetric*>& registry() {
    // Made on first use, inside the constructor of the first metric, so it is ready for metrics
    // that are themselves static and is destroyed after them.
    static std::vector<FMetric*> metrics;
    return metrics;
}

// HELP text: backslash and line feed escaped; label values also escape the double quote.
void appendEscaped(std::string& text, std::string_view value, bool quote) {
    for (char c : value) {
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '"' && quote) {
            text += "\\\"";
        } else {
            text += c;
        }
    }
}

void appendValue(std::string& text, double value) {
    // These cases come first because printf would spell them in its own way, such as "nan" and
    // "inf".
    if (std::isnan(value)) {
        text += "NaN";
    } else if (std::isinf(value)) {
        text += value > 0 ? "+Inf" : "-Inf";
    } else {
        // Whole numbers keep every digit; fractions (times) the digits a double holds for sure.
        char number[400];
        // The largest double has 309 digits before the point, so the buffer holds any whole number
        // with its sign. The 15 digits for fractions hide rounding noise: 0.1 + 0.2 prints as 0.3.
        std::snprintf(number, sizeof number, value == std::floor(value) ? "%.0f" : "%.15g", value);
        text += number;
    }
}

} // namespace

FMetric::FMetric(std::string name, std::string help, MetricType type, std::string labelName)
    : _name(std::move(name)), _help(std::move(help)), _type(type), _labelName(std::move(labelName)) {
    // Without a label name the sample is made at once, so a counter shows 0 before its first event
    // and a sampler has a sample to be written under. A labelled metric shows only its HELP and
    // TYPE lines until a label is declared or counted.
    if (_labelName.empty()) {
        sample({});
    }
    // The list holds the object's address, which is why a metric cannot be copied and must take
    // itself out in its destructor.
    registry().push_back(this);
}

FMetric::~FMetric() {
    auto& metrics = registry();
    metrics.erase(std::remove(metrics.begin(), metrics.end(), this), metrics.end());
}

// Samples are only ever appended, so an index once handed out keeps naming the same label.
std::size_t FMetric::sampleIndex(std::string_view label) {
    for (std::size_t index = 0; index < _samples.size(); ++index) {
        if (_samples[index].label == label) {
            return index;
        }
    }
    _samples.push_back(Sample{std::string(label), 0});
    return _samples.size() - 1;
}

// The reference is for immediate use: a new label can make the vector grow and move its samples.
FMetric::Sample& FMetric::sample(std::string_view label) {
    return _samples[sampleIndex(label)];
}

// The sample starts at 0, so a negative value never shows. After 5, a 3 changes nothing.
void FMetric::raiseTo(double value) {
    Sample& mark = unlabelled();
    mark.value = std::max(mark.value, value);
}

// A sampler answers for whatever label is asked. Otherwise an unknown label reads as 0 and, unlike
// in sampleIndex, is not added.
double FMetric::value(std::string_view label) const {
    if (_sampler) {
        return _sampler();
    }
    for (const Sample& sample : _samples) {
        if (sample.label == label) {
            return sample.value;
        }
    }
    return 0;
}

void FMetric::writeHeader(std::string& text) const {
    text += "# HELP " + _name + " ";
    appendEscaped(text, _help, false);
    text += "\n# TYPE " + _name + (_type == MetricType::counter ? " counter\n" : " gauge\n");
}

// Reads through value() rather than the stored number, so sampled metrics contribute their current
// figure. If two members hold 3 and 4 under the same label, the family shows 7.
void FMetric::addSamplesTo(FamilySamples& family) const {
    for (const Sample& sample : _samples) {
        auto shown = std::find_if(family.begin(), family.end(),
                                  [&](const auto& entry) { return entry.first == sample.label; });
        if (shown == family.end()) {
            family.emplace_back(sample.label, value(sample.label));
        } else {
            shown->second += value(sample.label);
        }
    }
}

// The label name comes from the metric this is called on, the family's first, and is used for the
// samples of all members.
void FMetric::writeSamples(std::string& text, const FamilySamples& family) const {
    for (const auto& [label, sampleValue] : family) {
        text += _name;
        if (!_labelName.empty()) {
            text += "{" + _labelName + "=\"";
            appendEscaped(text, label, true);
            text += "\"}";
        }
        text += ' ';
        appendValue(text, sampleValue);
        text += '\n';
    }
}

std::string metricPrefix(std::string_view programName) {
    std::string prefix(programName);
    // tolower takes an unsigned char value; a negative char passed directly would be undefined
    // behaviour.
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return prefix;
}

std::string metricsExposition() {
    const auto& metrics = registry();
    std::string text;
    for (auto family = metrics.begin(); family != metrics.end(); ++family) {
        auto sameName = [&](const FMetric* metric) { return metric->name() == (*family)->name(); };
        // A name that occurred earlier has already been written with all its members. For metrics
        // a, b, a the third is skipped, its samples having been added to the first.
        if (std::any_of(metrics.begin(), family, sameName)) {
            continue;
        }
        (*family)->writeHeader(text);
        FMetric::FamilySamples samples;
        for (auto member = family; member != metrics.end(); ++member) {
            if (sameName(*member)) {
                (*member)->addSamplesTo(samples);
            }
        }
        (*family)->writeSamples(text, samples);
    }
    return text;
}

namespace {
// Readings younger than this are used again: one scrape reads the process once.
constexpr std::int64_t kUsageMillis = 100;
} // namespace

FProcessMetrics::FProcessMetrics(const std::string& prefix, const std::string& version)
    : _buildInfo(prefix + "_build_info", "The running build: always 1, labelled with its version",
                 MetricType::gauge, "version"),
      _cpu("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
           MetricType::counter),
      _resident("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::gauge),
      _virtual("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::gauge),
      _open("process_open_fds", "Number of open file descriptors.", MetricType::gauge),
      _max("process_max_fds", "Maximum number of open file descriptors.", MetricType::gauge),
      _start("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
             MetricType::gauge) {
    _buildInfo.set(version, 1);
    // The samplers capture this, so the object must stay where it is; its FMetric members already
    // rule out copying it. They die together with it, so no sampler outlives what it reads.
    _cpu.setSampler([this] { return sample(&platform::ProcessUsage::cpuSeconds); });
    _resident.setSampler([this] { return sample(&platform::ProcessUsage::residentBytes); });
    _virtual.setSampler([this] { return sample(&platform::ProcessUsage::virtualBytes); });
    _open.setSampler([this] { return sample(&platform::ProcessUsage::openDescriptors); });
    _max.setSampler([this] { return sample(&platform::ProcessUsage::maxDescriptors); });
    _start.setSampler([this] { return sample(&platform::ProcessUsage::startTime); });
}

double FProcessMetrics::sample(double platform::ProcessUsage::*figure) {
    std::int64_t now = platform::monotonicMillis();
    // A negative _readAt means nothing has been read yet. After a reading at 1000, a call at 1003
    // uses it again and one at 1100 reads anew, as does a clock that has gone backwards.
    if (_readAt < 0 || now - _readAt >= kUsageMillis || now < _readAt) {
        _usage = platform::processUsage();
        _readAt = now;
    }
    return _usage.*figure;
}
