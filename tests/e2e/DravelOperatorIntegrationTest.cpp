// What an operator sees of dravel on standard error (the terminal, or the journal under systemd):
// the reason of every fatal end and every coded line of Sys.log, once each; and what a service
// manager learns of its start and stop.

#include "tests/e2e/DravelTestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace e2e {
namespace {

class DravelOperatorTest : public DravelTest {
protected:
    // Starts dravel with its standard error collected apart from its output.
    void startWithErrors(const std::vector<std::string>& arguments) {
        _dravel.setErrorFile(_directory.file("stderr.txt"));
        startDravel(arguments);
    }

    std::string errors() const { return _directory.read("stderr.txt"); }

    static std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }
};

const std::string kMissingDevice = "(ERR0026)Missing mandatory key \"serialDevice\" in Configuration "
                                   "File!Killing Process.\n";

TEST_F(DravelOperatorTest, AMissingSerialDeviceIsExplainedOnStandardErrorOnce) {
    startWithErrors({"-s", "-c", writeConfiguration({}, false)});
    EXPECT_EQ(_dravel.wait(), 1);
    EXPECT_EQ(occurrences(errors(), kMissingDevice), 1u) << errors();
    EXPECT_NE(sysLog().find(kMissingDevice), std::string::npos) << sysLog();
}

TEST_F(DravelOperatorTest, AConfigurationFileThatCannotBeReadIsNamedWithTheReason) {
    const std::string missing = _directory.file("no-such.conf");
    startWithErrors({"-s", "-c", missing});
    EXPECT_EQ(_dravel.wait(), 1);
    EXPECT_NE(errors().find("(ERR0061)Could not read configuration file " + missing +
                            ": No such file or directory\n"),
              std::string::npos)
        << errors();
    EXPECT_NE(errors().find(kMissingDevice), std::string::npos) << errors();
}

// A log directory that is a file: every log line is lost or goes to the console, so the operator
// is told at once; dravel still serves.
TEST_F(DravelOperatorTest, ALogDirectoryThatCannotBeWrittenIsExplained) {
    startPbx();
    _directory.write("logs", "a file, not a directory\n");
    const std::string logs = _directory.file("logs");
    _directory.write("dravel.conf", "logDir " + logs + "\ncstaLinkPort " + std::to_string(_port) +
                                        "\nserialDevice " + _pbx->devicePath() + "\n");
    startWithErrors({"-s", "-c", _directory.file("dravel.conf")});
    ASSERT_TRUE(_dravel.waitForOutput("Tessel ready.\n")) << _dravel.output();
    EXPECT_EQ(stopServer(), 0);
    EXPECT_NE(errors().find("(ERR0063)Cannot write the log files in " + logs + ": Not a directory\n"),
              std::string::npos)
        << errors();
}

// A missing log directory: the logs go beside the program (argument 0 is placed in the scratch
// directory, so that nothing lands in the build tree).
TEST_F(DravelOperatorTest, AMissingLogDirectoryIsReplacedAndSaidSo) {
    startPbx();
    const std::string missing = _directory.file("gone");
    _directory.write("dravel.conf", "logDir " + missing + "\ncstaLinkPort " + std::to_string(_port) +
                                        "\nserialDevice " + _pbx->devicePath() + "\n");
    _dravel.setErrorFile(_directory.file("stderr.txt"));
    ASSERT_TRUE(_dravel.start(kDravel,
                              {_directory.file("dravel"), "-s", "-c", _directory.file("dravel.conf")}, {},
                              _directory.path()));
    ASSERT_TRUE(waitForLog("Sys.log", "Tessel ready.\n")) << _dravel.output();
    EXPECT_EQ(stopServer(), 0);
    EXPECT_NE(errors().find("(WRN0062)Invalid logDir " + missing + ", writing the log files to " +
                            _directory.path() + "/\n"),
              std::string::npos)
        << errors();
}

TEST_F(DravelOperatorTest, UnknownKeysAreReportedOnceEachWithTheFile) {
    startPbx();
    _dravel.setErrorFile(_directory.file("stderr.txt"));
    startServer({{"cstaLinkPrt", "2556"}, {"stopBitz", "2"}, {"BaudRate", "9600"}, {"DEBUGLEVEL", "0"}});
    EXPECT_EQ(stopServer(), 0);
    const std::string file = _directory.file("dravel.conf");
    for (const char* key : {"cstaLinkPrt", "stopBitz"}) {
        const std::string line = std::string("(WRN0060)Unknown key ") + key + " in configuration file " +
                                 file + "; ignored unless a loaded module reads it\n";
        EXPECT_EQ(occurrences(sysLog(), line), 1u) << sysLog();
        EXPECT_EQ(occurrences(errors(), line), 1u) << errors();
    }
    EXPECT_EQ(occurrences(sysLog(), "(WRN0060)"), 2u) << "keys known in another case are not reported";
}

// A service manager's socket for readiness messages, as systemd hands it over in NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : _fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        _bound = bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { close(_fd); }

    bool bound() const { return _bound; }

    // The next message; empty when none came within the guard.
    std::string next() const {
        pollfd entry{_fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) != 1) {
            return "";
        }
        char buffer[256];
        ssize_t length = recv(_fd, buffer, sizeof buffer, 0);
        return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : "";
    }

private:
    int _fd;
    bool _bound = false;
};

TEST_F(DravelOperatorTest, TheServiceManagerLearnsWhenDravelListensAndWhenItStops) {
    startPbx();
    NotifySocket manager(_directory.file("notify"));
    ASSERT_TRUE(manager.bound());
    ASSERT_TRUE(_dravel.start(kDravel, {kDravel, "-s", "-c", writeConfiguration()},
                              {"NOTIFY_SOCKET=" + _directory.file("notify")}, _directory.path()));
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_NE(sysLog().find("Tessel ready.\n"), std::string::npos) << "ready only once the port listens";
    CstaClient client;
    EXPECT_TRUE(client.connectTo(_port));
    EXPECT_EQ(stopServer(), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
}

} // namespace
} // namespace e2e
