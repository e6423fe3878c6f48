#pragma once

#include <cstdio>
#include <memory>

class FString;
class PlaybackReader;
class RecordWriter;
class TCPLink;
class V24Link;

// How the two links are joined, chosen by "moduleTestCfg": directly (normal), through record
// stages that write every message to "record.txt" (record), or with the TCP link answered from
// "record.txt" instead of the PBX (playback). The file is in the current directory.
class ModuleTest {
public:
    enum Mode { normal = 0, record = 1, playback = 2 };

    static constexpr const char* kRecordFileName = "record.txt";

    // "record" or "playback" exactly; anything else, and none, is normal operation.
    explicit ModuleTest(FString* configuration);
    // Flushes and closes the record file.
    ~ModuleTest();
    ModuleTest(const ModuleTest&) = delete;
    ModuleTest& operator=(const ModuleTest&) = delete;

    // Joins the links for the mode; false when the record file cannot be opened or a stage
    // refused its next one (the TCP link when its port cannot be had).
    bool connect(V24Link* v24Link, TCPLink* tcpLink);

    Mode mode() const { return _mode; }
    // "normal", "record" or "playback".
    const char* modeName() const;

private:
    bool connectForRecord(V24Link* v24Link, TCPLink* tcpLink);
    bool connectForPlayback(V24Link* v24Link, TCPLink* tcpLink);
    bool openRecordFile(const char* mode);

    Mode _mode;
    std::FILE* _recordFile = nullptr;
    std::unique_ptr<RecordWriter> _downWriter;
    std::unique_ptr<RecordWriter> _upWriter;
    std::unique_ptr<PlaybackReader> _reader;
};
