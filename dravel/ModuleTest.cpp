/*
 * Joins the two links into a chain in one of three ways and owns whatever stands between them:
 * nothing, two record stages that write to one shared file, or a playback stage that answers the
 * TCP link. The mode is fixed at construction. connect then opens the file if the mode needs it,
 * creates the stages and sets the next stage of each participant.
 */
#include "dravel/ModuleTest.h"

#include "foundation/FLog.h"
#include "dravel/PlaybackReader.h"
#include "dravel/RecordWriter.h"
#include "dravel/TCPLink.h"
#include "dravel/V24Link.h"
#include "foundation/FString.h"
#include "platform/SystemError.h"

namespace {

ModuleTest::Mode modeOf(FString* configuration) {
    // The comparison respects case: "Record" is normal operation.
    if (configuration != nullptr && configuration->isEqualToCString("record")) {
        return ModuleTest::record;
    }
    if (configuration != nullptr && configuration->isEqualToCString("playback")) {
        return ModuleTest::playback;
    }
    return ModuleTest::normal;
}

} // namespace

ModuleTest::ModuleTest(FString* configuration) : _mode(modeOf(configuration)) {}

ModuleTest::~ModuleTest() {
    // The stages hold the bare file pointer, so they are destroyed before the file is closed.
    _downWriter.reset();
    _upWriter.reset();
    _reader.reset();
    if (_recordFile != nullptr) {
        std::fflush(_recordFile);
        std::fclose(_recordFile);
    }
}

const char* ModuleTest::modeName() const {
    // Indexed by the value of Mode, so the order here has to follow the enum: names[2] is
    // "playback".
    static const char* const names[] = {"normal", "record", "playback"};
    return names[_mode];
}

bool ModuleTest::connect(V24Link* v24Link, TCPLink* tcpLink) {
    switch (_mode) {
    case record:
        return connectForRecord(v24Link, tcpLink);
    case playback:
        return connectForPlayback(v24Link, tcpLink);
    case normal:
        break;
    }
    // The && stops at the first refusal, so the TCP link opens no port when the V.24 link has
    // refused.
    return v24Link->setNext(tcpLink) && tcpLink->setNext(v24Link);
}

bool ModuleTest::openRecordFile(const char* mode) {
    _recordFile = std::fopen(kRecordFileName, mode);
    if (_recordFile == nullptr && gLog != nullptr) {
        gLog->log("(ASSERTION FAILED) ModuleTest::connect: could not open %s for %s: %s\n", kRecordFileName,
                  modeName(), platform::systemErrorDescription(platform::lastSystemError()).c_str());
    }
    return _recordFile != nullptr;
}

bool ModuleTest::connectForRecord(V24Link* v24Link, TCPLink* tcpLink) {
    if (!openRecordFile("wb")) {
        return false;
    }
    // What the TCP link passes on goes through the "D " writer, what the V.24 link passes on
    // through the "U " writer; both append to the same file in the order of arrival.
    _downWriter = std::make_unique<RecordWriter>(_recordFile, "D ");
    _upWriter = std::make_unique<RecordWriter>(_recordFile, "U ");
    // Every message passes one writer on its way.
    return v24Link->setNext(_upWriter.get()) && _upWriter->setNext(tcpLink) &&
           tcpLink->setNext(_downWriter.get()) && _downWriter->setNext(v24Link);
}

bool ModuleTest::connectForPlayback(V24Link* v24Link, TCPLink* tcpLink) {
    if (!openRecordFile("rb")) {
        return false;
    }
    // The file has to be open by now, because the reader's setNext already reads from it.
    _reader = std::make_unique<PlaybackReader>(_recordFile);
    // The V.24 side is not joined: what it passes on is dropped.
    return tcpLink->setNext(_reader.get()) && _reader->setNext(tcpLink) && v24Link->setNext(nullptr);
}
