// Whatever a configuration file holds, loading it gives entries (or rejected lines), and lookups
// of every key found answer without reading outside the entries.

#include "app/FConfig.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FObject.h"
#include "foundation/FString.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The file each input is written to, kept open and rewritten in place; removed when the fuzzer
// exits.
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
    void write(const std::uint8_t* data, std::size_t size) const {
        if (ftruncate(_fd, 0) != 0 || pwrite(_fd, data, size, 0) != ssize_t(size)) {
            std::abort();
        }
    }

private:
    int _fd = -1;
    std::string _path;
};

void lookUpEveryKey(FConfig* config) {
    FMutableArray* entries = config->entries();
    // Enough keys to reach every kind of entry without a quadratic run on large inputs.
    constexpr std::uint32_t kLookups = 64;
    for (std::uint32_t i = 0; i < entries->count() && i < kLookups; ++i) {
        auto* entry = static_cast<FDictionary*>(entries->objectAtIndex(i));
        if (auto* key = static_cast<FString*>(entry->objectForCStringKey("key"))) {
            FString* value = config->valueForKey(key);
            if (value == nullptr) {
                std::abort(); // a key that was read must be found again
            }
            config->intValueForKey(key->lowercaseString());
            config->setValueForKey(key, value);
        }
    }
    config->description();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFile scratch;
    scratch.write(data, size);
    // One configuration for the whole run, loaded again for every input as the programs reload it.
    static FRef<FConfig> config(new FConfig());
    if (config->loadFile(scratch.path().c_str()) != 0) {
        std::abort();
    }
    lookUpEveryKey(config.get());
    FAutoreleasePool::currentPool()->drain();
    return 0;
}
