// The test modes between Dravel's links: mode selection, the record stages and the playback stage
// on real files.

#include "dravel/ModuleTest.h"
#include "dravel/PlaybackReader.h"
#include "dravel/RecordWriter.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "tests/dravel/StageTestSupport.h"
#include "tests/foundation/PoolDrainingTest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using stagetest::Bytes;
using stagetest::Collector;
using stagetest::dataOf;

// An anonymous file that is gone when the test ends.
class ScratchFile {
public:
    // The rewind puts the position back at the start, so that a reader given this file begins with
    // the first line of the content.
    explicit ScratchFile(const std::string& content = "") : file(std::tmpfile()) {
        std::fputs(content.c_str(), file);
        std::rewind(file);
    }
    ~ScratchFile() { std::fclose(file); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Reads the file from the start, whatever position the writers left. The rewind is also needed
    // because a C stream must be repositioned between writing and reading.
    std::string content() const {
        std::rewind(file);
        std::string text;
        // The character stays an int until it has been compared, since a char could not tell the
        // byte 0xff from EOF.
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
            text += static_cast<char>(c);
        }
        return text;
    }

    // The stages under test use this handle directly. They are declared after the ScratchFile in
    // each test, so they are gone before it closes the file.
    std::FILE* file;
};

struct ModeCase {
    const char* configuration; // null: the key is missing
    ModuleTest::Mode mode;
    const char* name;
};

class ModuleTestMode : public PoolDrainingTest, public ::testing::WithParamInterface<ModeCase> {};

// Only the exact texts "record" and "playback" select a test mode. Another case, a trailing space,
// an empty text or a missing key all give the normal mode.
TEST_P(ModuleTestMode, IsChosenByTheExactText) {
    const ModeCase& c = GetParam();
    ModuleTest moduleTest(c.configuration != nullptr ? FString::stringWithCString(c.configuration) : nullptr);
    EXPECT_EQ(moduleTest.mode(), c.mode);
    EXPECT_STREQ(moduleTest.modeName(), c.name);
}

INSTANTIATE_TEST_SUITE_P(Dravel, ModuleTestMode,
                         ::testing::Values(ModeCase{nullptr, ModuleTest::normal, "normal"},
                                           ModeCase{"record", ModuleTest::record, "record"},
                                           ModeCase{"playback", ModuleTest::playback, "playback"},
                                           ModeCase{"Record", ModuleTest::normal, "normal"},
                                           ModeCase{"PLAYBACK", ModuleTest::normal, "normal"},
                                           ModeCase{"record ", ModuleTest::normal, "normal"},
                                           ModeCase{"", ModuleTest::normal, "normal"}));

using RecordPlaybackTest = PoolDrainingTest;

TEST_F(RecordPlaybackTest, WritersRecordEachMessageOnItsWayAndPassItOnUnchanged) {
    ScratchFile record;
    // Both writers share one file, so the prefixes tell the directions apart and the lines stand
    // in the order in which the messages passed.
    RecordWriter down(record.file, "D ");
    RecordWriter up(record.file, "U ");
    Collector pbx;
    Collector lan;
    ASSERT_TRUE(down.setNext(&pbx));
    ASSERT_TRUE(up.setNext(&lan));

    const Bytes question = {0x26, 0x80, 0x02, 0x41, 0x42};
    const Bytes answer = {0x00, 0x0a, 0xff};
    down.handleMessage(dataOf(question));
    up.handleMessage(dataOf(answer));
    // An empty message is recorded as well, as a line with the prefix alone, and is still passed
    // on.
    up.handleMessage(dataOf({}));

    // Each byte becomes two lower-case hexadecimal digits with leading zeros kept: 00 0a ff is
    // written as 000aff.
    EXPECT_EQ(record.content(), "D 2680024142\nU 000aff\nU \n");
    EXPECT_EQ(pbx.messages, std::vector<Bytes>{question});
    EXPECT_EQ(lan.messages, (std::vector<Bytes>{answer, {}}));
}

// One recorded file and the replies it must produce. answers needs an entry for each question, an
// empty one where no reply is due.
struct PlaybackCase {
    const char* name;
    std::string file;
    int questions;                           // messages from the CSTA server, one after the other
    std::vector<std::vector<Bytes>> answers; // what each one is answered with
};

class PlaybackReaderCases : public PoolDrainingTest, public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(PlaybackReaderCases, AnswersEachMessageWithTheRecordedLines) {
    const PlaybackCase& c = GetParam();
    ScratchFile record(c.file);
    PlaybackReader reader(record.file);
    Collector lan;
    ASSERT_TRUE(reader.setNext(&lan));
    for (int i = 0; i < c.questions; ++i) {
        // Emptied before each question, so that a reply is counted for the message that caused it.
        lan.messages.clear();
        // The same question is sent each time: the replies depend on the position in the file, not
        // on what was asked.
        reader.handleMessage(dataOf({0x26, 0x80, 0x01, 0x00}));
        EXPECT_EQ(lan.messages, c.answers[static_cast<std::size_t>(i)]) << "message " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dravel, PlaybackReaderCases,
    ::testing::Values(
        PlaybackCase{"UpToTheNextDownLine",
                     "D 2680024142\nU 2680014f\nU 010203\nD 00\nU aa\n",
                     3,
                     {{{0x26, 0x80, 0x01, 0x4f}, {0x01, 0x02, 0x03}}, {{0xaa}}, {}}},
        PlaybackCase{"TheFirstLineIsSkippedWhateverItIs", "U 01\nU 02\n", 1, {{{0x02}}}},
        PlaybackCase{"OtherLinesAreSkipped", "D 00\n# comment\nu 05\n\nU 06\nX 07\n", 1, {{{0x06}}}},
        PlaybackCase{
            "LineEndsOfBothKinds", "D 00\r\nU 0a0b\r\nD 00\r\nU 0c\r\n", 2, {{{0x0a, 0x0b}}, {{0x0c}}}},
        PlaybackCase{"AnEmptyFileAnswersNothing", "", 2, {{}, {}}},
        PlaybackCase{"NoLineBreakAtTheEnd", "D 00\nU 0d", 1, {{{0x0d}}}}),
    [](const ::testing::TestParamInfo<PlaybackCase>& info) { return std::string(info.param.name); });

} // namespace
