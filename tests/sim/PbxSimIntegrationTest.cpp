// pbxsim seen from the link's end of the line: the test opens the pseudo-terminal's device as a
// link would and writes frames byte for byte as the link protocol defines them.

#include "dravel/BSCTokenizer.h"
#include "foundation/FData.h"
#include "sim/pbxsim/PbxSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = PbxSim::Bytes;
using Token = PbxSim::Token;

// Guard against a hung peer; never a measure of speed.
constexpr int kHangGuardMillis = 10000;

const Bytes kAck0 = {0x10, 0x30};
const Bytes kAck1 = {0x10, 0x31};
const Bytes kEnq = {0x10, 0x05};
const Bytes kNak = {0x15};

struct Variant {
    const char* name;
    PbxSim::Variant variant;
    Bytes setupFrame;
    Bytes frame;   // a data frame as the link sends it
    Bytes payload; // its payload
};

const Variant kVariants[] = {
    {"Hicom150",
     PbxSim::Variant::Hicom150,
     {0x10, 0x02, 0x10, 0x03, 0x13},
     {0x10, 0x02, 0x01, 0x10, 0x10, 0x02, 0x10, 0x03, 0x36},
     {0x01, 0x10, 0x02}},
    {"A6",
     PbxSim::Variant::A6,
     {0x10, 0x02, 0x10, 0x03, 0x46, 0x00},
     {0x10, 0x02, 0x03, 0x01, 0x10, 0x41, 0x10, 0x43, 0x10, 0x03, 0xfe, 0x0c},
     {0x01, 0x11, 0x13}},
};

void PrintTo(const Variant& variant, std::ostream* out) {
    *out << variant.name;
}

// The link's end of the line.
class LinkEnd {
public:
    explicit LinkEnd(const std::string& path) {
        _fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios settings{};
        tcgetattr(_fd, &settings);
        cfmakeraw(&settings);
        tcsetattr(_fd, TCSANOW, &settings);
    }
    ~LinkEnd() { close(_fd); }
    LinkEnd(const LinkEnd&) = delete;
    LinkEnd& operator=(const LinkEnd&) = delete;

    bool isOpen() const { return _fd >= 0; }

    void write(const Bytes& bytes) {
        ASSERT_EQ(::write(_fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // Reads until at least count bytes arrived (or the guard gave up).
    Bytes read(std::size_t count) {
        Bytes bytes;
        pollfd watch{_fd, POLLIN, 0};
        while (bytes.size() < count && ::poll(&watch, 1, kHangGuardMillis) > 0) {
            std::uint8_t chunk[512];
            ssize_t got = ::read(_fd, chunk, sizeof chunk);
            if (got > 0) {
                bytes.insert(bytes.end(), chunk, chunk + got);
            }
        }
        return bytes;
    }

    // What one read takes once anything arrived.
    Bytes readOnce() {
        pollfd watch{_fd, POLLIN, 0};
        std::uint8_t chunk[512];
        ssize_t got = ::poll(&watch, 1, kHangGuardMillis) > 0 ? ::read(_fd, chunk, sizeof chunk) : 0;
        return Bytes(chunk, chunk + std::max<ssize_t>(got, 0));
    }

private:
    int _fd = -1;
};

// Lets the simulator handle tokens until it has received count of them in all.
void receive(PbxSim& sim, std::size_t count) {
    while (sim.received().size() < count && sim.poll(kHangGuardMillis) > 0) {
    }
    ASSERT_EQ(sim.received().size(), count);
}

class PbxSimTest : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override { ASSERT_TRUE(sim.isOpen()) << sim.error(); }

    // Sends ENQ and waits for the simulator's answer: whatever it sent before comes first, so the
    // bytes returned are everything it wrote since the last read.
    Bytes allUpToEnqAnswer() {
        std::size_t before = sim.received().size();
        link.write(kEnq);
        receive(sim, before + 1);
        return link.read(1);
    }

    PbxSim sim{GetParam().variant};
    LinkEnd link{sim.devicePath()};
};

TEST_P(PbxSimTest, AcknowledgesFramesAlternatelyAndRecordsPayloads) {
    for (int i = 0; i < 3; ++i) {
        link.write(GetParam().frame);
    }
    receive(sim, 3);
    EXPECT_EQ(link.read(6), (Bytes{0x10, 0x30, 0x10, 0x31, 0x10, 0x30}));
    EXPECT_EQ(sim.payloads(), (std::vector<Bytes>(3, GetParam().payload)));
}

TEST_P(PbxSimTest, AnswersEnqWithItsLastAcknowledgement) {
    link.write(kEnq);
    receive(sim, 1);
    EXPECT_EQ(link.read(2), kAck1) << "nothing acknowledged yet: the acknowledgement before ACK0";
    link.write(GetParam().frame);
    link.write(kEnq);
    receive(sim, 3);
    EXPECT_EQ(link.read(4), (Bytes{0x10, 0x30, 0x10, 0x30}));
}

TEST_P(PbxSimTest, SetupFrameStartsTheAcknowledgementsAtAck0Again) {
    link.write(GetParam().frame);
    link.write(GetParam().setupFrame);
    link.write(GetParam().frame);
    receive(sim, 3);
    EXPECT_EQ(link.read(6), (Bytes{0x10, 0x30, 0x10, 0x30, 0x10, 0x31}));
    EXPECT_EQ(sim.payloads()[1], Bytes{});
}

struct FaultCase {
    const char* name;
    PbxSim::Answer answer;
    Bytes firstAnswer;  // to the frame the fault applies to
    Bytes secondAnswer; // to the same frame sent again
};

TEST_P(PbxSimTest, InjectsAcknowledgementFaultsOnce) {
    const FaultCase cases[] = {
        {"wrong acknowledgement", PbxSim::Answer::Wrong, kAck1, kAck0},
        {"frame seen damaged", PbxSim::Answer::Nak, kNak, kAck0},
    };
    for (const FaultCase& fault : cases) {
        PbxSim fresh(GetParam().variant);
        LinkEnd end(fresh.devicePath());
        fresh.answerNext(fault.answer);
        end.write(GetParam().frame);
        receive(fresh, 1);
        EXPECT_EQ(end.read(fault.firstAnswer.size()), fault.firstAnswer) << fault.name;
        end.write(GetParam().frame);
        receive(fresh, 2);
        EXPECT_EQ(end.read(2), fault.secondAnswer) << fault.name;
    }
}

TEST_P(PbxSimTest, LostAcknowledgementIsGivenOnEnq) {
    sim.answerNext(PbxSim::Answer::Lose);
    link.write(GetParam().frame);
    receive(sim, 1);
    EXPECT_EQ(allUpToEnqAnswer(), kAck0) << "nothing before the answer to ENQ, which is the lost ACK0";
    link.write(GetParam().frame);
    receive(sim, 3);
    EXPECT_EQ(link.read(2), kAck1);
}

// An acknowledgement answered late goes out behind the PBX's next frame, its setup frame here.
TEST_P(PbxSimTest, LateAcknowledgementFollowsThePbxsNextFrame) {
    sim.answerNext(PbxSim::Answer::Late);
    link.write(GetParam().frame);
    receive(sim, 1);
    EXPECT_EQ(sim.payloads().size(), 1u) << "the frame is taken";
    sim.sendSetupFrame();
    Bytes expected = GetParam().setupFrame;
    expected.insert(expected.end(), kAck0.begin(), kAck0.end());
    EXPECT_EQ(link.read(expected.size()), expected);
    EXPECT_EQ(allUpToEnqAnswer(), kAck0) << "the late acknowledgement is the last one";
}

TEST_P(PbxSimTest, SilentSimulatorAnswersNothing) {
    sim.setSilent(true);
    link.write(GetParam().frame);
    link.write(kEnq);
    link.write(kNak);
    receive(sim, 3);
    sim.setSilent(false);
    EXPECT_EQ(allUpToEnqAnswer(), kAck1);
    EXPECT_EQ(sim.tokens(), (std::vector<Token>{Token::Frame, Token::Enq, Token::Nak, Token::Enq}));
}

TEST_P(PbxSimTest, FrameWithBadChecksumIsAnsweredWithNak) {
    Bytes damaged = GetParam().frame;
    damaged.back() ^= 0x01;
    link.write(damaged);
    receive(sim, 1);
    EXPECT_EQ(link.read(1), kNak);
    EXPECT_EQ(sim.tokens(), std::vector<Token>{Token::BadFrame});
    EXPECT_TRUE(sim.payloads().empty());
}

TEST_P(PbxSimTest, RecordsAcknowledgementsAndRepeatsItsLastFrameOnNak) {
    sim.sendSetupFrame();
    EXPECT_EQ(link.read(GetParam().setupFrame.size()), GetParam().setupFrame);
    link.write(kAck0);
    link.write(kNak);
    receive(sim, 2);
    EXPECT_EQ(link.read(GetParam().setupFrame.size()), GetParam().setupFrame);
    link.write(kAck1);
    receive(sim, 3);
    EXPECT_EQ(sim.tokens(), (std::vector<Token>{Token::Ack0, Token::Nak, Token::Ack1}));
}

TEST_P(PbxSimTest, ControlFramesAndRawBytesGoOutAsTheyAre) {
    sim.sendAck0();
    sim.sendAck1();
    sim.sendEnq();
    sim.sendNak();
    sim.sendRaw({0x41, 0x13, 0x11});
    EXPECT_EQ(link.read(10), (Bytes{0x10, 0x30, 0x10, 0x31, 0x10, 0x05, 0x15, 0x41, 0x13, 0x11}));
}

INSTANTIATE_TEST_SUITE_P(Variants, PbxSimTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

// Frames cut back into payloads by the link's own tokenizer.
std::vector<Bytes> payloadsOf(const Bytes& line) {
    FRef<BSCTokenizer> tokenizer(new BSCTokenizer());
    FRef<FData> bytes(new FData(line.data(), static_cast<std::uint32_t>(line.size())));
    tokenizer->appendData(bytes.get());
    std::vector<Bytes> payloads;
    for (int type = tokenizer->getNextToken(); type == BSCTokenizer::TT_MESSAGE;
         type = tokenizer->getNextToken()) {
        FData* payload = tokenizer->tokenMessage();
        payloads.emplace_back(payload->bytes(), payload->bytes() + payload->length());
    }
    return payloads;
}

// Stop-and-wait: one frame outstanding; the right acknowledgement (ACK0 first) lets the next one
// go, a wrong one or NAK repeats it, silence is chased with ENQ after the time-out.
TEST_P(PbxSimTest, StopAndWaitKeepsOneFrameOutstandingUntilItsRightAcknowledgement) {
    const Bytes& setup = GetParam().setupFrame;
    constexpr int kTimeOutMs = 300;
    sim.setStopAndWait(true, kTimeOutMs);
    sim.sendSetupFrame();
    sim.sendSetupFrame();
    EXPECT_EQ(link.read(setup.size()), setup);
    EXPECT_FALSE(sim.isIdle());
    link.write(kAck1); // wrong
    receive(sim, 1);
    EXPECT_EQ(link.read(setup.size()), setup) << "repeated";
    link.write(kNak);
    receive(sim, 2);
    EXPECT_EQ(link.read(setup.size()), setup) << "repeated";
    link.write(kAck0);
    receive(sim, 3);
    EXPECT_EQ(link.read(setup.size()), setup) << "the second frame";
    EXPECT_EQ(sim.poll(2 * kTimeOutMs), 0);
    EXPECT_EQ(link.read(2), kEnq) << "after the time-out";
    EXPECT_EQ(sim.timeoutCount(), 1u);
    link.write(kAck1);
    receive(sim, 4);
    EXPECT_TRUE(sim.isIdle());
    EXPECT_EQ(sim.acknowledgedCount(), 2u);
}

// A frame sent damaged is repeated right after NAK, in either mode.
TEST_P(PbxSimTest, NakRepeatsTheRefusedFrameSentRight) {
    const Bytes& payload = GetParam().payload;
    const Bytes frame = sim.frameOf(payload);
    sim.sendBadChecksum(payload);
    Bytes damaged = link.read(frame.size());
    EXPECT_NE(damaged, frame);
    link.write(kNak);
    receive(sim, 1);
    EXPECT_EQ(link.read(frame.size()), frame);

    sim.setStopAndWait(true, 10000);
    sim.damageNextFrame();
    sim.sendPayload(payload);
    EXPECT_EQ(link.read(frame.size()), damaged);
    link.write(kNak);
    receive(sim, 2);
    EXPECT_EQ(link.read(frame.size()), frame);
}

TEST(PbxSimMessages, Layer5MessagesAndFragmentsAsAHicomPbxSendsThem) {
    PbxSim sim(PbxSim::Variant::Hicom150);
    LinkEnd link(sim.devicePath());

    sim.sendLayer5({0x41, 0x42});
    EXPECT_EQ(link.read(10), (Bytes{0x10, 0x02, 0x26, 0x80, 0x02, 0x41, 0x42, 0x10, 0x03, 0x3e}));

    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    sim.sendFragments(data);
    // Two frames of 5 bytes around 3 header bytes each, the data, and the two 10s doubled.
    std::vector<Bytes> fragments = payloadsOf(link.read(2 * (5 + 3) + data.size() + 2));
    ASSERT_EQ(fragments.size(), 2u);
    EXPECT_EQ(Bytes(fragments[0].begin(), fragments[0].begin() + 3), (Bytes{0x26, 0x01, 0xf7}));
    EXPECT_EQ(Bytes(fragments[1].begin(), fragments[1].begin() + 3), (Bytes{0x26, 0x00, 300 - 247}));
    Bytes joined(fragments[0].begin() + 3, fragments[0].end());
    joined.insert(joined.end(), fragments[1].begin() + 3, fragments[1].end());
    EXPECT_EQ(joined, data);
}

// A cut-short or reordered fragment sequence, and line noise that opens a frame, as a test or an
// operator chooses them.
TEST(PbxSimMessages, ChosenFragmentsAndNoiseThatOpensAFrame) {
    PbxSim sim(PbxSim::Variant::Hicom150);
    LinkEnd link(sim.devicePath());
    Bytes data(600);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(0x20 + i % 7); // no DLE: the frame lengths are exact
    }
    EXPECT_FALSE(sim.sendFragmentSequence(data, {1, 3})) << "there is no fragment 3";
    ASSERT_TRUE(sim.sendFragmentSequence(data, {0, 2}));
    std::vector<Bytes> fragments = payloadsOf(link.read((106 + 8) + (247 + 8)));
    ASSERT_EQ(fragments.size(), 2u) << "fragment 3 refused, nothing of that call sent";
    EXPECT_EQ(fragments[0], PbxSim::fragmentsOf(data)[2]);
    EXPECT_EQ(Bytes(fragments[0].begin(), fragments[0].begin() + 3), (Bytes{0x26, 0x00, 106}));
    EXPECT_EQ(fragments[1], PbxSim::fragmentsOf(data)[0]);
    EXPECT_EQ(Bytes(fragments[1].begin(), fragments[1].begin() + 3), (Bytes{0x26, 0x02, 0xf7}));

    sim.sendNoise({0x41, 0x42, 0x43});
    EXPECT_EQ(link.read(5), (Bytes{0x10, 0x02, 0x41, 0x42, 0x43}));
}

TEST(PbxSimMessages, BadChecksumFrameIsRefusedByTheLinkTokenizer) {
    PbxSim sim(PbxSim::Variant::Hicom150);
    LinkEnd link(sim.devicePath());
    sim.sendBadChecksum({0x41, 0x42});
    Bytes line = link.read(7);
    FRef<BSCTokenizer> tokenizer(new BSCTokenizer());
    FRef<FData> bytes(new FData(line.data(), static_cast<std::uint32_t>(line.size())));
    tokenizer->appendData(bytes.get());
    EXPECT_EQ(tokenizer->getNextToken(), BSCTokenizer::TT_NAKMESSAGE);
}

TEST(PbxSimMessages, AnswererRepliesToEachMessageRightAfterAcknowledgingItInOneWrite) {
    PbxSim sim(PbxSim::Variant::Hicom150);
    LinkEnd link(sim.devicePath());
    sim.setAnswerer([](const Bytes& payload) { return Bytes(payload.rbegin(), payload.rend()); });
    link.write({0x10, 0x02, 0x41, 0x42, 0x10, 0x03, 0x96});
    receive(sim, 1);
    // Back to back as on a line: the link finds both in one read.
    EXPECT_EQ(link.readOnce(),
              (Bytes{0x10, 0x30, 0x10, 0x02, 0x26, 0x80, 0x02, 0x42, 0x41, 0x10, 0x03, 0x3e}));
}

TEST(PbxSimMessages, VariantFollowsLinkedPbxRespectingCase) {
    EXPECT_EQ(PbxSim::variantForLinkedPbx("hicom150"), PbxSim::Variant::Hicom150);
    EXPECT_EQ(PbxSim::variantForLinkedPbx("Hicom150"), PbxSim::Variant::A6);
    EXPECT_EQ(PbxSim::variantForLinkedPbx("a6"), PbxSim::Variant::A6);
}

// The pbxsim program with "--quiet" and the option given (none for null), its standard input
// written through input[1] and its output read from output[0]; -1 when it could not be started.
pid_t startProgram(const char* option, int input[2], int output[2]) {
    if (pipe(input) != 0 || pipe(output) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        close(input[1]);
        close(output[0]);
        execl(TELELINK_BINARY_DIR "/sim/pbxsim", "pbxsim", "--quiet", option, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    return child;
}

// The path of pbxsim's first line, "serialDevice <path>", read from its output; empty when that
// line does not come.
std::string devicePathFrom(int output) {
    std::string text;
    pollfd watch{output, POLLIN, 0};
    while (text.find('\n') == std::string::npos && ::poll(&watch, 1, kHangGuardMillis) > 0) {
        char chunk[256];
        ssize_t got = ::read(output, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string prefix = "serialDevice ";
    if (text.rfind(prefix, 0) != 0 || text.find('\n') == std::string::npos) {
        return "";
    }
    return text.substr(prefix.size(), text.find('\n') - prefix.size());
}

// The program, as a person or the demo runs it.
TEST(PbxSimProgram, PrintsTheDeviceAndAnswersInAnswerMode) {
    int input[2];
    int output[2];
    pid_t child = startProgram("--answer", input, output);
    ASSERT_GT(child, 0);

    std::string path = devicePathFrom(output[0]);
    ASSERT_FALSE(path.empty());

    {
        LinkEnd link(path);
        ASSERT_TRUE(link.isOpen()) << path;
        link.write({0x10, 0x02, 0x26, 0x80, 0x02, 0x41, 0x42, 0x10, 0x03, 0x3e});
        EXPECT_EQ(link.read(12),
                  (Bytes{0x10, 0x30, 0x10, 0x02, 0x26, 0x80, 0x02, 0x41, 0x42, 0x10, 0x03, 0x3e}));
        close(input[1]); // the end of its input does not end the simulator
        link.write(kEnq);
        EXPECT_EQ(link.read(2), kAck0);
    }

    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(output[0]);
}

// The commands that cut a fragment sequence short, send noise and start the link anew.
TEST(PbxSimProgram, SendsChosenFragmentsNoiseAndTheSetupFrameOnCommand) {
    int input[2];
    int output[2];
    pid_t child = startProgram(nullptr, input, output);
    ASSERT_GT(child, 0);
    std::string path = devicePathFrom(output[0]);
    ASSERT_FALSE(path.empty());
    {
        LinkEnd link(path);
        ASSERT_TRUE(link.isOpen());
        std::string commands = "frags 0 " + std::string(2 * 300, 'a') + "\nnoise\nnoise 4445\nsetup\n";
        ASSERT_EQ(::write(input[1], commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
        Bytes line = link.read((53 + 8) + 5 + 4 + 5);
        std::vector<Bytes> fragment = payloadsOf(Bytes(line.begin(), line.begin() + 61));
        ASSERT_EQ(fragment.size(), 1u);
        Bytes last = {0x26, 0x00, 53};
        last.resize(3 + 53, 0xaa);
        EXPECT_EQ(fragment[0], last) << "the last of two fragments alone";
        EXPECT_EQ(Bytes(line.begin() + 61, line.end()), (Bytes{0x10, 0x02, 0x41, 0x42, 0x43, 0x10, 0x02, 0x44,
                                                               0x45, 0x10, 0x02, 0x10, 0x03, 0x13}));
    }
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(input[1]);
    close(output[0]);
}

// A line nobody reads fills up; pbxsim then waits to write, and SIGTERM still ends it.
TEST(PbxSimProgram, EndsOnSigtermWhileAWriteWaitsForTheLine) {
    int input[2];
    int output[2];
    pid_t child = startProgram(nullptr, input, output);
    ASSERT_GT(child, 0);
    // Commands until the line is full and pbxsim takes no more of them.
    fcntl(input[1], F_SETFL, O_NONBLOCK);
    std::string command = "l5 " + std::string(2000, 'a') + "\n";
    std::size_t taken = 0;
    for (int quietRounds = 0; quietRounds < 20;) {
        ssize_t put = ::write(input[1], command.data(), command.size());
        quietRounds = put > 0 ? 0 : quietRounds + 1;
        taken += put > 0 ? std::size_t(put) : 0;
        usleep(put > 0 ? 0 : 10000);
    }
    ASSERT_GT(taken, 64u * 1024) << "more than the line holds";
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    close(input[1]);
    close(output[0]);
}

} // namespace
