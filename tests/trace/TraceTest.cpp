// telelink-trace on fixed logs: the lines it writes for each kind of file (golden output), the time
// stamps of both log forms, the time window, the A6 link variant, and its answers to wrong
// command lines and unreadable files.

#include "dravel/A6BSCTokenizer.h"
#include "dravel/BSCTokenizer.h"
#include "dravel/trace/LogTime.h"
#include "dravel/trace/TraceProgram.h"
#include "foundation/FObject.h"
#include "tests/app/LogTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Ends in a slash because fixture() appends the bare file name directly. The macro is wrapped in
// std::string so that + joins text.
const std::string kFixtures = std::string(TELELINK_SOURCE_DIR) + "/tests/trace/fixtures/";

std::string fixture(const std::string& name) {
    return kFixtures + name;
}

std::string contentOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// What one run leaves behind. The two streams are kept apart because the tests hold the trace
// lines and the messages about them to different rules.
struct TraceRun {
    int status;
    std::string out;
    std::string err;
};

// Runs the program inside the test process, with string streams in place of the real output and
// error streams. The current autorelease pool is drained after the run so that objects from one
// run do not pile up into the next. A test that holds a raw pointer to a pooled object has to
// finish with it before calling this.
TraceRun trace(const std::vector<std::string>& arguments) {
    std::ostringstream out;
    std::ostringstream err;
    int status = runTrace(arguments, out, err);
    FAutoreleasePool::currentPool()->drain();
    return {status, out.str(), err.str()};
}

// Splits at line feeds. A final line feed adds no empty line, so "a\nb\n" and "a\nb" both give two
// lines, while blank lines in the middle are kept. Empty text gives an empty vector.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// ---- Golden output -----------------------------------------------------------------------------

// The fixtures were written by dravel against pbxsim (bad checksum, line noise, a damaged frame,
// fragments, a setup frame cutting a message, a wrong acknowledgement, NAK, the PBX's ENQ, a lost
// acknowledgement and dravel's enquiry); the link log in the ISO 8601 form, with a link reset and
// a message without client added. kolmar's log is in the form of its debugLevel 4 lines.
struct GoldenCase {
    // Becomes the last part of the test's name, so GoogleTest needs it to be unique in the suite
    // and free of blanks and punctuation.
    const char* name;
    // Bare fixture names, handed to the program in this order; the test body puts the directory in
    // front.
    std::vector<std::string> files;
    const char* expected;
};

// GoogleTest finds this through the parameter's namespace and prints the name in failure messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* out) {
    *out << c.name;
}

class TraceGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

// Compares line by line instead of as one text, so that a failure points at the first line that
// differs.
TEST_P(TraceGoldenTest, WritesTheExpectedLines) {
    std::vector<std::string> files;
    for (const std::string& file : GetParam().files) {
        files.push_back(fixture(file));
    }
    TraceRun run = trace(files);
    // Stops here on a bad status, since the reason on the error stream says more than a list of
    // missing lines would.
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> expected = linesOf(contentOf(fixture(GetParam().expected)));
    std::vector<std::string> written = linesOf(run.out);
    for (std::size_t i = 0; i < std::max(expected.size(), written.size()); ++i) {
        ASSERT_EQ(i < written.size() ? written[i] : "<none>", i < expected.size() ? expected[i] : "<none>")
            << "line " << i + 1 << " of " << GetParam().expected;
    }
}

// The lambda turns the case name into the test's suffix, so one case can be run alone, for example
// as Files/TraceGoldenTest.WritesTheExpectedLines/LinkLogAlone.
INSTANTIATE_TEST_SUITE_P(
    Files, TraceGoldenTest,
    ::testing::Values(GoldenCase{"DravelLogs",
                                 {"SerialTokenizer.log", "TCPTokenizer.log", "Link.log"},
                                 "dravel-logs.expected.txt"},
                      // The same files in another order give the same story.
                      GoldenCase{"DravelLogsAnyOrder",
                                 {"Link.log", "SerialTokenizer.log", "TCPTokenizer.log"},
                                 "dravel-logs.expected.txt"},
                      GoldenCase{"LinkLogAlone", {"Link.log"}, "link-log.expected.txt"},
                      GoldenCase{"RecordFile", {"record.txt"}, "record.expected.txt"},
                      GoldenCase{"KolmarLinkLog", {"kolmar-Link.log"}, "kolmar.expected.txt"}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// Every frame kind and fault of the fixture is in the golden output: a check that the fixture
// still covers what it is there for.
TEST(TraceGolden, TheDravelFixtureShowsEveryFrameKindAndFault) {
    // Looks in the stored golden file and not in a fresh run; the DravelLogs golden case is what
    // ties that file to the program's output. Whoever regenerates the fixture learns here whether
    // a kind of event got lost.
    std::string expected = contentOf(fixture("dravel-logs.expected.txt"));
    for (const char* part : {"setup frame",
                             "data/0",
                             "data/1",
                             "ACK0",
                             "ACK1",
                             "NAK",
                             "ENQ",
                             "fragment 1",
                             "fragment 0 (last)",
                             "client -> dravel",
                             "dravel -> client",
                             "FAULT: bad checksum (computed fd, received 02)",
                             "FAULT: broken frame: 5 bytes dropped",
                             "repeated frame (after NAK)",
                             "repeated frame (after a wrong acknowledgement)",
                             "wrong acknowledgement: ACK0 expected",
                             "dropped fragments: 247 bytes",
                             "time-out: no acknowledgement from the PBX, enquiry sent",
                             "time-out at the PBX",
                             "time-out: no acknowledgement after two enquiries (60 s), links reset",
                             "message for the client dropped: no client connected"}) {
        // Expects rather than asserts, so one run names all the parts that are missing.
        EXPECT_NE(expected.find(part), std::string::npos) << part;
    }
}

// ---- Time stamps -------------------------------------------------------------------------------

struct StampCase {
    // A whole log line in the first test that uses this struct, a bare time argument in the
    // second.
    const char* line;
    const char* iso; // nullptr: no stamp
};

// Plain numbers count seconds from the start of 2001 in UTC, so 1.5 is 00:00:01.500 on 1 January.
// Offsets are taken off to reach UTC: 06:11:10 at +01:00 is 05:11:10, and 00:30 at -02:30 is
// 03:00. One case crosses back into the previous year. Hex dumps, a number without its colon and a
// date and time without an offset are no stamps.
TEST(TraceTime, ReadsBothStampFormsOfTheLogs) {
    const StampCase cases[] = {
        {"1.500000: x", "2001-01-01T00:00:01.500Z"},
        {"819263470.182000: RouterApplication::init_serial_device()", "2026-12-18T05:11:10.182Z"},
        {"2026-12-18T06:11:10.182+01:00: RouterApplication::init_serial_device()",
         "2026-12-18T05:11:10.182Z"},
        {"2026-12-18T00:30:00.000-02:30: x", "2026-12-18T03:00:00.000Z"},
        {"2026-01-01T00:30:00.250+01:00: x", "2025-12-31T23:30:00.250Z"},
        {"2024-02-29T12:00:00.001Z: x", "2024-02-29T12:00:00.001Z"},
        {"<10 02 26 80 >", nullptr},
        {"Message extracted: <26 80 01 43 >", nullptr},
        {"819263470.182000 no colon", nullptr},
        {"2026-12-18T06:11:10.182: no offset in a log line", nullptr},
        {"", nullptr},
    };
    for (const StampCase& c : cases) {
        std::optional<LineStamp> stamp = lineStamp(c.line);
        if (c.iso == nullptr) {
            EXPECT_FALSE(stamp) << c.line;
            continue;
        }
        ASSERT_TRUE(stamp) << c.line;
        EXPECT_EQ(isoTimeText(stamp->time), c.iso) << c.line;
        std::string line = c.line;
        // The prefix has to cover the stamp together with its colon and blank. Searching for ": "
        // works for both forms because the colons inside an ISO time have no blank after them: in
        // "1.500000: x" it is found at 8, and the text starts at 10.
        EXPECT_EQ(line.substr(stamp->prefixLength), line.substr(line.find(": ") + 2)) << c.line;
    }
}

// More lenient than the reader of log lines: seconds may be left out, a blank may replace the T,
// the offset may lack its colon, and a time without an offset counts as UTC. A date alone, a time
// alone, month 13, hour 25 or anything after the end is still refused.
TEST(TraceTime, ReadsTheTimesOfTheCommandLine) {
    const StampCase cases[] = {
        {"2026-12-18T10:42:00Z", "2026-12-18T10:42:00.000Z"},
        {"2026-12-18T10:42", "2026-12-18T10:42:00.000Z"},
        {"2026-12-18 10:42:07.5", "2026-12-18T10:42:07.500Z"},
        {"2026-12-18T11:42:00+01:00", "2026-12-18T10:42:00.000Z"},
        {"2026-12-18T11:42:00+0100", "2026-12-18T10:42:00.000Z"},
        {"2026-12-18", nullptr},
        {"10:42", nullptr},
        {"2026-13-18T10:42:00Z", nullptr},
        {"2026-12-18T25:00:00Z", nullptr},
        {"2026-12-18T10:42:00Zjunk", nullptr},
        {"yesterday", nullptr},
    };
    for (const StampCase& c : cases) {
        std::optional<std::int64_t> time = parseIsoTime(c.line);
        if (c.iso == nullptr) {
            EXPECT_FALSE(time) << c.line;
        } else {
            // Asserts before the value is taken out of the optional, which must not be done when
            // it is empty.
            ASSERT_TRUE(time) << c.line;
            EXPECT_EQ(isoTimeText(*time), c.iso) << c.line;
        }
    }
}

// ---- Time window -------------------------------------------------------------------------------

TEST(TraceWindow, KeepsTheEventsBetweenFromAndToGivenInAnyOffset) {
    const char* from = "2026-12-18T05:11:11.695Z";
    const char* to = "2026-12-18T05:11:13.199Z";
    std::vector<std::string> inside;
    for (const std::string& line : linesOf(contentOf(fixture("dravel-logs.expected.txt")))) {
        // The stamp is 24 characters, from the year to the Z. Its fields have fixed widths and
        // share one time zone, so comparing the text gives the order in time. Both ends belong to
        // the window.
        std::string time = line.substr(0, 24);
        if (time >= from && time <= to) {
            inside.push_back(line);
        }
    }
    // Keeps the comparison below from passing on two empty lists, should the fixture's times ever
    // move away from the window.
    ASSERT_GT(inside.size(), 5u);
    // The start is the same moment as above, written an hour later at +01:00. The two options also
    // cover both spellings, with the value as the next argument and after an equals sign.
    TraceRun run = trace({"--from", "2026-12-18T06:11:11.695+01:00", "--to=2026-12-18T05:11:13.199Z",
                          fixture("SerialTokenizer.log"), fixture("TCPTokenizer.log"), fixture("Link.log")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(linesOf(run.out), inside);
}

// An empty window is not an error: the status stays 0 and a note on the error stream explains the
// missing lines.
TEST(TraceWindow, SaysSoWhenNoEventIsInTheWindow) {
    TraceRun run = trace({"--from", "2030-01-01T00:00Z", fixture("SerialTokenizer.log")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("no events in the files within the time window"), std::string::npos) << run.err;
}

// ---- The A6 variant ----------------------------------------------------------------------------

// The A6 setup frame tells the variant: its frames have a length byte, escaped DC1 and DC3 and a
// 16-bit checksum, which only the A6 tokenizer reads.
TEST(TraceVariant, TheA6SetupFrameChoosesTheA6Tokenizer) {
    TempDirectory directory;
    FRef<A6BSCTokenizer> tokenizer(new A6BSCTokenizer());
    // The third byte counts the three bytes after it, and two of those are DC1 and DC3, so the
    // frame really contains escapes.
    const std::uint8_t payload[] = {0x26, 0x80, 0x03, 0x01, 0x11, 0x13};
    FData* frame = tokenizer->frameMessage(FRef<FData>(new FData(payload, sizeof payload)).get());
    // The dump's opening bracket is cut off so that ACK0 and the data frame share one received
    // line, as if both came in one read. That is why the events from that line carry the same
    // time, .022.
    directory.write(
        "SerialTokenizer.log",
        "819263038.021000: RouterApplication::send_V24Message sending to V24:\n<10 02 10 03 46 00 >\n"
        "819263038.022000: BSCTokenizer::appendData: R: <10 30 " +
            std::string(frame->spacedHexDescription()->cString()).substr(1) + "\n");
    TraceRun run = trace({directory.file("SerialTokenizer.log")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        run.out,
        "2026-12-18T05:03:58.021Z  dravel -> PBX     setup frame  -                  -\n"
        "2026-12-18T05:03:58.022Z  PBX -> dravel     ACK0         -                  -\n"
        "2026-12-18T05:03:58.022Z  PBX -> dravel     data/0       whole              26 80 03 01 11 13\n"
        "2026-12-18T05:03:58.022Z  dravel -> client  message      whole              26 80 03 01 11 13\n");
    // Read as the other variant, the same bytes are no good frame.
    run = trace({"--linked-pbx", "hicom150", directory.file("SerialTokenizer.log")});
    // The option outweighs what the setup frame in the log says, so the A6 bytes are now read with
    // the wrong framing and reported as faults.
    EXPECT_NE(run.out.find("FAULT"), std::string::npos) << run.out;
}

// ---- Sessions ----------------------------------------------------------------------------------

// "R:" and "sending" lines of a serial log for frames built by dravel's tokenizer.
std::string frameLine(const char* stamp, bool fromPbx, const std::vector<std::uint8_t>& payload) {
    // An empty payload stands for the setup frame. The stamp is given without its colon, which is
    // added here together with the log text.
    FRef<BSCTokenizer> tokenizer(new BSCTokenizer());
    FData* frame = payload.empty()
                       ? tokenizer->emptyFrame()
                       : tokenizer->frameMessage(
                             FRef<FData>(new FData(payload.data(), std::uint32_t(payload.size()))).get());
    // Copied into a string while the tokenizer that built the frame is still alive.
    std::string hex = frame->spacedHexDescription()->cString();
    // The two directions differ in form: received bytes follow on the stamped line itself, sent
    // bytes stand on the next line, which has no stamp.
    return std::string(stamp) + (fromPbx
                                     ? ": BSCTokenizer::appendData: R: " + hex + "\n"
                                     : ": RouterApplication::send_V24Message sending to V24:\n" + hex + "\n");
}

// dravel's setup frame for a new client starts the alternation anew, and a message the PBX had
// not finished before is dropped as dravel drops it at the reset.
TEST(TraceSessions, ANewClientStartsTheLinkAnew) {
    // Header of a fragment with one more to follow and 0xf7, that is 247, data bytes. With the 3
    // header bytes this makes 250, the size it is filled up to.
    std::vector<std::uint8_t> fragment{0x26, 0x01, 0xf7};
    fragment.resize(250, 0x55);
    TempDirectory directory;
    // One session with a finished message and a message cut off after its first fragment, then a
    // second setup frame and another complete message.
    directory.write("SerialTokenizer.log", frameLine("819263038.000000", false, {}) +
                                               "819263038.001000: BSCTokenizer::appendData: R: <10 30 >\n" +
                                               frameLine("819263038.002000", true, {0x26, 0x80, 0x01, 0x41}) +
                                               frameLine("819263038.003000", true, fragment) +
                                               frameLine("819263039.000000", false, {}) +
                                               frameLine("819263039.001000", true, {0x26, 0x80, 0x01, 0x42}));
    TraceRun run = trace({directory.file("SerialTokenizer.log")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = linesOf(run.out);
    // Six frames went in, and the two complete messages each add a line for their delivery to the
    // client, which makes eight. Asserted first because the checks below index into the list.
    ASSERT_EQ(lines.size(), 8u) << run.out;
    EXPECT_NE(lines[2].find("PBX -> dravel     data/0       whole"), std::string::npos) << lines[2];
    // The fragment is followed directly by the setup frame's line: an unfinished message is not
    // passed on to the client.
    EXPECT_NE(lines[4].find("PBX -> dravel     data/1       fragment 1"), std::string::npos) << lines[4];
    EXPECT_NE(
        lines[5].find("dravel -> PBX     setup frame  -                  -  FAULT: dropped fragments: 247 "
                      "bytes, fragment 0 never came (the links were reset)"),
        std::string::npos)
        << lines[5];
    // The message after the reset stands whole by itself, with none of the 247 dropped bytes
    // joined to it.
    EXPECT_NE(lines[6].find("PBX -> dravel     data/0       whole              26 80 01 42"),
              std::string::npos)
        << lines[6];
}

// After dravel's NAK the PBX repeats the frame that arrived damaged; a frame with other bytes is a
// new one and no repeat.
TEST(TraceSessions, AFrameAfterNakIsRepeatedOnlyWithTheDamagedFramesBytes) {
    struct Case {
        std::vector<std::uint8_t> after;
        bool repeated;
    };
    const std::vector<std::uint8_t> damaged{0x26, 0x80, 0x01, 0x43};
    for (const Case& c : {Case{damaged, true}, Case{{0x26, 0x80, 0x01, 0x44}, false},
                          Case{{0x26, 0x80, 0x02, 0x43, 0x43}, false}}) {
        std::string bad = frameLine("819263038.002000", true, damaged);
        bad.replace(bad.rfind(' ', bad.size() - 4) + 1, 2, "00"); // the checksum
        TempDirectory directory;
        directory.write("SerialTokenizer.log",
                        frameLine("819263038.000000", false, {}) +
                            "819263038.001000: BSCTokenizer::appendData: R: <10 30 >\n" + bad +
                            "819263038.003000: RouterApplication::send_V24Message "
                            "sending to V24:\n<15 >\n" +
                            frameLine("819263038.004000", true, c.after));
        TraceRun run = trace({directory.file("SerialTokenizer.log")});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> lines = linesOf(run.out);
        ASSERT_EQ(lines.size(), 6u) << run.out;
        EXPECT_NE(lines[2].find("FAULT: bad checksum"), std::string::npos) << lines[2];
        EXPECT_NE(lines[3].find("NAK"), std::string::npos) << lines[3];
        EXPECT_EQ(lines[4].find("repeated frame") != std::string::npos, c.repeated) << lines[4];
    }
}

// ---- Bounds and escapes ------------------------------------------------------------------------

// Past its capacity the table keeps nothing more, and a line tells how many events were left
// out, with how many faults and when, in the text run and on the page.
TEST(TraceBounds, SaysWhatTheTableLeftOut) {
    std::vector<std::string> all = linesOf(trace({fixture("SerialTokenizer.log")}).out);
    ASSERT_GT(all.size(), 10u);
    TempDirectory directory;
    TraceRun run =
        trace({"--max-events", "3", "--html", directory.file("trace.html"), fixture("SerialTokenizer.log")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(linesOf(run.out), std::vector<std::string>(all.begin(), all.begin() + 3));
    std::size_t faults = 0;
    for (std::size_t i = 3; i < all.size(); ++i) {
        faults += all[i].find("FAULT: ") != std::string::npos ? 1 : 0;
    }
    std::string told = std::to_string(all.size() - 3) + " events left out (" + std::to_string(faults) +
                       " with faults) from " + all[3].substr(0, 24) + " to " + all.back().substr(0, 24) +
                       ": no more than 3 are kept; choose a shorter time with --from and --to, or more "
                       "with --max-events";
    EXPECT_EQ(run.err, "telelink-trace: " + told + "\n");
    EXPECT_NE(contentOf(directory.file("trace.html")).find(told), std::string::npos);
}

// A line longer than dravel reads at once is judged as several reads: every message in it is told,
// also those cut between two reads.
TEST(TraceBounds, ALongLineTellsEveryMessageInIt) {
    std::string hex;
    for (int i = 0; i < 300; ++i) {
        hex += "26 80 02 41 " + std::string(i % 2 ? "43 " : "42 ");
    }
    TempDirectory directory;
    directory.write("TCPTokenizer.log", "819263038.000000: TCPTokenizer:::appendData R: <" + hex + ">\n");
    TraceRun run = trace({directory.file("TCPTokenizer.log")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 300u) << run.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(
            lines[i].find(std::string("client -> dravel  message      whole              26 80 02 41 ") +
                          (i % 2 ? "43" : "42")),
            std::string::npos)
            << lines[i];
    }
}

// Bytes of the logs that a terminal would obey (escape sequences, other control characters,
// bytes above 127) reach the text run as \xNN; the page escapes markup as well.
TEST(TraceBounds, EscapesWhatTheLogsHoldForTerminalAndPage) {
    TempDirectory directory;
    directory.write("Link.log",
                    "819263038.000000: (ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for "
                    "message in buffer.\n Calculated:\x1b[2J\x1b]0;owned\x07<script>\\\n"
                    "Transmitted: \x9b"
                    "31m\x7f\xff\n");
    directory.write("kolmar.log",
                    "819263038.002000: MainDataConf: ***** fatal: datablock 1 error: \x1b[1A\r\n");
    TraceRun run = trace(
        {"--html", directory.file("trace.html"), directory.file("Link.log"), directory.file("kolmar.log")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("computed \\x1b[2J\\x1b]0;owned\\x07<script>\\x5c, received \\x9b31m\\x7f\\xff)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("CAPI error \\x1b[1A\\x0d;"), std::string::npos) << run.out;
    std::string page = contentOf(directory.file("trace.html"));
    EXPECT_NE(page.find("computed \\x1b[2J\\x1b]0;owned\\x07&lt;script&gt;\\x5c"), std::string::npos);
    for (const std::string& text : {run.out, page}) {
        for (char c : text) {
            auto byte = static_cast<unsigned char>(c);
            ASSERT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7f)) << "byte " << unsigned(byte);
        }
    }
}

// ---- The page ----------------------------------------------------------------------------------

// The text of the page between two marks (the first mark included, the second not).
std::string between(const std::string& page, const std::string& from, const std::string& to) {
    std::size_t start = page.find(from);
    std::size_t end = page.find(to, start);
    return start == std::string::npos || end == std::string::npos ? "" : page.substr(start, end - start);
}

TraceRun traceWithPage(const TempDirectory& directory, std::vector<std::string> files) {
    files.insert(files.begin(), {"--html", directory.file("trace.html")});
    return trace(files);
}

// What the page tells before its picture: title, date and span, the legend, the faults counted
// by kind with links to their first and last event, every fault with its link, and the parts of
// the picture.
TEST(TracePage, TellsTheDateLegendAndIndexOfFaultsBeforeThePicture) {
    TempDirectory directory;
    TraceRun run = traceWithPage(
        directory, {fixture("SerialTokenizer.log"), fixture("TCPTokenizer.log"), fixture("Link.log")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string page = contentOf(directory.file("trace.html"));
    std::string expected = contentOf(fixture("dravel-logs.expected-index.html"));
    EXPECT_EQ(between(page, "<h1>", "<h2 id=\"part1\">"), expected);
    // Every link of the index leads to an event of the picture.
    for (std::size_t at = page.find("href=\"#"); at != std::string::npos;
         at = page.find("href=\"#", at + 1)) {
        std::string target = page.substr(at + 7, page.find('"', at + 7) - at - 7);
        EXPECT_NE(page.find("id=\"" + target + "\""), std::string::npos) << target;
    }
}

// A label too long for its arrow ends after a whole byte and tells how many bytes there are.
TEST(TracePage, CutsLabelsAfterWholeBytes) {
    TempDirectory directory;
    ASSERT_EQ(traceWithPage(directory, {fixture("SerialTokenizer.log")}).status, 0);
    std::string page = contentOf(directory.file("trace.html"));
    EXPECT_NE(page.find(">data/0 [fragment 1] 26 01 f7 ... (250 bytes)</text>"), std::string::npos);
    EXPECT_NE(page.find(">message [whole] 26 80 fa 55 55 ... (253 bytes)</text>"), std::string::npos);
    std::size_t cuts = 0;
    for (std::size_t at = page.find(" ... ("); at != std::string::npos; at = page.find(" ... (", at + 1)) {
        ++cuts;
        std::string before = page.substr(at - 3, 3);
        EXPECT_TRUE(before[0] == ' ' && std::isxdigit(before[1]) && std::isxdigit(before[2])) << before;
    }
    EXPECT_GT(cuts, 2u);
}

// A long day is drawn in parts of 250 events, each with its lanes, listed with their times; the
// index lists the first thousand faults and says how many more there are.
TEST(TracePage, DrawsALongDayInPartsWithAnIndex) {
    TempDirectory directory;
    std::string log;
    for (int i = 0; i < 1200; ++i) {
        // Stray acknowledgements across midnight: the date is told again on the new day.
        // From 2026-12-18T20:00:00Z on, one a minute.
        log += std::to_string(819316800 + i * 60) + ".000000: BSCTokenizer::appendData: R: <10 30 >\n";
    }
    directory.write("SerialTokenizer.log", log);
    ASSERT_EQ(traceWithPage(directory, {directory.file("SerialTokenizer.log")}).status, 0);
    std::string page = contentOf(directory.file("trace.html"));
    EXPECT_EQ(occurrences(page, "<svg "), 5u);
    EXPECT_EQ(occurrences(page, "class=\"lane-head\""), 15u);
    EXPECT_NE(page.find("<li><a href=\"#part2\">part 2</a>: events 251 to 500, 2026-12-19 00:10:00.000 to "
                        "2026-12-19 04:19:00.000, 250 with faults</li>"),
              std::string::npos);
    EXPECT_NE(page.find("<h2 id=\"part5\">Part 5: events 1001 to 1200, "), std::string::npos);
    EXPECT_EQ(occurrences(page, "<li class=\"listed\">"), 1000u);
    EXPECT_NE(page.find("<p>200 more events with faults are not listed; the picture shows them.</p>"),
              std::string::npos);
    EXPECT_NE(page.find("<td class=\"count\">1200</td>"), std::string::npos);
    // The first row of each part and the first of a new day carry the date.
    EXPECT_EQ(occurrences(page, "class=\"time\">2026-12-1"), 6u);
    EXPECT_EQ(page.find("height=\"11101\""), std::string::npos);
    EXPECT_NE(page.find("height=\"11100\""), std::string::npos);
}

// ---- Command line ------------------------------------------------------------------------------

struct OptionCase {
    const char* name;
    std::vector<std::string> arguments;
    // In these cases 2 is a wrong command line, 1 a file that cannot be read or written, and 0 a
    // finished run, even one that found no events.
    int status;
    const char* err; // a part of standard error
};

void PrintTo(const OptionCase& c, std::ostream* out) {
    *out << c.name;
}

class TraceOptionTest : public ::testing::TestWithParam<OptionCase> {};

// The cases are built before any test runs, when the temporary directory does not exist yet. They
// therefore carry markers such as "@dir", which are replaced here by real paths.
TEST_P(TraceOptionTest, AnswersWithStatusAndReason) {
    TempDirectory directory;
    directory.write("empty.log", "");
    std::vector<std::string> arguments;
    // Taken by value because the marker is overwritten in place, while the parameter itself is
    // constant.
    for (std::string argument : GetParam().arguments) {
        for (auto [marker, path] :
             {std::pair{"@serial", fixture("SerialTokenizer.log")}, std::pair{"@dir", directory.path()},
              std::pair{"@empty", directory.file("empty.log")}}) {
            // Only an argument that is a marker as a whole is replaced; options and literal paths
            // pass through as they are.
            if (argument == marker) {
                argument = path;
            }
        }
        arguments.push_back(argument);
    }
    TraceRun run = trace(arguments);
    EXPECT_EQ(run.status, GetParam().status) << run.err;
    EXPECT_NE(run.err.find(GetParam().err), std::string::npos) << run.err;
    // Successful cases are left out because they may well write trace lines, as the one that reads
    // the serial fixture after "--" does.
    if (GetParam().status != 0) {
        EXPECT_EQ(run.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, TraceOptionTest,
    ::testing::Values(
        OptionCase{"NoFile", {}, 2, "telelink-trace: no file to read (see telelink-trace --help)"},
        OptionCase{"UnknownLongOption", {"--verbose", "@serial"}, 2, "unknown option --verbose"},
        OptionCase{"UnknownShortOption", {"-v", "@serial"}, 2, "unknown option -v"},
        OptionCase{"HtmlWithoutFile", {"@serial", "--html"}, 2, "--html needs a file name"},
        OptionCase{"HtmlWithEmptyValue", {"--html=", "@serial"}, 2, "--html needs a file name"},
        OptionCase{"FromWithoutTime", {"@serial", "--from"}, 2, "--from needs a time"},
        OptionCase{"FromNoTime",
                   {"--from", "yesterday", "@serial"},
                   2,
                   "--from: \"yesterday\" is no ISO 8601 time (for example 2026-12-18T10:42:00Z)"},
        OptionCase{"ToSecondsSince2001",
                   {"--to", "819263470.182", "@serial"},
                   2,
                   "--to: \"819263470.182\" is no ISO"},
        OptionCase{"MaxEventsZero",
                   {"--max-events", "0", "@serial"},
                   2,
                   "--max-events: \"0\" is no number from 1 to 10000000"},
        OptionCase{"MaxEventsNoNumber", {"--max-events=lots", "@serial"}, 2, "\"lots\" is no number"},
        OptionCase{"MaxEventsTooMany", {"--max-events=99999999999999999999", "@serial"}, 2, "is no number"},
        OptionCase{"FollowTwoFiles", {"--follow", "@serial", "@empty"}, 2, "--follow reads one file"},
        OptionCase{"FollowWithPicture",
                   {"--follow", "--html", "x.html", "@serial"},
                   2,
                   "--follow draws no picture: leave out --html"},
        OptionCase{"FollowWithValue", {"--follow=yes", "@serial"}, 2, "unknown option --follow=yes"},
        OptionCase{"FromAfterTo",
                   {"--from", "2026-12-18T06:00:00Z", "--to", "2026-12-18T05:00:00Z", "@serial"},
                   2,
                   "--from is after --to"},
        OptionCase{"HelpWithValue", {"--help=yes"}, 2, "unknown option --help=yes"},
        OptionCase{"MissingFile",
                   {"/nonexistent/SerialTokenizer.log"},
                   1,
                   "telelink-trace: cannot read /nonexistent/SerialTokenizer.log: No such file or directory"},
        OptionCase{"Directory", {"@dir"}, 1, "it is a directory"},
        OptionCase{"MissingAmongGoodFiles",
                   {"@serial", "/nonexistent/Link.log"},
                   1,
                   "cannot read /nonexistent/Link.log"},
        OptionCase{"HtmlNotWritable",
                   {"--html", "/nonexistent/trace.html", "@serial"},
                   1,
                   "cannot write /nonexistent/trace.html: No such file or directory"},
        OptionCase{"EmptyLog", {"@empty"}, 0, "no events in the files (dravel writes frames"},
        OptionCase{"FileNamedLikeAnOption", {"--", "@serial"}, 0, ""}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST(TraceOptions, HelpNamesEveryOption) {
    TraceRun run = trace({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* part :
         {"Usage: telelink-trace [options] FILE...", "--html FILE", "--from TIME", "--to TIME",
          "--linked-pbx NAME", "--max-events N", "--help", "Exit status: 0 done, 1"}) {
        EXPECT_NE(run.out.find(part), std::string::npos) << part;
    }
}

} // namespace
