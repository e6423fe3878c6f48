#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>
#include <vector>

class FString;

// Throughput and timing statistics of one object: ticks counted per window of the performance
// switch's seconds, and the durations of numbered sections. report appends a summary to
// "Performance.log" in the log directory. While the switch (gPerformanceSwitch) is 0 every
// operation returns at once.
class FPerformance : public FObject {
public:
    // Tick counts start at these so that the first finished window sets them.
    static constexpr std::int32_t kInitialMinimumPerWindow = 300000;
    static constexpr double kInitialMinimumDuration = 300000.0;

    // A null name reports as "<null>".
    FPerformance(FString* name, std::uint32_t sectionCount);

    FString* className() override;
    // "<null>"
    FString* description() override;

    // Counts one event (one message, one loop) in the current window.
    void tick();
    // Times one pass through a section; an index beyond the sections is ignored.
    void startSection(std::uint32_t index);
    void stopSection(std::uint32_t index);
    // Appends the summary to the performance file; a file that cannot be opened loses it.
    void report();

    // The figures, for the program's own use and for tests.
    std::int32_t windowCount() const { return _windowCount; }
    std::int32_t total() const { return _total; }
    std::int32_t windows() const { return _windows; }
    std::int32_t minPerWindow() const { return _minPerWindow; }
    std::int32_t maxPerWindow() const { return _maxPerWindow; }

protected:
    ~FPerformance() override = default;

private:
    struct Section {
        double start = 0.0;
        double stop = 0.0;
        double minimum = kInitialMinimumDuration;
        double maximum = 0.0;
        double average = 0.0;
        double sum = 0.0;
        std::int32_t count = 0;
    };

    // The file named by the settings' "logDir", or "Performance.log" here without settings.
    static FString* reportPath();

    FRef<FString> _name;
    std::int32_t _windowCount = 0;
    double _windowStart = 0.0;
    std::int32_t _maxPerWindow = 0;
    std::int32_t _minPerWindow = kInitialMinimumPerWindow;
    std::int32_t _total = 0;
    std::int32_t _windows = 0;
    std::vector<Section> _sections;
};
