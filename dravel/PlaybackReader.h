#pragma once

#include "dravel/ModuleTestStage.h"

#include <cstdio>

// The playback stage in place of the PBX: answers each message from the CSTA server with the "U "
// lines of the record file up to its next "D " line. The message itself is not looked at.
class PlaybackReader : public ModuleTestStage {
public:
    // A line holds at most this many characters; a longer one is read as several.
    static constexpr int kLineCapacity = 1024;

    // The file is not owned.
    explicit PlaybackReader(std::FILE* file);
    ~PlaybackReader() override = default;

    void handleMessage(FData* message) override;
    // Also skips the file's first line: the "D " line of the first recorded message.
    bool setNext(LinkLayer* next) override;

private:
    // The next line without its line break in _line; false at the end of the file.
    bool readLine();

    std::FILE* _file;
    char _line[kLineCapacity];
};
