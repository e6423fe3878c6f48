#pragma once

// The configuration reader. Whatever a file holds, loading it gives entries (or rejected lines),
// lookups of every key found answer without reading outside the entries, a key that guards access
// whose line names it is never taken as having no value (the check refuses the start instead),
// and a file written from the entries read (a key, a blank, the value in quotes when it was
// quoted, the comment) reads back to the same keys and values.

#include "app/ConfigurationProblems.h"
#include "app/FConfig.h"
#include "app/FConfigurationLoader.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FObject.h"
#include "foundation/FString.h"
#include "fuzz/TokenizerFuzzSupport.h"
#include "relay/FClientGate.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tokenizer_fuzz {

// The file each input is written to, kept open and rewritten in place; removed at the end.
class ScratchFile {
public:
    ScratchFile() {
        // Memory-backed when the machine has it: a file per input is the slow part of a run.
        for (const char* directory : {"/dev/shm", "/tmp"}) {
            std::string pattern = std::string(directory) + "/telelink-fuzz-config-XXXXXX";
            _fd = mkstemp(pattern.data());
            if (_fd >= 0) {
                _path = pattern;
                return;
            }
        }
        std::abort();
    }
    ~ScratchFile() {
        close(_fd);
        std::remove(_path.c_str());
    }
    const std::string& path() const { return _path; }

    // The file holds exactly these bytes.
    void write(const void* data, std::size_t size) const {
        if (ftruncate(_fd, 0) != 0 || pwrite(_fd, data, size, 0) != ssize_t(size)) {
            std::abort();
        }
    }

private:
    int _fd = -1;
    std::string _path;
};

inline void lookUpEveryKey(FConfig* config) {
    FMutableArray* entries = config->entries();
    // Enough keys to reach every kind of entry without a quadratic run on large inputs.
    constexpr std::uint32_t kLookups = 64;
    for (std::uint32_t i = 0; i < entries->count() && i < kLookups; ++i) {
        auto* entry = static_cast<FDictionary*>(entries->objectAtIndex(i));
        if (auto* key = static_cast<FString*>(entry->objectForCStringKey("key"))) {
            FString* value = config->valueForKey(key);
            require(value != nullptr, "a key that was read is found again");
            config->intValueForKey(key->lowercaseString());
            config->setValueForKey(key, value);
        }
    }
    config->description();
}

inline std::string textOf(FObject* string) {
    auto* text = static_cast<FString*>(string);
    return text == nullptr ? std::string() : std::string(text->bytes(), text->length());
}

// Key, value and whether it was quoted, of every entry with a key, in order.
struct KeyValue {
    std::string key;
    std::string value;
    bool quoted;
    bool operator==(const KeyValue&) const = default;
};

inline std::vector<KeyValue> keyValues(FConfig* config) {
    std::vector<KeyValue> all;
    FMutableArray* entries = config->entries();
    all.reserve(entries->count());
    for (std::uint32_t i = 0; i < entries->count(); ++i) {
        auto* entry = static_cast<FDictionary*>(entries->objectAtIndex(i));
        if (FObject* key = entry->objectForCStringKey("key")) {
            auto* quoted = static_cast<FNumber*>(entry->objectForCStringKey("quotesfound"));
            all.push_back({textOf(key), textOf(entry->objectForCStringKey("value")),
                           quoted != nullptr && quoted->intValue() == 1});
        }
    }
    return all;
}

// The file an operator would write for the entries: one line each.
inline std::string fileOf(FConfig* config) {
    std::string file;
    FMutableArray* entries = config->entries();
    for (std::uint32_t i = 0; i < entries->count(); ++i) {
        auto* entry = static_cast<FDictionary*>(entries->objectAtIndex(i));
        std::string comment = textOf(entry->objectForCStringKey("comment"));
        if (FObject* key = entry->objectForCStringKey("key")) {
            auto* quoted = static_cast<FNumber*>(entry->objectForCStringKey("quotesfound"));
            std::string value = textOf(entry->objectForCStringKey("value"));
            file += textOf(key) + " " +
                    (quoted != nullptr && quoted->intValue() == 1 ? "\"" + value + "\"" : value);
            file += comment.empty() ? "" : " " + comment;
        } else {
            file += comment;
        }
        if (file.empty() || file.back() != '\n') {
            file += '\n';
        }
    }
    return file;
}

// The word each of the file's lines starts with, in lower case, read as the reader reads them
// (up to 1023 characters, CR LF as LF, the text ending at a NUL): the keys the file meant to give
// a value.
inline std::vector<std::string> keysNamed(const std::uint8_t* data, std::size_t size) {
    auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '='; };
    std::vector<std::string> keys;
    std::string read;
    read.reserve(1024);
    std::size_t at = 0;
    while (at < size) {
        read.clear();
        while (at < size && read.size() < 1023) {
            char c = char(data[at++]);
            if (c == '\r' && at < size && data[at] == '\n') {
                c = char(data[at++]);
            }
            read += c;
            if (c == '\n') {
                break;
            }
        }
        read.resize(std::strlen(read.c_str()));
        if (read.empty() || read[0] == '#') {
            continue;
        }
        std::size_t start = 0;
        while (start < read.size() && separator(read[start])) {
            ++start;
        }
        std::size_t end = start;
        while (end < read.size() && !separator(read[end]) && read[end] != '#') {
            read[end] = char(std::tolower(static_cast<unsigned char>(read[end])));
            ++end;
        }
        keys.emplace_back(read, start, end - start);
    }
    return keys;
}

inline bool isNamed(const std::vector<std::string>& keys, std::string_view key) {
    std::string lowered(key);
    for (char& c : lowered) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return std::find(keys.begin(), keys.end(), lowered) != keys.end();
}

// The keys a relay guards: the frame's and the CSTA port's.
inline std::vector<const char*> relayGuardingKeys() {
    std::vector<const char*> keys(std::begin(FConfigurationLoader::kFrameGuardingKeys),
                                  std::end(FConfigurationLoader::kFrameGuardingKeys));
    keys.insert(keys.end(), std::begin(kCstaGuardingKeys), std::end(kCstaGuardingKeys));
    return keys;
}

inline void requireGuardsReadWhole(FConfig* config, const std::uint8_t* data, std::size_t size) {
    static const std::vector<const char*> guardingKeys = relayGuardingKeys();
    ConfigurationProblems problems;
    refuseGuardingLines(config, guardingKeys, problems);
    std::vector<std::string> named;
    bool namedRead = false;
    for (const char* key : guardingKeys) {
        if (config->valueForKey(key) != nullptr) {
            continue;
        }
        if (!namedRead) {
            named = keysNamed(data, size);
            namedRead = true;
        }
        if (isNamed(named, key)) {
            require(!problems.startable(), "a guarding key the file names is never taken as no value");
        }
    }
}

inline int fuzzConfig(const std::uint8_t* data, std::size_t size) {
    static const ScratchFile scratch;
    // Loaded twice, as the programs reload it; gone with the input (a run that ends with more
    // allocations than it freed is run again by the fuzzer to look for a leak).
    FRef<FConfig> config(new FConfig());
    scratch.write(data, size);
    require(config->loadFile(scratch.path().c_str()) == 0, "a configuration file is read");
    requireGuardsReadWhole(config.get(), data, size);
    std::vector<KeyValue> read = keyValues(config.get());
    std::string written = fileOf(config.get());
    lookUpEveryKey(config.get());
    scratch.write(written.data(), written.size());
    require(config->loadFile(scratch.path().c_str()) == 0, "a written configuration file is read");
    require(keyValues(config.get()) == read, "a written configuration reads back to the same values");
    FAutoreleasePool::currentPool()->drain();
    return 0;
}

} // namespace tokenizer_fuzz
