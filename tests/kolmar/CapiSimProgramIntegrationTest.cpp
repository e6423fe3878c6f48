// The capisim program as a person runs it: commands on standard input, one line for every message on
// standard output, reached by the connection handling through capisim's libcapi20.so.3.

#include "kolmar/CapiApplication.h"
#include "kolmar/CapiBinding.h"
#include "kolmar/IsdnConnections.h"
#include "tests/kolmar/CapiPump.h"
#include "tests/kolmar/RecordingCallbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Guard against a hung peer; never a measure of speed.
constexpr int kHangGuardMillis = 10000;

// capisim with pipes on its standard input and output.
class CapiSimProgram {
public:
    // Ends a child that wait() has not reaped, so a failed assertion leaves no process or zombie
    // behind. The check on _pid matters: kill(-1, SIGKILL) would reach every process this user may
    // signal.
    ~CapiSimProgram() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        closeInput();
        if (_output >= 0) {
            close(_output);
        }
    }

    // Forks and runs args[0], which execv needs as a path because it does not search PATH. Both
    // pipes are close-on-exec, so the child keeps only the copies made by dup2. If it inherited
    // in[1] as well, closing the input here would never show it an end of file.
    bool start(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        _pid = fork();
        if (_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            // Errors share the output pipe, so waitFor also finds text that the program prints on
            // standard error.
            dup2(out[1], STDERR_FILENO);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit leaves out the exit handlers and stdio buffers
            // copied from the test process, which exit would run and flush a second time.
            _exit(127);
        }
        // The parent gives up the child's ends. With out[1] still open here, read would not report
        // the end of output after the child exits.
        close(in[0]);
        close(out[1]);
        _input = in[1];
        _output = out[0];
        return _pid > 0;
    }

    void command(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(_input, text.data(), text.size()));
    }

    void closeInput() {
        if (_input >= 0) {
            close(_input);
            _input = -1;
        }
    }

    // Reads until the text has appeared (at or after the position from in the output); false when
    // the output ended or stayed silent too long.
    bool waitFor(const std::string& text, std::size_t from = 0) {
        // The search covers everything read so far, so a text split over two reads is found and
        // one that was read earlier needs no new input.
        while (_text.find(text, from) == std::string::npos) {
            pollfd entry{_output, POLLIN, 0};
            char chunk[1024];
            ssize_t n = 0;
            // The guard starts again for each chunk: it limits silence, not the whole wait. At the
            // end of output poll reports the hang-up and read returns 0.
            if (poll(&entry, 1, kHangGuardMillis) <= 0 || (n = read(_output, chunk, sizeof chunk)) <= 0) {
                return false;
            }
            _text.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    void signal(int number) const { kill(_pid, number); }

    // Blocks without a time limit, so the program must already have been told to quit or be ending
    // by itself. A signal counts as in a shell: SIGKILL, 9, gives 137.
    int wait() {
        int status = 0;
        waitpid(_pid, &status, 0);
        // The reaped pid may be given to another process, so the destructor must not kill it.
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& output() const { return _text; }

private:
    pid_t _pid = -1;
    int _input = -1;
    int _output = -1;
    std::string _text;
};

class CapiSimProgramTest : public testing::Test {
protected:
    void SetUp() override {
        socket = "/tmp/capisim-program-test-" + std::to_string(getpid()) + ".sock";
        setenv("CAPISIM_SOCKET", socket.c_str(), 1);
    }

    bool pumpUntil(const std::string& event) { return ::pumpUntil(*connections, callbacks, event); }

    std::string socket;
    CapiSimProgram program;
    std::unique_ptr<CapiApplication> capi;
    RecordingCallbacks callbacks;
    std::unique_ptr<IsdnConnections> connections;
};

TEST_F(CapiSimProgramTest, CommandsDriveTheCallAndEveryMessageIsPrinted) {
    ASSERT_TRUE(program.start({CAPISIM_PROGRAM, "--socket", socket, "--channels", "1"}));
    // Waiting for this line keeps the registration below from running ahead of the program's
    // start.
    ASSERT_TRUE(program.waitFor("CAPISIM_SOCKET=" + socket + "\n"));
    capi = std::make_unique<CapiApplication>(BindCapi(CAPISIM_LIBRARY));
    ASSERT_EQ(1, capi->RegisterCAPI());
    connections = std::make_unique<IsdnConnections>(*capi, callbacks);
    ASSERT_TRUE(program.waitFor("registered application 1\n"));

    int id = -1;
    ASSERT_EQ(0u, connections->Connect(id, "891", nullptr, 4, 0, 0, 0, nullptr));
    ASSERT_TRUE(pumpUntil("state 0 4"));
    ASSERT_TRUE(program.waitFor("B3 connection up\n"));
    EXPECT_NE(
        std::string::npos,
        program.output().find("recv CONNECT_REQ adr 0x00000001 num 0 params 02 00 04 81 38 39 31 00 00 00 09 "
                              "00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 00\n"));
    EXPECT_NE(std::string::npos, program.output().find("send CONNECT_CONF adr 0x00000101 Info 0x0000\n"));

    program.command("data 00 02 41 42");
    // The length 4 is needed: the data starts with a zero byte, at which a plain C string would
    // end.
    ASSERT_TRUE(pumpUntil(std::string("data 0 ") + std::string("\0\2AB", 4) + " handle 0"));
    ASSERT_TRUE(program.waitFor("recv DATA_B3_RESP"));

    program.command("bogus");
    ASSERT_TRUE(program.waitFor("unknown or incomplete command: bogus (see --help)\n"));

    // The cause 3491 goes out low byte first, as 91 34.
    program.command("clear 3491");
    ASSERT_TRUE(pumpUntil("state 0 0"));
    ASSERT_TRUE(program.waitFor("send DISCONNECT_IND adr 0x00000101 params 91 34\n"));
    ASSERT_TRUE(program.waitFor("call cleared\n"));

    program.command("quit");
    EXPECT_EQ(0, program.wait());
}

// Started in the background or by a service manager, with nothing on standard input: it serves
// until a signal ends it, and a "quit" there is not read.
TEST_F(CapiSimProgramTest, WithoutCommandsItServesUntilASignal) {
    ASSERT_TRUE(program.start({CAPISIM_PROGRAM, "--socket", socket, "--no-stdin"}));
    ASSERT_TRUE(program.waitFor("CAPISIM_SOCKET=" + socket + "\n"));
    program.command("quit");
    program.closeInput();
    capi = std::make_unique<CapiApplication>(BindCapi(CAPISIM_LIBRARY));
    ASSERT_EQ(1, capi->RegisterCAPI());
    ASSERT_TRUE(program.waitFor("registered application 1\n"));
    program.signal(SIGTERM);
    EXPECT_EQ(0, program.wait());
}

TEST_F(CapiSimProgramTest, UnknownOptionPrintsTheUsage) {
    ASSERT_TRUE(program.start({CAPISIM_PROGRAM, "--bogus"}));
    EXPECT_TRUE(program.waitFor("Commands on standard input"));
    EXPECT_EQ(2, program.wait());
}

} // namespace

// The fault commands act on the call as the operator's network would: refused, held and delayed
// data confirmations, a block over the registered length, a B3 outage, a refused clearing.
TEST_F(CapiSimProgramTest, FaultCommandsActOnTheCall) {
    ASSERT_TRUE(program.start({CAPISIM_PROGRAM, "--socket", socket}));
    ASSERT_TRUE(program.waitFor("CAPISIM_SOCKET=" + socket + "\n"));
    capi = std::make_unique<CapiApplication>(BindCapi(CAPISIM_LIBRARY));
    ASSERT_EQ(1, capi->RegisterCAPI());
    connections = std::make_unique<IsdnConnections>(*capi, callbacks);
    int id = -1;
    ASSERT_EQ(0u, connections->Connect(id, "891", nullptr, 4, 0, 0, 0, nullptr));
    ASSERT_TRUE(pumpUntil("state 0 4"));

    // Refused twice, the first confirmation held until the release.
    const std::uint8_t block[3] = {1, 2, 3};
    // Handles 1 and 2 use up the two refusals, so handle 3 is confirmed with 0.
    program.command("datafail 1008 2");
    program.command("hold");
    // Commands come by the pipe and messages through the library, so the hold must be reported
    // before data is sent.
    ASSERT_TRUE(program.waitFor("confirmations held\n"));
    ASSERT_EQ(0u, connections->SendData(id, block, 3, 1));
    ASSERT_TRUE(program.waitFor("recv DATA_B3_REQ"));
    program.command("release");
    ASSERT_TRUE(pumpUntil("dataconf 0 handle 1 info 0x1008"));
    ASSERT_EQ(0u, connections->SendData(id, block, 3, 2));
    ASSERT_TRUE(pumpUntil("dataconf 0 handle 2 info 0x1008"));
    program.command("delay 20");
    ASSERT_EQ(0u, connections->SendData(id, block, 3, 3));
    ASSERT_TRUE(pumpUntil("dataconf 0 handle 3 info 0x0000"));
    std::vector<std::uint8_t> tooLong(2049, 0x55);
    // SendData itself returns 0; the excess length shows only in the confirmation.
    ASSERT_EQ(0u, connections->SendData(id, tooLong.data(), 2049, 4));
    ASSERT_TRUE(pumpUntil("dataconf 0 handle 4 info 0x300C"));

    // The B3 connection goes and comes back with a new NCCI.
    callbacks.events.clear();
    // With the events cleared, the state 4 awaited below cannot be the one from the call's set-up.
    program.command("blink 20");
    ASSERT_TRUE(pumpUntil("state 0 2"));
    ASSERT_TRUE(pumpUntil("state 0 4"));
    // The upper half is the new NCCI 2, the lower half still PLCI 0x0101.
    EXPECT_EQ(0x00020101, connections->table().getNCCI(id));

    std::size_t mark = program.output().size(); // the first hold said the same
    program.command("discfail 2001");
    program.command("hold");
    ASSERT_TRUE(program.waitFor("confirmations held\n", mark));
    // The B3 connection is up, so Disconnect takes that down first and it is DISCONNECT_B3 that
    // gets refused.
    ASSERT_EQ(0u, connections->Disconnect(id));
    program.command("release");
    ASSERT_TRUE(program.waitFor("send DISCONNECT_B3_CONF adr 0x00020101 Info 0x2001\n")) << program.output();

    program.command("quit");
    EXPECT_EQ(0, program.wait());
}
