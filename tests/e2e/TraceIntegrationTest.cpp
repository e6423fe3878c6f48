// telelink-trace on what the real dravel wrote: dravel runs against pbxsim with faults injected,
// then the trace of its SerialTokenizer.log must tell each of them, and its HTML picture must open
// in a real browser. The picture's screenshot stays in the test's output folder for a person to
// look at. --follow reads the serial log while dravel writes it, until dravel rotates it.

#include "tests/e2e/DravelTestSupport.h"
#include "tests/e2e/ProgramTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

const std::string kTrace = std::string(TELELINK_BINARY_DIR) + "/dravel/telelink-trace";
const std::string kChromium = "/usr/bin/chromium";
const std::string kOutputFolder = std::string(TELELINK_BINARY_DIR) + "/test-output/telelink-trace";

std::string fileContent(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs a shell command line; its exit status, or -1 when it did not end normally.
int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TraceOfDravelTest : public DravelTest {
protected:
    // Known traffic with a fault of every kind the PBX side can show; the client gets every
    // message of the PBX.
    void runFaultyLink() {
        startPbx();
        startServer();
        CstaClient client;
        ASSERT_TRUE(connectServed(client));
        std::size_t before = _pbx->payloads().size();
        ASSERT_TRUE(client.send(layer5(bytesOf({0x41, 0x42}))));
        ASSERT_TRUE(pbxReceives(before + 1));

        Bytes expected;
        _pbx->sendLayer5(bytesOf({0x01, 0x02}));
        expected = expected + layer5(bytesOf({0x01, 0x02}));
        ASSERT_TRUE(receive(client, expected.size()));

        // dravel answers NAK, and the PBX sends the frame again, good this time.
        _pbx->sendBadChecksum(bytesOf({0x26, 0x80, 0x01, 0x43}));
        expected = expected + layer5(bytesOf({0x43}));
        ASSERT_TRUE(receive(client, expected.size()));
        _pbx->sendNoise(bytesOf({0x41, 0x42, 0x43}));
        _pbx->sendLayer5(bytesOf({0x03, 0x04}));
        expected = expected + layer5(bytesOf({0x03, 0x04}));
        ASSERT_TRUE(receive(client, expected.size()));

        _pbx->sendFragments(sequence(300));
        expected = expected + layer5(sequence(300));
        ASSERT_TRUE(receive(client, expected.size()));
        ASSERT_TRUE(_pbx->sendFragmentSequence(sequence(300, 0x40), {1}));
        _pbx->sendSetupFrame();
        ASSERT_TRUE(waitForLog("Link.log", "incomplete message from the PBX dropped"));

        // Each of these frames reaches the PBX twice: after the wrong acknowledgement, after the NAK.
        // The next fault is armed only once the PBX has taken the repeat, so it cannot hit it.
        _pbx->answerNext(PbxSim::Answer::Wrong);
        ASSERT_TRUE(client.send(raw(bytesOf({0x10, 0x13}))));
        ASSERT_TRUE(pbxTookTwice(bytesOf({0x10, 0x13})));
        _pbx->answerNext(PbxSim::Answer::Nak);
        ASSERT_TRUE(client.send(layer5(bytesOf({0x07}))));
        ASSERT_TRUE(pbxTookTwice(layer5(bytesOf({0x07}))));
        EXPECT_EQ(client.received(), expected);
        EXPECT_EQ(stopServer(), 0);
    }

    // The PBX has received the payload twice.
    bool pbxTookTwice(const Bytes& payload) {
        return pumpUntil([&] {
            std::vector<Bytes> taken = _pbx->payloads();
            return std::count(taken.begin(), taken.end(), payload) >= 2;
        });
    }

    // telelink-trace with the arguments; its standard output and error stay in the scratch folder.
    int trace(const std::string& arguments) {
        return run(kTrace + " " + arguments + " >" + _directory.file("trace.out") + " 2>" +
                   _directory.file("trace.err"));
    }
};

TEST_F(TraceOfDravelTest, TellsEveryFaultInjectedOnTheLine) {
    ASSERT_NO_FATAL_FAILURE(runFaultyLink());
    ASSERT_EQ(trace(_directory.file("SerialTokenizer.log")), 0) << _directory.read("trace.err");
    std::string lines = _directory.read("trace.out");
    for (const char* event : {
             "dravel -> PBX     setup frame",
             "PBX -> dravel     ACK0",
             "dravel -> PBX     data/1       whole              26 80 02 41 42",
             "PBX -> dravel     data/0       whole              26 80 02 01 02",
             "dravel -> client  message      whole              26 80 02 01 02",
             "PBX -> dravel     data         -                  -  FAULT: bad checksum",
             "FAULT: broken frame: 5 bytes dropped, a new frame starts inside it (DLE STX)",
             "whole              26 80 02 03 04",
             "fragment 1         26 01 f7 00 01 02",
             "fragment 0 (last)  26 00 35 f7 f8",
             "dravel -> client  message      whole              26 81 2c 00 01 02",
             "fragment 1         26 01 f7 40 41 42",
             "setup frame  -                  -  FAULT: dropped fragments: 247 bytes",
             "FAULT: wrong acknowledgement: ACK0 expected",
             "dravel -> PBX     data/0       raw                10 13  FAULT: repeated frame (after a wrong "
             "acknowledgement)",
             "PBX -> dravel     NAK          -                  -  FAULT: the PBX received a damaged frame",
             "whole              26 80 01 07  FAULT: repeated frame (after NAK)",
         }) {
        EXPECT_NE(lines.find(event), std::string::npos) << event << "\n" << lines;
    }
}

// The sequence picture opens in Chromium; the screenshot is kept for a person to look at.
TEST_F(TraceOfDravelTest, ItsPictureOpensInAHeadlessBrowser) {
    if (access(kChromium.c_str(), X_OK) != 0) {
        GTEST_SKIP() << kChromium << " is not installed (scripts/bootstrap installs it)";
    }
    ASSERT_NO_FATAL_FAILURE(runFaultyLink());
    std::filesystem::create_directories(kOutputFolder);
    const std::string html = kOutputFolder + "/trace.html";
    const std::string png = kOutputFolder + "/trace.png";
    std::filesystem::remove(png);
    ASSERT_EQ(trace("--html " + html + " " + _directory.file("SerialTokenizer.log")), 0)
        << _directory.read("trace.err");
    std::filesystem::copy_file(_directory.file("SerialTokenizer.log"), kOutputFolder + "/SerialTokenizer.log",
                               std::filesystem::copy_options::overwrite_existing);

    std::string page = fileContent(html);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<svg"), std::string::npos);
    // Self-contained: nothing is fetched from elsewhere.
    for (const char* outside : {"<script", "<link", "src=", "@import"}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
    // One red fault text in the picture for every line with faults.
    std::string lines = _directory.read("trace.out");
    EXPECT_EQ(occurrences(page, "class=\"fault\""), occurrences(lines, "FAULT: "));
    EXPECT_GT(occurrences(lines, "FAULT: "), 5u);

    // The page as the browser read it: the index, the legend and the date are there, and every
    // link of the index leads to an element of the page.
    std::string sandbox = geteuid() == 0 ? " --no-sandbox" : "";
    std::string chromium = kChromium + " --headless" + sandbox + " --disable-gpu --hide-scrollbars ";
    ASSERT_EQ(run(chromium + "--dump-dom file://" + html + " >" + _directory.file("dom.html") + " 2>" +
                  _directory.file("chromium.out")),
              0)
        << _directory.read("chromium.out");
    std::string dom = _directory.read("dom.html");
    for (const char* part :
         {"<h2 id=\"legend\">Legend</h2>", "<h2 id=\"faults\">Faults</h2>",
          "<td class=\"fault-text\">bad checksum</td>", "<h2 id=\"part1\">Part 1: events 1 to "}) {
        EXPECT_NE(dom.find(part), std::string::npos) << part;
    }
    std::size_t links = 0;
    for (std::size_t at = dom.find("href=\"#"); at != std::string::npos; at = dom.find("href=\"#", at + 1)) {
        ++links;
        std::string target = dom.substr(at + 7, dom.find('"', at + 7) - at - 7);
        EXPECT_NE(dom.find("id=\"" + target + "\""), std::string::npos) << target;
    }
    EXPECT_GT(links, occurrences(lines, "FAULT: "));

    int status = run(chromium + "--window-size=1160,1700 --screenshot=" + png + " file://" + html + " >" +
                     _directory.file("chromium.out") + " 2>&1");
    ASSERT_EQ(status, 0) << _directory.read("chromium.out");
    std::string picture = fileContent(png);
    ASSERT_GT(picture.size(), 10000u) << "screenshot " << png;
    EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// --follow tells the events while dravel writes them, and ends once dravel has rotated the log:
// it has then told exactly what the whole rotated file tells.
TEST_F(TraceOfDravelTest, FollowsTheSerialLogUntilDravelRotatesIt) {
    startPbx();
    startServer({{"logFileMaxSize", "100"}});
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    ChildProcess follow;
    collectErrors(follow, _directory);
    ASSERT_TRUE(follow.start(kTrace, {kTrace, "--follow", _directory.file("SerialTokenizer.log")}));

    std::size_t before = _pbx->payloads().size();
    ASSERT_TRUE(client.send(layer5(bytesOf({0x41, 0x42}))));
    ASSERT_TRUE(pbxReceives(before + 1));
    ASSERT_TRUE(follow.waitForOutput("dravel -> PBX     data/1       whole              26 80 02 41 42"))
        << follow.output();
    EXPECT_EQ(follow.output().find("26 80 01 00"), std::string::npos);

    // Appended while it follows, until the log reaches its size and becomes the backup.
    const std::string backup = _directory.file("SerialTokenizer-last1.log");
    for (int i = 0; i < 5000 && !std::filesystem::exists(backup); ++i) {
        before = _pbx->payloads().size();
        ASSERT_TRUE(client.send(layer5(bytesOf({i % 256}))));
        ASSERT_TRUE(pbxReceives(before + 1));
    }
    ASSERT_TRUE(std::filesystem::exists(backup));
    EXPECT_EQ(follow.wait(), 0) << collectedErrors(_directory);
    EXPECT_NE(collectedErrors(_directory)
                  .find("SerialTokenizer.log was rotated (another file took its name, or "
                        "it was cut short); following ends after its last line"),
              std::string::npos)
        << collectedErrors(_directory);
    EXPECT_EQ(stopServer(), 0);

    ASSERT_EQ(trace(backup), 0) << _directory.read("trace.err");
    std::string whole = _directory.read("trace.out");
    EXPECT_GT(occurrences(whole, "dravel -> PBX     data/"), 100u);
    EXPECT_NE(whole.find("26 80 01 00"), std::string::npos);
    EXPECT_EQ(follow.output(), whole);
}

// A line is told once its newline is there, and following ends when the log is removed or cut
// short, the way other tools rotate logs.
TEST_F(TraceOfDravelTest, FollowWaitsForWholeLinesAndEndsWhenTheLogGoes) {
    const std::string setup =
        "819263470.182000: RouterApplication::send_V24Message sending to V24:\n<10 02 10 03 13 >\n";
    const std::string ack = "819263470.198000: BSCTokenizer::appendData: R: <10 30 >\n";
    for (bool removed : {true, false}) {
        const std::string log = _directory.file(removed ? "removed.log" : "cut.log");
        _directory.write(removed ? "removed.log" : "cut.log", setup);
        ChildProcess follow;
        collectErrors(follow, _directory);
        ASSERT_TRUE(follow.start(kTrace, {kTrace, "--follow", log}));
        ASSERT_TRUE(follow.waitForOutput("dravel -> PBX     setup frame")) << follow.output();
        {
            std::ofstream file(log, std::ios::app | std::ios::binary);
            file << ack.substr(0, 30) << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            file << ack.substr(30) << std::flush;
        }
        ASSERT_TRUE(follow.waitForOutput("PBX -> dravel     ACK0")) << follow.output();
        if (removed) {
            std::filesystem::remove(log);
        } else {
            std::filesystem::resize_file(log, 10);
        }
        EXPECT_EQ(follow.wait(), 0) << collectedErrors(_directory);
        EXPECT_EQ(occurrences(follow.output(), "\n"), 2u) << follow.output();
        EXPECT_NE(collectedErrors(_directory).find(log + " was rotated"), std::string::npos)
            << collectedErrors(_directory);
    }
}

} // namespace
} // namespace e2e
