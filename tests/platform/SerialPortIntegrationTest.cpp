/*
 * Runs the serial port functions against a real device: the test holds the master of a
 * pseudo-terminal and the port under test is opened on its slave by name. Settings go in through
 * the port and are read back from it and from the terminal itself; bytes are sent from one end and
 * compared at the other. Data bits and parity are checked on a termios structure alone, without a
 * device. Further cases cover refused settings, a purge, a hang-up, a missing device and error
 * texts. The expected error numbers and texts are chosen per platform.
 */
#include "platform/SerialPort.h"
#include "platform/SystemError.h"
#include "tests/platform/PseudoTerminal.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/posix/SerialTermios.h"
#include <termios.h>
#endif

using platform::SerialParity;
using platform::SerialSettings;

namespace {

#ifdef _WIN32
// The system's own numbers and texts, as Wine words them.
constexpr int kInvalidSettingsError = ERROR_INVALID_PARAMETER;
constexpr const char* kMissingDevice = "COM19";
constexpr int kMissingDeviceError = ERROR_FILE_NOT_FOUND;
constexpr const char* kMissingDeviceText = "File not found.";
constexpr int kFailureError = ERROR_ACCESS_DENIED;
constexpr const char* kFailureText = "Access denied.";
#else
constexpr int kInvalidSettingsError = EINVAL;
constexpr const char* kMissingDevice = "/dev/no-such-serial-device";
constexpr int kMissingDeviceError = ENOENT;
constexpr const char* kMissingDeviceText = "No such file or directory";
// Looked up by number for its text; no case here waits for the device to fail with it.
constexpr int kFailureError = EIO;
constexpr const char* kFailureText = "Input/output error";
#endif

// The rates the V.24 link offers, with and without a termios constant.
constexpr std::uint32_t kLinkBaudRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                            19200, 38400, 56000, 57600, 115200, 128000, 256000};

class SerialPortTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, so _port keeps its
    // no-handle value until the open has succeeded.
    void SetUp() override {
        ASSERT_TRUE(_line.isOpen());
        // Starts at -1 so that the later comparison with 0 shows that a successful open wrote the
        // value itself.
        int error = -1;
        _port = platform::openSerialPort(_line.slavePath().c_str(), &error);
        ASSERT_NE(_port, platform::kNoSerialHandle) << platform::systemErrorDescription(error);
        EXPECT_EQ(error, 0);
        // A new terminal usually starts in line mode with echo. Applying settings makes it raw;
        // without this, a byte such as 0x03 could act as a control character instead of arriving
        // as data.
        ASSERT_TRUE(platform::setSerialSettings(_port, SerialSettings{}));
    }
    void TearDown() override {
        if (_port != platform::kNoSerialHandle) {
            platform::closeSerialPort(_port);
        }
    }

    // Reads from the port until count bytes arrived or nothing more comes.
    std::vector<unsigned char> readPort(std::size_t count) {
        std::vector<unsigned char> got;
        unsigned char chunk[512];
        while (got.size() < count && waitReadable(_port)) {
            // Asks for no more than is still missing, so bytes beyond count stay queued: for a
            // count of 256 the first read asks for 256, not 512. If the wait times out or a read
            // gives nothing, the short result makes the caller's comparison fail.
            long n = platform::readSerialPort(_port, chunk, std::min(sizeof chunk, count - got.size()));
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    PseudoTerminal _line;
    platform::SerialHandle _port = platform::kNoSerialHandle;
};

// A line format without a rate, since the termios test uses 9600 for each of them.
struct LineFormat {
    int dataBits;
    SerialParity parity;
    int stopBits;
};

// Together these cover 5 to 8 data bits, no, even and odd parity, and one and two stop bits.
constexpr LineFormat kLineFormats[] = {{8, SerialParity::none, 1}, {7, SerialParity::even, 1},
                                       {7, SerialParity::odd, 2},  {6, SerialParity::odd, 1},
                                       {5, SerialParity::none, 2}, {8, SerialParity::even, 2}};

#ifndef _WIN32
// Every setting, read back from termios, leaves a raw line without flow control.
void expectRawLine(const termios& line) {
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // Both bits are compared at once, so a line with just one of them set fails. CLOCAL makes the
    // line ignore the modem control lines and CREAD enables the receiver.
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
}
#endif

TEST_F(SerialPortTest, EveryLinkRateAndStopBitsReadBackFromTheDevice) {
    for (std::uint32_t rate : kLinkBaudRates) {
#ifdef _WIN32
        // Wine sets a rate without a termios constant through the serial driver's divisor, which
        // a pseudo-terminal does not have (it falls back to 38400).
        if (rate == 14400 || rate == 56000 || rate == 128000 || rate == 256000) {
            continue;
        }
#endif
        for (int stopBits : {1, 2}) {
            SCOPED_TRACE(testing::Message() << rate << " baud, " << stopBits << " stop bits");
            ASSERT_TRUE(
                platform::setSerialSettings(_port, SerialSettings{rate, 8, SerialParity::none, stopBits}));
            SerialSettings got{};
            ASSERT_TRUE(platform::getSerialSettings(_port, &got));
            EXPECT_EQ(got.baudRate, rate);
            EXPECT_EQ(got.stopBits, stopBits);
#ifdef _WIN32
            // What Wine made of the settings, as the pseudo-terminal's termios holds them.
            PseudoTerminal::LineSettings line = _line.lineSettings();
            EXPECT_EQ(line.baudRate, rate);
            EXPECT_EQ(line.stopBits, stopBits);
            EXPECT_TRUE(line.raw);
#else
            // Asks the terminal directly, so an error that setSerialSettings and getSerialSettings
            // had in common would still show.
            termios line{};
            ASSERT_EQ(tcgetattr(static_cast<int>(_port), &line), 0);
            expectRawLine(line);
#endif
        }
    }
}

// A pseudo-terminal forces 8 data bits without parity, so the formats are checked on the termios
// settings that go to the device.
TEST(SerialTermiosTest, EveryLineFormatSurvivesTheWayThroughTermios) {
#ifdef _WIN32
    GTEST_SKIP() << "termios is the POSIX side's";
#else
    for (const auto& format : kLineFormats) {
        SCOPED_TRACE(testing::Message()
                     << format.dataBits << " data bits, parity " << static_cast<int>(format.parity) << ", "
                     << format.stopBits << " stop bits");
        termios line{};
        // Starts from the opposite of a raw line, so composeTermios has to clear bits as well as
        // set them; a zeroed structure would hide a forgotten clear. For 8 data bits, no parity
        // and one stop bit, for instance, PARENB, PARODD and CSTOPB must all go.
        line.c_iflag = IXON | IXOFF | ICRNL;
        line.c_oflag = OPOST | ONLCR;
        line.c_lflag = ICANON | ECHO | ISIG;
        line.c_cflag = CRTSCTS | CS8 | PARENB | PARODD | CSTOPB;
        ASSERT_TRUE(platform::posix::composeTermios(
            SerialSettings{9600, format.dataBits, format.parity, format.stopBits}, &line));
        expectRawLine(line);
        // Input parity checking has to be on exactly when the format has a parity bit.
        EXPECT_EQ((line.c_iflag & INPCK) != 0, format.parity != SerialParity::none);
        EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));
        SerialSettings got{};
        platform::posix::decomposeTermios(line, &got);
        EXPECT_EQ(got.dataBits, format.dataBits);
        EXPECT_EQ(got.parity, format.parity);
        EXPECT_EQ(got.stopBits, format.stopBits);
    }
#endif
}

TEST_F(SerialPortTest, RejectsImpossibleSettingsAndKeepsTheOldOnes) {
    // Differs from the refused settings in its rate and stop bits, so a setting applied halfway
    // would show up below, for example as 9600 baud.
    const SerialSettings kept{19200, 8, SerialParity::none, 2};
    ASSERT_TRUE(platform::setSerialSettings(_port, kept));
    // Each entry has a single impossible value: 9 data bits, 4 data bits, 3 stop bits, rate 0. In
    // termios a rate of 0 means hanging up the line, so it must not get through as a speed.
    const SerialSettings invalid[] = {{9600, 9, SerialParity::none, 1},
                                      {9600, 4, SerialParity::none, 1},
                                      {9600, 8, SerialParity::none, 3},
                                      {0, 8, SerialParity::none, 1}};
    for (const auto& settings : invalid) {
        // Cleared so that an errno left by the round before cannot pass for this round's error.
        errno = 0;
        EXPECT_FALSE(platform::setSerialSettings(_port, settings));
        EXPECT_EQ(platform::lastSystemError(), kInvalidSettingsError);
    }
    SerialSettings got{};
    ASSERT_TRUE(platform::getSerialSettings(_port, &got));
    EXPECT_EQ(got.baudRate, kept.baudRate);
    EXPECT_EQ(got.dataBits, kept.dataBits);
    EXPECT_EQ(got.parity, kept.parity);
    EXPECT_EQ(got.stopBits, kept.stopBits);
}

TEST_F(SerialPortTest, EveryByteValuePassesUntouchedBothWays) {
    // Many copies, so that the writer has to wait for the far end more than once.
    std::vector<unsigned char> sent;
    // 600 copies of 256 bytes make 153600 bytes.
    for (int copy = 0; copy < 600; ++copy) {
        auto bytes = everyByteValue();
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    std::vector<unsigned char> arrived;
    // The far end must already be reading while the port writes: with nobody emptying the
    // terminal's buffer, the write could not finish. The thread fills arrived, so it is read only
    // after the join.
    std::thread farEnd([&] { arrived = _line.readCount(sent.size()); });
    // EXPECT rather than ASSERT, because leaving the test before the join would destroy a running
    // thread object and end the program.
    EXPECT_TRUE(platform::writeSerialPort(_port, sent.data(), sent.size()));
    farEnd.join();
    EXPECT_EQ(arrived, sent);

    // The other way a single copy is enough, and it is written in full before the port starts to
    // read.
    const std::vector<unsigned char> incoming = everyByteValue();
    ASSERT_TRUE(_line.write(incoming));
    EXPECT_EQ(readPort(incoming.size()), incoming);
}

TEST_F(SerialPortTest, QueuedBytesAreCountedAndPurged) {
    EXPECT_EQ(platform::serialQueuedBytes(_port), 0);
    unsigned char nothing[8];
    // An empty queue reads as 0 bytes; the call neither waits for data nor reports an error.
    EXPECT_EQ(platform::readSerialPort(_port, nothing, sizeof nothing), 0);

    // Control values on purpose: in line mode 0x03 would normally be taken as the interrupt
    // character and the count would not reach 5.
    ASSERT_TRUE(_line.write({0x10, 0x02, 0x03, 0x10, 0x03}));
    ASSERT_TRUE(waitReadable(_port));
    EXPECT_EQ(platform::serialQueuedBytes(_port), 5);
    // A Windows port reports events only of a wait that was armed and has ended (the file handle
    // suite waits so); a descriptor can be asked at any time.
#ifndef _WIN32
    int error = -1;
    // Asking for events leaves the bytes queued, so the purge below still has something to remove.
    EXPECT_EQ(platform::serialWaitEvents(_port, &error), platform::kSerialCharactersReceived);
    EXPECT_EQ(error, 0);
#endif

    EXPECT_TRUE(platform::purgeSerialPort(_port));
    EXPECT_EQ(platform::serialQueuedBytes(_port), 0);
    EXPECT_EQ(platform::readSerialPort(_port, nothing, sizeof nothing), 0);
#ifndef _WIN32
    EXPECT_EQ(platform::serialWaitEvents(_port, &error), 0u);
    EXPECT_EQ(error, 0);
#endif
}

TEST_F(SerialPortTest, AHungUpLineIsReportedAsFailedAndNotAsData) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows port tells of a hang-up when armed or when its wait ends, not when asked "
                    "between (file handle suite)";
#endif
    // Arming succeeds while the master is open, which ties the failure below to the hang-up.
    EXPECT_EQ(platform::armSerialWait(_port), 0);
    // Closing the master is what hangs up the slave that _port refers to.
    _line.closeMaster();

    int armError = platform::armSerialWait(_port);
    EXPECT_NE(armError, 0);
    EXPECT_FALSE(platform::systemErrorDescription(armError).empty());
    int error = 0;
    // No events together with an error number means the line failed. A quiet line also gives no
    // events, but with error 0, as after the purge in the test above.
    EXPECT_EQ(platform::serialWaitEvents(_port, &error), 0u);
    EXPECT_NE(error, 0);
    const unsigned char frame[] = {0x10, 0x05};
    EXPECT_FALSE(platform::writeSerialPort(_port, frame, sizeof frame));
}

// Needs no fixture, since no port gets opened. The error starts at 0, so the number compared must
// come from the failed open.
TEST(SerialPortOpenTest, AMissingDeviceGivesTheErrorNumberAndItsText) {
    int error = 0;
    EXPECT_EQ(platform::openSerialPort(kMissingDevice, &error), platform::kNoSerialHandle);
    EXPECT_EQ(error, kMissingDeviceError);
    EXPECT_EQ(platform::systemErrorDescription(error), kMissingDeviceText);
}

TEST(SystemErrorTest, NumbersWithoutTextHaveAnEmptyDescription) {
    EXPECT_EQ(platform::systemErrorDescription(kFailureError), kFailureText);
    // The C library would typically answer an unknown number with a filler text; here the
    // description has to be empty, so a caller can tell that there is none.
    EXPECT_EQ(platform::systemErrorDescription(123456), "");
}

} // namespace
