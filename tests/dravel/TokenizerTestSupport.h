/*
 * Helpers for tokenizer tests: conversions between byte vectors, FData and FString, and a log that
 * stores formatted lines for comparison. GlobalLogTest puts such a log into gLog before each test
 * and restores the old one afterwards, so a fixture that overrides SetUp() has to call the base
 * version first.
 */
#pragma once

#include "foundation/FLog.h"
#include "foundation/FData.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tokenizer_test {

using Bytes = std::vector<std::uint8_t>;

inline FRef<FData> dataOf(const Bytes& bytes) {
    return FRef<FData>(new FData(bytes.data(), std::uint32_t(bytes.size())));
}

// Null gives an empty vector, so in a comparison a missing message looks the same as an empty one.
inline Bytes bytesOf(FData* data) {
    return data == nullptr ? Bytes() : Bytes(data->bytes(), data->bytes() + data->length());
}

// Uses the stored length, so zero bytes inside the string are kept. Null becomes a visible text
// and not a crash.
inline std::string text(FString* string) {
    return string == nullptr ? std::string("<null>") : std::string(string->bytes(), string->length());
}

// The "Buffer: ..." line of a tokenizer's description: what it holds unconsumed.
inline std::string bufferLine(FObject* tokenizer) {
    std::string description = text(tokenizer->description());
    // The description must contain "Buffer: "; otherwise find() returns npos and substr() throws.
    return description.substr(description.find("Buffer: "));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A log that keeps its lines (without time stamps) in memory, at a chosen debug level.
class RecordingLog : public FLog {
public:
    explicit RecordingLog(int level = 0) : _level(level) {}

    bool logWithArguments(bool, const char* format, va_list arguments) override {
        // The arguments are walked twice, once to measure and once to write, and a va_list cannot
        // be reused after vsnprintf, hence the copy.
        va_list copy;
        va_copy(copy, arguments);
        int needed = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        // One byte more than measured for the terminating zero, which the resize below cuts off
        // again.
        std::string line(std::size_t(needed) + 1, '\0');
        std::vsnprintf(line.data(), line.size(), format, arguments);
        line.resize(std::size_t(needed));
        lines.push_back(line);
        return true;
    }

    int debugLevel() override { return _level; }
    void setLevel(int level) { _level = level; }

    // Compares whole lines, line end included, not parts of them.
    bool contains(const std::string& line) const {
        for (const std::string& written : lines) {
            if (written == line) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> lines;

protected:
    ~RecordingLog() override = default;

private:
    int _level;
};

// Installs a recording gLog for the test and drains the pool after it.
class GlobalLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        _previous = gLog;
        // gLog borrows the pointer; globalLog holds the reference for the life of the fixture.
        gLog = globalLog.get();
    }

    void TearDown() override {
        // gLog is restored before the pool is drained, so objects released by the drain no longer
        // write to the recorder.
        gLog = _previous;
        FAutoreleasePool::currentPool()->drain();
    }

    FRef<RecordingLog> globalLog{new RecordingLog()};

private:
    FLog* _previous = nullptr;
};

} // namespace tokenizer_test
