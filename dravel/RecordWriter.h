#pragma once

#include "dravel/ModuleTestStage.h"

#include <cstdio>
#include <string>

// A record stage between the links: writes every message that passes as one line of the record
// file (its prefix, then the bytes in plain hex) and hands it on unchanged.
class RecordWriter : public ModuleTestStage {
public:
    // The file is not owned; "D " marks messages to the PBX, "U " messages from it.
    RecordWriter(std::FILE* file, const char* prefix);
    ~RecordWriter() override = default;

    // The line is flushed at once, so the file is complete whenever the program ends.
    void handleMessage(FData* message) override;

private:
    std::FILE* _file;
    std::string _prefix;
};
