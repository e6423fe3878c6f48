#pragma once

// Shared pieces of the fuzz targets and of the seeded runs of their properties in the test suite.
// They run without a log (gLog stays null): a target exercises the parser, and a trace line costs
// a hex dump of the whole buffer.

#include "foundation/FData.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace tokenizer_fuzz {

using Bytes = std::vector<std::uint8_t>;
// Bytes that live elsewhere (in the input, in a buffer): read where they are instead of copied.
using View = std::span<const std::uint8_t>;

// A broken property ends the run with its name, so that a seeded test says what broke.
inline void require(bool condition, const char* property = "property") {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", property);
        std::abort();
    }
}

inline bool sameBytes(FData* data, View bytes) {
    return data != nullptr && data->length() == bytes.size() &&
           (bytes.empty() || std::memcmp(data->bytes(), bytes.data(), bytes.size()) == 0);
}

// An FData that shows bytes kept elsewhere (in the input, in a buffer of the check) to a call that
// reads them and keeps nothing: a read or a payload handed over costs no copy. Valid while the
// bytes are and up to the next show.
class ShownData : public FData {
public:
    FData* show(View bytes) {
        _content = const_cast<std::uint8_t*>(bytes.data());
        _capacity = _length = std::uint32_t(bytes.size());
        return this;
    }

protected:
    ~ShownData() override { _content = nullptr; } // the bytes are not ours to free
};

// The bytes as an FData for a call that does not keep it, up to the next call.
inline FData* scratchDataOf(View bytes) {
    static FRef<ShownData> scratch(new ShownData());
    return scratch->show(bytes);
}

inline Bytes bytesOf(FData* data) {
    return data == nullptr ? Bytes() : Bytes(data->bytes(), data->bytes() + data->length());
}

// Reads the input of a target as a script: bytes, lengths and choices; past its end every read
// answers 0 and empty runs.
class ScriptReader {
public:
    ScriptReader(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}

    bool atEnd() const { return _at >= _size; }
    std::uint8_t byte() { return _at < _size ? _data[_at++] : 0; }
    std::uint32_t word() { return std::uint32_t(byte()) << 8 | byte(); }
    View view(std::size_t count) {
        std::size_t length = count < restSize() ? count : restSize();
        View run(rest(), length);
        _at += length;
        return run;
    }
    Bytes bytes(std::size_t count) {
        View run = view(count);
        return Bytes(run.begin(), run.end());
    }
    const std::uint8_t* rest() const { return _data + (_at < _size ? _at : _size); }
    std::size_t restSize() const { return _at < _size ? _size - _at : 0; }

private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _at = 0;
};

// The reads a byte stream arrives in: lengths 1 to 64 taken in turn from a table the script gives
// (none: the whole stream at once), and always a cut at each of the forced points.
class Cuts {
public:
    explicit Cuts(ScriptReader& script) : _forced(forcedPoints()) {
        std::size_t count = script.byte() % 16;
        _lengths = script.view(count);
        _forced.clear();
    }
    void forceAt(std::size_t point) { _forced.push_back(point); }

    // Calls visit(chunk) for every read of the stream, in order; one FData shows them all.
    template <class Visit> void forEachRead(View stream, Visit visit) const {
        static FRef<ShownData> chunk(new ShownData());
        std::size_t at = 0;
        std::size_t turn = 0;
        std::size_t forced = 0;
        while (at < stream.size()) {
            std::size_t end =
                _lengths.empty() ? stream.size() : at + _lengths[turn++ % _lengths.size()] % 64 + 1;
            while (forced < _forced.size() && _forced[forced] <= at) {
                ++forced;
            }
            if (forced < _forced.size() && _forced[forced] < end) {
                end = _forced[forced];
            }
            if (end > stream.size()) {
                end = stream.size();
            }
            visit(chunk->show(stream.subspan(at, end - at)));
            at = end;
        }
    }

private:
    // One list for every input, with its room: the cuts of one input are made and used before the
    // next input's.
    static std::vector<std::size_t>& forcedPoints() {
        static std::vector<std::size_t> points;
        return points;
    }

    View _lengths; // in the script, which outlives the cuts
    std::vector<std::size_t>& _forced;
};

} // namespace tokenizer_fuzz
