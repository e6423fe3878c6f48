/*
 * Measures how often an event occurs and how long numbered sections take, from differences between
 * currentUnixTime readings. tick counts into an open window and folds it into the totals once its
 * time is up, while startSection and stopSection form a pair that updates one section's figures.
 * report turns both sets of figures into text and appends it to a log file. The performance switch
 * is both the gate for these calls and the window length in seconds.
 */
#include "foundation/FPerformance.h"

#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FSettings.h"
#include "foundation/FString.h"
#include "foundation/FTime.h"

namespace {

bool switchedOn() {
    return gPerformanceSwitch != 0;
}

} // namespace

FPerformance::FPerformance(FString* name, std::uint32_t sectionCount)
    : _name(FRef<FString>::retain(name != nullptr ? name : FString::stringWithCString("<null>"))),
      _sections(sectionCount) {}

FString* FPerformance::className() {
    return checkedClassName("FPerformance");
}

FString* FPerformance::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return FString::stringWithCString("<null>");
}

void FPerformance::tick() {
    if (!switchedOn()) {
        return;
    }
    double now = currentUnixTime();
    // A start of 0.0 means no window has been opened yet; the first tick opens one and is counted
    // in it.
    if (_windowStart == 0.0) {
        ++_windowCount;
        _windowStart = now;
        return;
    }
    // Only a tick can close a window. With a switch of 10 and ticks at 100, 103, 109 and 112, the
    // first three make a window of 3, and the one at 112 closes it and counts as 1 in the next.
    if (now - _windowStart < gPerformanceSwitch) {
        ++_windowCount;
        return;
    }
    // The window is over; this tick opens the next one.
    if (_windowCount < _minPerWindow) {
        _minPerWindow = _windowCount;
    }
    if (_windowCount > _maxPerWindow) {
        _maxPerWindow = _windowCount;
    }
    _total += _windowCount;
    ++_windows;
    _windowStart = now;
    _windowCount = 1;
}

void FPerformance::startSection(std::uint32_t index) {
    if (switchedOn() && index < _sections.size()) {
        _sections[index].start = currentUnixTime();
    }
}

void FPerformance::stopSection(std::uint32_t index) {
    if (!switchedOn() || index >= _sections.size()) {
        return;
    }
    // A startSection with the same index must come before each stop: the start time is not
    // cleared, so a second stop would measure from the old start again.
    Section& section = _sections[index];
    section.stop = currentUnixTime();
    ++section.count;
    double duration = section.stop - section.start;
    if (duration < section.minimum) {
        section.minimum = duration;
    }
    if (duration > section.maximum) {
        section.maximum = duration;
    }
    section.sum += duration;
}

void FPerformance::report() {
    if (!switchedOn()) {
        return;
    }
    double average = 0.0;
    // Until a window has finished there is nothing to divide by, and the average is reported as
    // 0.00.
    if (_windows > 0) {
        // The running window counts towards the total.
        _total += _windowCount;
        average = static_cast<double>(_total) / _windows;
    }
    const char* name = _name->cString();
    FRef<FMutableString> lines(new FMutableString());
    // The format limit applies to each line by itself; a line that exceeds it comes back null, and
    // appendString skips it.
    lines->appendString(FString::stringWithFormat(
        "%s msgs per %d sec(s): total %ld loops %ld avrg %.2f min %ld max %ld\n", name, gPerformanceSwitch,
        static_cast<long>(_total), static_cast<long>(_windows), average, static_cast<long>(_minPerWindow),
        static_cast<long>(_maxPerWindow)));
    for (std::uint32_t j = 0; j < _sections.size(); ++j) {
        Section& section = _sections[j];
        // A section never stopped keeps its initial figures, so its line shows 0 loops and a
        // minimum of 300000.000000.
        if (section.count > 0) {
            section.average = section.sum / section.count;
        }
        lines->appendString(FString::stringWithFormat("%s - %u: loops %ld avrg %f min %f max %f\n", name, j,
                                                      static_cast<long>(section.count), section.average,
                                                      section.minimum, section.maximum));
    }
    // The text goes in as an argument, not as the format, so a percent sign in the name is printed
    // as it is.
    appendToFile(reportPath(), "%s\n", lines->cString());
}

FString* FPerformance::reportPath() {
    if (gSettings == nullptr) {
        return FString::stringWithCString("Performance.log");
    }
    // Taking the description lets a value of another class than FString name the directory;
    // without the key the path is "./Performance.log".
    FObject* logDir = gSettings->objectForCStringKey("logDir");
    return FString::stringWithFormat("%s/Performance.log",
                                     logDir != nullptr ? logDir->description()->cString() : ".");
}
