/*
 * Writes each message as a prefixed hex line before handing the same object to the next stage.
 */
#include "dravel/RecordWriter.h"

#include "foundation/FData.h"
#include "foundation/FString.h"

RecordWriter::RecordWriter(std::FILE* file, const char* prefix) : _file(file), _prefix(prefix) {}

void RecordWriter::handleMessage(FData* message) {
    std::fprintf(_file, "%s%s\n", _prefix.c_str(), message->hexString()->cString());
    std::fflush(_file);
    passOn(message);
}
