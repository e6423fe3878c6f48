#pragma once

#include "platform/ProcessUsage.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The link programs' counters, read by the metrics endpoint and the status line.
//
// A metric is one family: a name, its HELP text, a type and at most one label ("direction",
// "reason"). Whoever counts owns the metric as a member; it is listed in the process's registry
// while it lives. Every metric is updated and read on the event loop's thread only, so there are
// no locks. Metrics of the same name owned by different objects (the drops of both links) are
// written as one family under the first one's HELP and TYPE.
enum class MetricType { counter, gauge };

class FMetric {
public:
    // Without a label name the metric has one sample, 0 at the start.
    FMetric(std::string name, std::string help, MetricType type, std::string labelName = {});
    ~FMetric();
    FMetric(const FMetric&) = delete;
    FMetric& operator=(const FMetric&) = delete;

    void add(double amount = 1) { unlabelled().value += amount; }
    void add(std::string_view label, double amount = 1) { sample(label).value += amount; }
    void set(double value) { unlabelled().value = value; }
    void set(std::string_view label, double value) { sample(label).value = value; }
    // A gauge that only climbs: a high-water mark.
    void raiseTo(double value);
    // A label value shown (at 0) before anything is counted under it.
    void declare(std::string_view label) { sample(label); }
    // Where the label's sample is kept (made at 0 when new), for a counter that looks it up once:
    // it stays valid while the metric lives.
    std::size_t sampleIndex(std::string_view label);
    void addAt(std::size_t sample, double amount = 1) { _samples[sample].value += amount; }
    // A gauge read when the metrics are written, instead of set.
    void setSampler(std::function<double()> sampler) { _sampler = std::move(sampler); }

    double value(std::string_view label = {}) const;
    const std::string& name() const { return _name; }

    // A family's samples: each label value once, in the order first shown.
    using FamilySamples = std::vector<std::pair<std::string, double>>;

    // The HELP and TYPE lines.
    void writeHeader(std::string& text) const;
    // Adds its samples to those of its family (the metrics of its name): a label value that another
    // member shows too is shown once, with their sum, so that a scrape never holds one series twice.
    void addSamplesTo(FamilySamples& family) const;
    // One line per sample of the family.
    void writeSamples(std::string& text, const FamilySamples& family) const;

private:
    struct Sample {
        std::string label;
        double value;
    };
    Sample& sample(std::string_view label);
    // The sample without a label, kept first by a metric without a label name: counted per
    // message, so found without a search.
    Sample& unlabelled() {
        return !_samples.empty() && _samples.front().label.empty() ? _samples.front() : sample({});
    }

    std::string _name;
    std::string _help;
    MetricType _type;
    std::string _labelName;
    std::vector<Sample> _samples;
    std::function<double()> _sampler;
};

// The metric names' start for a program's name: "Dravel" gives "dravel".
std::string metricPrefix(std::string_view programName);

// Every living metric in the Prometheus text format 0.0.4, in the order they were made.
std::string metricsExposition();

// What every exporter carries besides its own series: "<prefix>_build_info" (1, labelled with
// the program's version) and the process's use of the machine as the "process_*" series (CPU
// seconds, resident and virtual memory, open and maximum descriptors, start time), read when
// the metrics are written.
class FProcessMetrics {
public:
    FProcessMetrics(const std::string& prefix, const std::string& version);

private:
    // One reading serves every series of a scrape.
    double sample(double platform::ProcessUsage::*figure);

    platform::ProcessUsage _usage;
    std::int64_t _readAt = -1;
    FMetric _buildInfo;
    FMetric _cpu;
    FMetric _resident;
    FMetric _virtual;
    FMetric _open;
    FMetric _max;
    FMetric _start;
};
