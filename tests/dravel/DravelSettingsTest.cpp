// Dravel's configuration keys: defaults, what the configuration file may change, the checks and
// their warning lines.

#include "app/FApplication.h"
#include "app/FConfig.h"
#include "dravel/RouterApplication.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "tests/app/LogTestSupport.h"
#include "tests/foundation/PoolDrainingTest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Holds what the case under test wrote: first the lines that arrive through the log callback, then
// the problem lines the test body appends. It is a global because keepLine is a plain function
// with no object to write to, so SetUp has to empty it for each case.
std::vector<std::string> gLines;

// Stands in for gLogCallback and keeps the formatted text, ignoring the first two arguments. The
// buffer cuts a line at 1023 characters, so an expected line must be shorter than that to match.
int keepLine(int, const char*, const char* format, va_list arguments) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    gLines.emplace_back(line);
    return 0;
}

// A settings value as the text a log would print (numbers in decimal); "<none>" when absent.
std::string settingText(const char* key) {
    FObject* value = gSettings->objectForCStringKey(key);
    return value != nullptr ? textOf(value->description()) : "<none>";
}

// One run of the test. The name becomes part of the gtest name, so it has to be unique and made of
// letters, digits or underscores.
struct SettingsCase {
    const char* name;
    std::string configuration;
    std::vector<std::pair<const char*, std::string>> expected; // the other keys keep their defaults
    std::vector<std::string> lines;                            // every line written, in order
};

// The test walks this table in each case, so a change that spills over to another key is noticed.
// A key that appears only in a case's expected list is not compared; a new setting needs its entry
// here too.
const std::vector<std::pair<const char*, std::string>> kDefaults = {{"cstaLinkPort", "2555"},
                                                                    {"serialLogEnabled", "0"},
                                                                    {"tcpLogEnabled", "0"},
                                                                    {"baudRate", "9600"},
                                                                    {"dataBits", "8"},
                                                                    {"parity", "none"},
                                                                    {"stopBits", "1"},
                                                                    {"linkedPbx", "hicom150"},
                                                                    {"linkLogFile", "Link.log"},
                                                                    {"v24LogFile", "SerialTokenizer.log"},
                                                                    {"tcpLogFile", "TCPTokenizer.log"},
                                                                    {"moduleTestCfg", "<none>"},
                                                                    {"serialDevice", "<none>"}};

// Gives each case its own settings, configuration and log callback by swapping the globals, and
// puts the earlier ones back afterwards.
class DravelSettings : public PoolDrainingTest, public ::testing::WithParamInterface<SettingsCase> {
protected:
    void SetUp() override {
        gLines.clear();
        // The earlier pointers are kept rather than released, because TearDown reinstates them.
        _savedSettings = std::exchange(gSettings, new FMutableDictionary());
        _savedConfig = std::exchange(gConfig, new FConfig());
        _savedCallback = std::exchange(gLogCallback, keepLine);
    }

    void TearDown() override {
        // The callback goes back first, so that lines logged during the rest of the teardown no
        // longer reach gLines.
        gLogCallback = _savedCallback;
        // The two FRef objects hold the case's dictionary and configuration until this function
        // returns. They are destroyed after the base TearDown has run, so the objects are still
        // held while it does its work.
        FRef<FMutableDictionary> settings(std::exchange(gSettings, _savedSettings));
        FRef<FConfig> config(std::exchange(gConfig, _savedConfig));
        PoolDrainingTest::TearDown();
    }

    // Feeds the text to gConfig one line at a time, each with its line break. "dataBits 7\nparity
    // odd" becomes two calls with lengths 11 and 10; an empty text makes no call, which leaves the
    // configuration empty.
    void load(const std::string& text) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // The end is one past the line break, or the end of the text when the last line has
            // none. It is therefore always beyond start, and the loop ends.
            end = end == std::string::npos ? text.size() : end + 1;
            gConfig->parseLine(text.data() + start, end - start);
            start = end;
        }
    }

    // Being a member, this is built before SetUp and destroyed after TearDown, so the logs are in
    // place for the whole case.
    ScopedGlobalLogs _logs{new FLog(), new FSysLog()};

private:
    FMutableDictionary* _savedSettings = nullptr;
    FConfig* _savedConfig = nullptr;
    FLogCallback _savedCallback = nullptr;
};

TEST_P(DravelSettings, AreTakenCheckedAndReported) {
    const SettingsCase& c = GetParam();
    load(c.configuration);
    ConfigurationProblems problems;
    readDravelSettings(problems);
    // Every case but one leaves out the device, whose refusal is a case of its own.
    FString* device = gConfig->valueForKey("serialDevice");
    // A device given as "" is present but does not count: the program must not be startable with
    // it.
    bool withDevice = device != nullptr && device->length() > 0;
    // These lines are appended after readDravelSettings has returned, so the expected lists name
    // the "(ASSERTION FAILED)" lines written through the callback before the "(WRN...)" and
    // "(ERR...)" ones.
    for (const std::string& line : problems.lines()) {
        // Finding the text at position 0 is a prefix test. The refusal is left out only when the
        // key is absent altogether, so the case with an empty device name still sees it.
        if (device != nullptr || line.rfind("(ERR0026)", 0) != 0) {
            gLines.push_back(line);
        }
    }
    FString* port = gConfig->valueForKey("cstaLinkPort");
    // A port that was given counts as taken when the setting has the same text. "3000" matches,
    // while "abc" leaves the setting at 2555 and does not.
    bool portTaken = port == nullptr || std::string(settingText("cstaLinkPort")) == port->cString();
    EXPECT_EQ(problems.startable(), withDevice && portTaken);
    for (const auto& [key, defaultValue] : kDefaults) {
        std::string expected = defaultValue;
        for (const auto& [changedKey, value] : c.expected) {
            if (std::strcmp(changedKey, key) == 0) {
                expected = value;
            }
        }
        EXPECT_EQ(settingText(key), expected) << key;
    }
    // The whole list is compared, so an extra line, a missing one or a different order fails the
    // case.
    EXPECT_EQ(gLines, c.lines);
}

// The cases fix some details of the reports. A rejected parity is named in lower case ("Mark"
// gives "mark"), and the lines need not follow the file's order: cstaLinkPort comes first in the
// text, but the baudRate line is expected first. A bad port is an error that prevents the start,
// whereas a bad baudRate or dataBits is a warning that falls back to the default.
INSTANTIATE_TEST_SUITE_P(
    Dravel, DravelSettings,
    ::testing::Values(
        SettingsCase{"Defaults", "", {}, {}},
        SettingsCase{"EveryKeyTheFileMaySet",
                     "serialDevice /dev/ttyS1\nmoduleTestCfg record\nbaudRate 19200\nserialLogEnabled 1\n"
                     "tcpLogEnabled 1\ncstaLinkPort 3000\ndataBits 7\nparity odd\nstopBits 2\nlinkedPbx a6\n",
                     {{"serialDevice", "/dev/ttyS1"},
                      {"moduleTestCfg", "record"},
                      {"baudRate", "19200"},
                      {"serialLogEnabled", "1"},
                      {"tcpLogEnabled", "1"},
                      {"cstaLinkPort", "3000"},
                      {"dataBits", "7"},
                      {"parity", "odd"},
                      {"stopBits", "2"},
                      {"linkedPbx", "a6"}},
                     {}},
        SettingsCase{"KeysIgnoreCaseAndTheFirstCounts",
                     "DATABITS 7\ndataBits 8\nParity EVEN\n",
                     {{"dataBits", "7"}, {"parity", "even"}},
                     {}},
        SettingsCase{"FileNamesOfTheLogsAreNotTakenFromTheFile",
                     "linkLogFile other.log\nv24LogFile other.log\ntcpLogFile other.log\n",
                     {},
                     {}},
        SettingsCase{"RejectedValuesKeepTheDefaultsWithAWarning",
                     "dataBits 9\nparity Mark\nstopBits 3\n",
                     {},
                     {"(ASSERTION FAILED) Invalid value for key: dataBits = 9; using default\n",
                      "(ASSERTION FAILED) Invalid value for key: parity = mark; using default\n",
                      "(ASSERTION FAILED) Invalid value for key: stopBits = 3; using default\n",
                      "(WRN0014)Invalid value for key: dataBits = 9; using default\n",
                      "(WRN0014)Invalid value for key: parity = mark; using default\n",
                      "(WRN0014)Invalid value for key: stopBits = 3; using default\n"}},
        SettingsCase{
            "ValuesThatAreNoNumbersAreNamedAndNotTaken",
            "cstaLinkPort abc\nbaudRate 12345\ndataBits 8bits\n",
            {},
            {"(WRN0090)Invalid value for key baudRate: \"12345\" is out of range (the key takes 110, 300, "
             "600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000 or 256000); "
             "using 9600\n",
             "(ERR0090)Invalid value for key cstaLinkPort: \"abc\" is not a whole number (the key takes 1 to "
             "65535); the program cannot start without a valid one\n",
             "(WRN0090)Invalid value for key dataBits: \"8bits\" is not a whole number (the key takes 7 or "
             "8); using 8\n"}},
        SettingsCase{
            "ADeviceOfNoNameIsRefused",
            "serialDevice \"\"\n",
            {{"serialDevice", ""}},
            {"(ERR0026)Missing mandatory key \"serialDevice\" in Configuration File!Killing Process.\n"}}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

} // namespace
