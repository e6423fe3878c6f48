/*
 * Turns the record file into replies; the file position is the only state kept between calls, so
 * each message continues where the last one stopped, and after the end of the file nothing more is
 * answered.
 */
#include "dravel/PlaybackReader.h"

#include "foundation/FData.h"
#include "foundation/FString.h"

#include <cstring>

PlaybackReader::PlaybackReader(std::FILE* file) : _file(file), _line{} {}

bool PlaybackReader::readLine() {
    if (std::fgets(_line, sizeof _line, _file) == nullptr) {
        return false;
    }
    _line[std::strcspn(_line, "\r\n")] = '\0';
    return true;
}

bool PlaybackReader::setNext(LinkLayer* next) {
    ModuleTestStage::setNext(next);
    readLine();
    return true;
}

void PlaybackReader::handleMessage(FData*) {
    while (readLine()) {
        if (std::strncmp(_line, "D ", 2) == 0) {
            return;
        }
        if (std::strncmp(_line, "U ", 2) == 0) {
            // The two prefix characters are skipped: "U 0A1B" yields "0A1B".
            passOn(FData::stringToData(FString::stringWithCString(_line + 2)));
        }
    }
}
