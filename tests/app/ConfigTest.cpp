// The configuration file: line syntax, rejected lines with their warnings, lookups, run-time
// changes, missing files and the "Configuration" notification.

#include "app/ConfigurationProblems.h"
#include "app/FConfig.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "foundation/FArray.h"
#include "foundation/FLog.h"
#include "tests/app/LogTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each entry as "name=value" pairs in the entry's own key order, joined by "|".
std::vector<std::string> entriesOf(FConfig* config) {
    // Reads the entries by index, so the tests check their number and order as well as their
    // contents. An entry without keys would show up as an empty string.
    std::vector<std::string> result;
    for (std::uint32_t i = 0; i < config->entries()->count(); ++i) {
        auto* entry = static_cast<FDictionary*>(config->entries()->objectAtIndex(i));
        std::string rendered;
        FMutableArray* keys = entry->allKeys();
        for (std::uint32_t k = 0; k < keys->count(); ++k) {
            auto* key = static_cast<FString*>(keys->objectAtIndex(k));
            // description() gives text for values that are not strings too, such as quotesfound.
            // Building the string from bytes and length keeps the whole value, whatever characters
            // it holds.
            FString* value = entry->objectForKey(key)->description();
            rendered += std::string(k == 0 ? "" : "|") + key->cString() + "=" +
                        std::string(value->bytes(), value->length());
        }
        result.push_back(rendered);
    }
    return result;
}

// Builds the exact line the system log is expected to hold. It starts with kStamp because the
// fixture's FixedClock holds the time still, and the file name must be the full path that was
// given to loadFile.
std::string warning(int line, const std::string& file, const char* text) {
    return std::string(kStamp) + "(WRN0009)Error Processing line " + std::to_string(line) + " in file " +
           file + ": " + text + ".\n";
}

// These three texts belong to parseLine's codes 1, 2 and 3 in this order. The rejected-line test
// checks the pairing through lineResultText.
const char* const kNoValueAfterKey = "Found key followed by NEWLINE or COMMENT but no value available";
const char* const kNoValue = "Found key followed by spaces and NEWLINE or COMMENT but no value available";
const char* const kUnterminatedQuote = "value begins with \", but no terminating \" found";

// Records the "Configuration" notifications it receives.
class ConfigurationObserver : public FObject {
public:
    // Only the selector the tests register is recorded; another selector leaves both lists as they
    // are. The argument is cast unchecked, so this class must be registered for notifications
    // alone.
    void perform(FString* selector, FObject* argument) override {
        if (selector->isEqualToCString("configurationLoaded")) {
            auto* notification = static_cast<FNotification*>(argument);
            senders.push_back(notification->object());
            userInfos.push_back(notification->userInfo());
        }
    }
    // Both lists grow together, so index i in each belongs to the same notification. The pointers
    // are plain, fit for comparing with a known object but not for keeping one alive.
    std::vector<FObject*> senders;
    std::vector<FObject*> userInfos;

protected:
    // Being protected, the destructor rules out stack objects and a direct delete from a test. The
    // observers here are made with new and held in an FRef.
    ~ConfigurationObserver() override = default;
};

// The general log and the system log write to files in a scratch directory, where the
// configuration files are written as well.
class ConfigTest : public testing::Test {
protected:
    // Members are set up in the order of their declaration, not of this list. The directory must
    // exist before the settings that point into it, and the settings before the logs that read
    // them.
    ConfigTest()
        : settings(logSettingsIn(dir)),
          logs(new FLog(settings.get(), text("traceFile"), nullptr), new FSysLog(settings.get())),
          config(new FConfig()) {}

    // Writes the file and loads it; answers loadFile's result.
    int load(const std::string& content, const std::string& name = "test.conf") {
        // The file is written anew on each call, so a second load under the same name sees just
        // the new content. The result is 0 even when single lines were rejected; those show up in
        // Sys.log.
        dir.write(name, content);
        return config->loadFile(dir.file(name).c_str());
    }

    // The order of these members matters in both directions. On the way down the configuration
    // goes first, then the logs and their settings, and the directory they write to after them.
    FixedClock clock;
    TempDirectory dir;
    FRef<FMutableDictionary> settings;
    ScopedGlobalLogs logs;
    FRef<FConfig> config;
};

TEST_F(ConfigTest, LineSyntax) {
    const struct {
        const char* line;
        std::vector<std::string> entries;
    } cases[] = {
        {"debugLevel 5\n", {"key=debugLevel|value=5|quotesfound=0"}},
        {"debugLevel=5\n", {"key=debugLevel|value=5|quotesfound=0"}},
        {"  debugLevel = 5  # five\n", {"key=debugLevel|value=5|comment=# five\n|quotesfound=0"}},
        {"key == value\n", {"key=key|value=value|quotesfound=0"}},
        {"key\t=\tvalue\t\n", {"key=key|value=value|quotesfound=0"}},
        {"=key value\n", {"key=key|value=value|quotesfound=0"}},
        {"key value#tail\n", {"key=key|value=value|comment=#tail\n|quotesfound=0"}},
        {"name \"two words # no comment\"\n", {"key=name|value=two words # no comment|quotesfound=1"}},
        {"name \"\"\n", {"key=name|value=|quotesfound=1"}},
        {"name=\"a = b\"  # note\n", {"key=name|value=a = b|comment=# note\n|quotesfound=1"}},
        {"# note\n", {"comment=# note\n|quotesfound=0"}},
        {"#\n", {"comment=#\n|quotesfound=0"}},
        {"\n", {"quotesfound=0"}},
        {"   \n", {}},
        {"\t=\n", {}},
        {"   # note\n", {}},
        // A CR LF pair reads as LF.
        {"key value\r\n", {"key=key|value=value|quotesfound=0"}},
        {"\r\n", {"quotesfound=0"}},
        {"# note\r\n", {"comment=# note\n|quotesfound=0"}},
        {"key value # c\r\n", {"key=key|value=value|comment=# c\n|quotesfound=0"}},
        // A last line without its newline counts like any other.
        {"port 9", {"key=port|value=9|quotesfound=0"}},
        {"# last", {"comment=# last|quotesfound=0"}},
        {"name \"quoted\"", {"key=name|value=quoted|quotesfound=1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load(c.line), 0) << c.line;
        EXPECT_EQ(entriesOf(config.get()), c.entries) << c.line;
    }
    EXPECT_EQ(dir.read("Sys.log"), "");
}

// Code 1 means that "#" touches the key, as in "key#" or "ke#y value". Code 2 covers a key that
// ends at a newline, at the end of the text, or at separators with nothing but a comment behind
// them. Code 3 is an opening quote without a partner on the same line.
TEST_F(ConfigTest, RejectedLinesAddNothingAndWarnWithTheirCode) {
    const struct {
        const char* line;
        int code;
        const char* text;
    } cases[] = {
        {"name\n", 2, kNoValue},
        {"name   \n", 2, kNoValue},
        {"name = #x\n", 2, kNoValue},
        {"name #x\n", 2, kNoValue},
        {"name", 2, kNoValue},
        {"name#x 1\n", 1, kNoValueAfterKey},
        {"ke#y value\n", 1, kNoValueAfterKey},
        {"key#\n", 1, kNoValueAfterKey},
        {"name \"open\n", 3, kUnterminatedQuote},
        {"name \"open", 3, kUnterminatedQuote},
        {"name \"\n", 3, kUnterminatedQuote},
    };
    for (const auto& c : cases) {
        // The log appends, so without this the second case would find two warnings and the
        // comparison with a single line would fail.
        std::remove(dir.file("Sys.log").c_str());
        EXPECT_EQ(load(c.line), 0) << c.line;
        EXPECT_TRUE(entriesOf(config.get()).empty()) << c.line;
        EXPECT_EQ(dir.read("Sys.log"), warning(1, dir.file("test.conf"), c.text)) << c.line;

        // loadFile answers 0 for these lines, so the code itself can be seen only by calling
        // parseLine. A fresh object keeps this call apart from the loaded configuration.
        FRef<FConfig> direct(new FConfig());
        EXPECT_EQ(direct->parseLine(c.line, std::strlen(c.line)), c.code) << c.line;
        EXPECT_STREQ(FConfig::lineResultText(c.code), c.text);
    }
    // An accepted line has an empty text rather than a null pointer, so the result can be printed
    // without a check.
    EXPECT_STREQ(FConfig::lineResultText(FConfig::LINE_OK), "");
}

// Text after a value is never cut silently: the entry keeps the value as read, and the line is
// reported with its key, so that a key guarding access can refuse it.
TEST_F(ConfigTest, TextAfterTheValueKeepsTheEntryAndIsReported) {
    const struct {
        const char* line;
        const char* key;
        const char* entry;
    } cases[] = {
        {"name value extra\n", "name", "key=name|value=value|quotesfound=0"},
        {"url a=b\n", "url", "key=url|value=a|quotesfound=0"},
        {"allow 127.0.0.1 127.0.0.2 # two\n", "allow",
         "key=allow|value=127.0.0.1|comment=# two\n|quotesfound=0"},
        {"name=\"a = b\" ignored # note\n", "name", "key=name|value=a = b|comment=# note\n|quotesfound=1"},
        {"name \"a\"b", "name", "key=name|value=a|quotesfound=1"},
    };
    const char* const kTextAfterValue =
        "text after the value is not part of it (write a value that holds blanks in double quotes)";
    for (const auto& c : cases) {
        std::remove(dir.file("Sys.log").c_str());
        EXPECT_EQ(load(c.line), 0) << c.line;
        EXPECT_EQ(entriesOf(config.get()), std::vector<std::string>{c.entry}) << c.line;
        EXPECT_EQ(dir.read("Sys.log"), warning(1, dir.file("test.conf"), kTextAfterValue)) << c.line;
        ASSERT_EQ(config->lineProblems().size(), 1u) << c.line;
        EXPECT_EQ(config->lineProblems()[0].code, FConfig::LINE_TEXT_AFTER_VALUE) << c.line;
        EXPECT_EQ(config->lineProblems()[0].key, c.key) << c.line;
    }
}

TEST_F(ConfigTest, ProcessingGoesOnAfterRejectedLinesAndCountsLines) {
    EXPECT_EQ(load("first 1\n"
                   "broken\n"
                   "\n"
                   "second \"2\"\n"
                   "   # indented\n"
                   "ba#d\n"
                   "third 3"),
              0);
    EXPECT_EQ(entriesOf(config.get()), (std::vector<std::string>{
                                           "key=first|value=1|quotesfound=0",
                                           "quotesfound=0",
                                           "key=second|value=2|quotesfound=1",
                                           "key=third|value=3|quotesfound=0",
                                       }));
    std::string file = dir.file("test.conf");
    EXPECT_EQ(dir.read("Sys.log"), warning(2, file, kNoValue) + warning(6, file, kNoValueAfterKey));
}

// "key " and 1496 letters make 1500 characters. The first read takes 1023 of them, 4 for the key
// and blank and 1019 of the value. The other 477 letters and the newline then look like a key
// without a value.
TEST_F(ConfigTest, LongLinesAreReadIn1023CharacterPieces) {
    // 1500 characters: the first read ends inside the value, the second half is a line of its own.
    std::string longLine = "key " + std::string(1496, 'v');
    EXPECT_EQ(load("top 1\n" + longLine + "\nport 7\n"), 0);
    EXPECT_EQ(config->valueForKey("key")->length(), 1019u);
    EXPECT_STREQ(config->valueForKey("port")->cString(), "7");
    EXPECT_EQ(dir.read("Sys.log"), warning(3, dir.file("test.conf"), kNoValue));

    // Exactly 1023 characters leave the newline for a read of its own: an empty line.
    std::string fullRead = "key " + std::string(1019, 'w');
    // The 1023 characters fill one read completely, and the newline comes alone in the next one.
    // It parses like an empty line and so adds the second entry expected below.
    EXPECT_EQ(load(fullRead + "\n"), 0);
    EXPECT_EQ(entriesOf(config.get()),
              (std::vector<std::string>{"key=key|value=" + std::string(1019, 'w') + "|quotesfound=0",
                                        "quotesfound=0"}));
}

// "port" and "PORT" are both kept as entries, but a lookup stops at the first match, so the value
// is 1. Only the comparison ignores case; the entries keep the spelling of the file.
TEST_F(ConfigTest, LookupsIgnoreCaseAndTheFirstEntryCounts) {
    ASSERT_EQ(load("DebugLevel 7\n"
                   "port 1\n"
                   "PORT 2\n"
                   "# port 3\n"
                   "\n"
                   "count 12abc\n"
                   "word abc\n"
                   "signed \" -5\"\n"),
              0);
    for (const char* key : {"debugLevel", "DEBUGLEVEL", "debuglevel", "DebugLevel"}) {
        ASSERT_NE(config->valueForKey(key), nullptr) << key;
        EXPECT_STREQ(config->valueForKey(key)->cString(), "7") << key;
        EXPECT_EQ(config->intValueForKey(key), 7) << key;
    }
    EXPECT_STREQ(config->valueForKey(text("Port"))->cString(), "1");
    // The number is read from the start of the value: "12abc" gives 12, "abc" gives 0, and the
    // blank before -5, kept by the quotes, is skipped. A missing key also gives 0, so callers
    // cannot tell it from a stored 0. "debugLeve" shows that a prefix does not match.
    const struct {
        const char* key;
        int value;
    } numbers[] = {{"count", 12}, {"word", 0}, {"signed", -5}, {"missing", 0}, {"debugLeve", 0}};
    for (const auto& n : numbers) {
        EXPECT_EQ(config->intValueForKey(n.key), n.value) << n.key;
        EXPECT_EQ(config->intValueForKey(text(n.key)), n.value) << n.key;
    }
    // Entries without a key (comments, empty lines) never match.
    for (const char* key : {"", "#", "# port 3", "comment", "missing"}) {
        EXPECT_EQ(config->valueForKey(key), nullptr) << key;
    }
    // A bare nullptr would fit both overloads, so the casts pick one each. Either answers null
    // instead of searching.
    EXPECT_EQ(config->valueForKey(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(config->valueForKey(static_cast<FString*>(nullptr)), nullptr);
}

// A replaced entry keeps its place, its key as spelled in the file and its quotesfound. An
// appended entry has just the value and the key, in that order and without quotesfound, which the
// rendered text makes visible.
TEST_F(ConfigTest, SetValueForKeyReplacesTheFirstMatchOrAppends) {
    ASSERT_EQ(load("port 1\nport 2\n"), 0);
    config->setValueForKey(text("PORT"), text("5"));
    config->setValueForKey(text("newKey"), text("new value"));
    EXPECT_EQ(entriesOf(config.get()), (std::vector<std::string>{
                                           "key=port|value=5|quotesfound=0",
                                           "key=port|value=2|quotesfound=0",
                                           "value=new value|key=newKey",
                                       }));
    EXPECT_STREQ(config->valueForKey("newkey")->cString(), "new value");
    // Nothing goes back to the file.
    EXPECT_EQ(dir.read("test.conf"), "port 1\nport 2\n");
}

TEST_F(ConfigTest, AddKeyValuesAppliesPairsInOrderAndRefusesAnOddCount) {
    ASSERT_EQ(load("port 1\n"), 0);
    // The first two items would form a complete pair. That port stays 1 afterwards shows that the
    // count is checked before any pair is applied.
    FRef<FMutableArray> odd(new FMutableArray());
    for (const char* item : {"port", "9", "extra"}) {
        odd->addObject(text(item));
    }
    config->addKeyValues(odd.get());
    // The refusal is reported in the general log, with a time stamp and the number of items, and
    // not in Sys.log where rejected lines go.
    EXPECT_EQ(dir.read("Trace.log"),
              std::string(kStamp) + "(ASSERTION FAILED)FConfig::addKeyValues: given key/values odd (3)\n");
    EXPECT_STREQ(config->valueForKey("port")->cString(), "1");

    // Port replaces the value of the loaded entry. "name" is then appended with "first", and
    // "NAME" finds that new entry and changes it to "second", so two entries remain and the key
    // keeps its first spelling.
    FRef<FMutableArray> pairs(new FMutableArray());
    for (const char* item : {"Port", "2", "name", "first", "NAME", "second"}) {
        pairs->addObject(text(item));
    }
    config->addKeyValues(pairs.get());
    config->addKeyValues(nullptr);
    EXPECT_EQ(entriesOf(config.get()), (std::vector<std::string>{
                                           "key=port|value=2|quotesfound=0",
                                           "value=second|key=name",
                                       }));
}

TEST_F(ConfigTest, MissingFileLeavesAnEmptyConfigurationAndStillAnnouncesIt) {
    // Registered before the first load, so the successful one is counted too: one good load and
    // three failed ones make the four notifications expected at the end.
    FRef<ConfigurationObserver> observer(new ConfigurationObserver());
    FNotificationCenter::defaultCenter()->addObserver(observer.get(), text("configurationLoaded"),
                                                      text("Configuration"), nullptr);
    ASSERT_EQ(load("port 1\n"), 0);
    std::string missing = dir.file("missing.conf");
    EXPECT_EQ(config->loadFile(missing.c_str()), 1);
    // A null C string is treated as a file that cannot be opened, with result 1, a notification
    // and a cleared file name. A null FString is a different case, tested below.
    EXPECT_EQ(config->loadFile(static_cast<const char*>(nullptr)), 1);
    EXPECT_EQ(config->fileName(), nullptr);
    EXPECT_EQ(config->loadFile(text(missing.c_str())), 1);
    EXPECT_STREQ(config->fileName()->cString(), missing.c_str());
    // The center is shared beyond this test, so the observer is taken out as soon as the loads are
    // done.
    FNotificationCenter::defaultCenter()->removeObserver(observer.get());

    EXPECT_TRUE(entriesOf(config.get()).empty());
    // The port read by the first load is gone: a failed load clears the old entries instead of
    // keeping them.
    EXPECT_EQ(config->valueForKey("port"), nullptr);
    EXPECT_EQ(config->intValueForKey("port"), 0);
    // These messages carry no time stamp, unlike the refusal of addKeyValues, and a null path is
    // written as NULL. There is one message for each of the three failed loads.
    EXPECT_EQ(dir.read("Trace.log"), "(ASSERTION FAILED) FConfig: could not open file " + missing + "\n" +
                                         "(ASSERTION FAILED) FConfig: could not open file NULL\n" +
                                         "(ASSERTION FAILED) FConfig: could not open file " + missing + "\n");
    // The configuration itself is the sender each time, and no user info comes with it, so an
    // observer cannot tell from the notification whether the load succeeded.
    EXPECT_EQ(observer->senders, std::vector<FObject*>(4, config.get()));
    EXPECT_EQ(observer->userInfos, std::vector<FObject*>(4, nullptr));
}

TEST_F(ConfigTest, NullPathStringDoesNothing) {
    ASSERT_EQ(load("port 1\n"), 0);
    FRef<ConfigurationObserver> observer(new ConfigurationObserver());
    FNotificationCenter::defaultCenter()->addObserver(observer.get(), text("configurationLoaded"),
                                                      text("Configuration"), nullptr);
    // With -1 the call returns before it touches anything: no notification goes out, and the
    // entries and file name of the earlier load stay. The result 1 of a missing file, by contrast,
    // comes with an emptied configuration.
    EXPECT_EQ(config->loadFile(static_cast<FString*>(nullptr)), -1);
    FNotificationCenter::defaultCenter()->removeObserver(observer.get());
    EXPECT_TRUE(observer->senders.empty());
    EXPECT_STREQ(config->valueForKey("port")->cString(), "1");
    EXPECT_STREQ(config->fileName()->cString(), dir.file("test.conf").c_str());
}

// The second file has no name entry, so merging the files would leave two entries. The file name
// moves on together with the entries.
TEST_F(ConfigTest, ReloadReplacesTheEntries) {
    ASSERT_EQ(load("port 1\nname a\n"), 0);
    ASSERT_EQ(load("port 2\n", "other.conf"), 0);
    EXPECT_EQ(entriesOf(config.get()), std::vector<std::string>{"key=port|value=2|quotesfound=0"});
    EXPECT_STREQ(config->fileName()->cString(), dir.file("other.conf").c_str());
}

// The comment line and the empty line have entries but no key, so the listing leaves them out. An
// empty quoted value is listed with nothing after the colon, and an added entry appears like a
// loaded one.
TEST_F(ConfigTest, DescriptionListsEntriesWithKeyAndValue) {
    FRef<FConfig> empty(new FConfig());
    EXPECT_STREQ(empty->description()->cString(), "");
    EXPECT_EQ(empty->fileName(), nullptr);
    EXPECT_STREQ(empty->className()->cString(), "FConfig");

    ASSERT_EQ(load("# head\n"
                   "debugLevel 5 # five\n"
                   "\n"
                   "name \"\"\n"
                   "url a=b\n"),
              0);
    config->setValueForKey(text("added"), text("x y"));
    EXPECT_STREQ(config->description()->cString(), "debugLevel : 5\nname : \nurl : a\nadded : x y\n");
}

TEST_F(ConfigTest, WarningsWithoutSystemLogAreDropped) {
    FSysLog* saved = gSysLog;
    // The rejected line would be reported through this pointer. With it null, the load must carry
    // on to "port 1" and still answer 0.
    gSysLog = nullptr;
    EXPECT_EQ(load("broken\nport 1\n"), 0);
    // Put back right after the load, so that the fixture finds the global log as it left it.
    gSysLog = saved;
    EXPECT_STREQ(config->valueForKey("port")->cString(), "1");
}

} // namespace

// A mistyped key is answered with the known key it most likely meant, and only a near one.
TEST(NearestKey, NamesTheKnownKeyAFewLettersAway) {
    const char* const known[] = {"cstaClientAllow", "cstaLinkPort", "cstaLinkAddress", "debugLevel",
                                 "parity"};
    const struct {
        const char* typed;
        const char* nearest;
    } cases[] = {
        {"cstaClientAlow", "cstaClientAllow"},
        {"CSTALINKPRT", "cstaLinkPort"},
        {"debugLvl", "debugLevel"},
        {"parit", "parity"},
        {"party", "parity"},
        {"pty", ""},
        {"frobnicate", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nearestKey(c.typed, known), c.nearest) << c.typed;
    }
    EXPECT_EQ(nearestKey(std::string(100000, 'x').c_str(), known), "") << "a long text is no key";
}

// What a file holds reaches a log only as printable text: no escape sequence reaches a terminal.
TEST(ConfigurationProblemLines, ValuesFromTheFileAreEscapedAndTheLineBreakKept) {
    ConfigurationProblems problems;
    problems.warning("(WRN0090)Invalid value for key k: \"%s\"\n", "a\x1b[2J\x07\xff\n b");
    EXPECT_EQ(problems.lines(), std::vector<std::string>{"(WRN0090)Invalid value for key k: "
                                                         "\"a\\x1b[2J\\x07\\xff\\x0a b\"\n"});
    EXPECT_EQ(printableText("C:\\telelink\\dravel.conf"), "C:\\telelink\\dravel.conf");
    EXPECT_EQ(printableText("a : 1\nb : \x1b\n", true), "a : 1\nb : \\x1b\n")
        << "a list of lines keeps its breaks";
}
