// Who may connect to a CSTA port: the allow-list's syntax, which addresses it admits, and the
// refusal lines, summarised per address and reason once a minute on the timers' clock.

#include "app/FApplication.h"
#include "relay/FClientGate.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "tests/events/EventTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using eventtest::gLogLines;
using eventtest::setFrameworkTime;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ClientAllowList, ProblemsNameTheEntryThatDoesNotParse) {
    const struct {
        const char* list;
        const char* problem;
    } cases[] = {
        {"", "it names no address or prefix (leave the key out to admit every address)"},
        {" , \t,", "it names no address or prefix (leave the key out to admit every address)"},
        {"10.1.2.3", ""},
        {"10.1.0.0/16,127.0.0.2 192.168.1.7/32\t0.0.0.0/0", ""},
        {"255.255.255.255/0", ""},
        {"10.1.2.300", "\"10.1.2.300\" is not an IPv4 address or prefix (such as 10.1.2.3 or 10.1.0.0/16)"},
        {"10.1.2", "\"10.1.2\" is not an IPv4 address or prefix (such as 10.1.2.3 or 10.1.0.0/16)"},
        {"10.1.2.3.4", "\"10.1.2.3.4\" is not an IPv4 address or prefix (such as 10.1.2.3 or 10.1.0.0/16)"},
        {"10.1.2.3;10.1.2.4",
         "\"10.1.2.3;10.1.2.4\" is not an IPv4 address or prefix (such as 10.1.2.3 or 10.1.0.0/16)"},
        {"csta.example.org",
         "\"csta.example.org\" is not an IPv4 address or prefix (such as 10.1.2.3 or 10.1.0.0/16)"},
        {"10.1.2.3 -1.0.0.0",
         "\"-1.0.0.0\" is not an IPv4 address or prefix (such as 10.1.2.3 or 10.1.0.0/16)"},
        {"0010.1.2.3", "\"0010.1.2.3\" is not an IPv4 address or prefix (such as 10.1.2.3 or 10.1.0.0/16)"},
        {"10.1.0.0/33", "\"10.1.0.0/33\": the prefix length after \"/\" must be 0 to 32"},
        {"10.1.0.0/", "\"10.1.0.0/\": the prefix length after \"/\" must be 0 to 32"},
        {"10.1.0.0/1a", "\"10.1.0.0/1a\": the prefix length after \"/\" must be 0 to 32"},
        {"10.1.0.0/016", "\"10.1.0.0/016\": the prefix length after \"/\" must be 0 to 32"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientAllowListProblem(c.list), c.problem) << c.list;
    }
    // Null stands for a key that was left out and is accepted, unlike the empty string in the
    // first case, which is a key written down without an address.
    EXPECT_EQ(clientAllowListProblem(nullptr), "");
}

TEST(ClientAllowList, AdmitsTheAddressesAndPrefixesListedOnly) {
    const struct {
        const char* list;
        std::vector<std::pair<const char*, bool>> addresses;
    } cases[] = {
        {"", {{"127.0.0.1", true}, {"10.9.8.7", true}}},
        {"127.0.0.2", {{"127.0.0.2", true}, {"127.0.0.3", false}, {"127.0.0.20", false}}},
        {"10.1.0.0/16",
         {{"10.1.0.0", true}, {"10.1.255.255", true}, {"10.0.255.255", false}, {"10.2.0.0", false}}},
        // Host bits under the prefix are not looked at.
        {"10.1.2.3/24", {{"10.1.2.200", true}, {"10.1.3.3", false}}},
        {"127.0.0.2, 192.168.0.0/23", {{"127.0.0.2", true}, {"192.168.1.9", true}, {"192.168.2.9", false}}},
        {"0.0.0.0/0", {{"1.2.3.4", true}, {"255.255.255.255", true}}},
        {"127.0.0.2", {{"", false}, {"no address", false}}},
    };
    for (const auto& c : cases) {
        FRef<FClientGate> gate(new FClientGate("Dravel"));
        ASSERT_EQ(gate->setAllowList(c.list), "") << c.list;
        EXPECT_EQ(gate->admitsEveryAddress(), std::string(c.list).empty());
        for (const auto& [address, admitted] : c.addresses) {
            // With a list in force, a peer text that is not an address is refused as well, the
            // empty one included.
            EXPECT_EQ(gate->admits(address), admitted) << c.list << " / " << address;
        }
    }
}

TEST(ClientAllowList, AListThatDoesNotParseLeavesTheOldOne) {
    FRef<FClientGate> gate(new FClientGate("Dravel"));
    ASSERT_EQ(gate->setAllowList("127.0.0.2"), "");
    EXPECT_NE(gate->setAllowList("127.0.0.3 nonsense"), "");
    EXPECT_TRUE(gate->admits("127.0.0.2"));
    EXPECT_FALSE(gate->admits("127.0.0.3"));
}

// The gate on a manual clock with a scripted loop, whose runs move the clock to each timer; the
// system log's lines are captured.
class ClientGateTest : public eventtest::LoopFixture {
protected:
    // The globals are replaced before the gate is made, and TearDown takes things down in the
    // opposite order. A fatal failure of the last check makes GoogleTest skip the test body, but
    // TearDown still runs.
    void SetUp() override {
        LoopFixture::SetUp();
        _savedSysLog = std::exchange(gSysLog, new FSysLog());
        _savedSettings = std::exchange(gSettings, new FMutableDictionary());
        gate.reset(new FClientGate("Dravel"));
        ASSERT_EQ(gate->setAllowList("127.0.0.2"), "");
    }

    // The gate goes first, while the test's log and settings are still installed. The exchanges
    // then put the saved objects back, and the two FRef locals hold the test's own objects until
    // this function ends, after the base fixture has been torn down.
    void TearDown() override {
        gate.reset();
        FRef<FMutableDictionary> settings(std::exchange(gSettings, _savedSettings));
        FRef<FSysLog> sysLog(std::exchange(gSysLog, _savedSysLog));
        LoopFixture::TearDown();
    }

    // A refusal of an address off the list, or for another reason.
    void refuse(const char* address, const char* reason = FClientGate::kNotOnTheList, int port = 40000) {
        // An address off the list goes through admit(), which has to find the reason and record
        // the refusal itself; other reasons are handed straight to refuse(). Both ways end in the
        // same lines and counts.
        FString* peer = FString::stringWithCString(address);
        // This compares pointers, not text. Pass the constant itself, as the default argument
        // does; another string with the same words may take the other branch.
        if (reason == FClientGate::kNotOnTheList) {
            EXPECT_FALSE(gate->admit(peer, FNumber::numberWithInt(port)));
        } else {
            gate->refuse(peer, FNumber::numberWithInt(port), reason);
        }
    }

    // The lines written since the last call.
    std::vector<std::string> lines() { return std::exchange(gLogLines, {}); }

    static void setSetting(const char* key, const char* value) {
        // The value comes before the key in this call. It writes to whatever dictionary gSettings
        // points at now, so a test that swaps the dictionary must do so first.
        gSettings->setObjectForKey(FString::stringWithCString(value), FString::stringWithCString(key));
    }

    FRef<FClientGate> gate;

private:
    // What the globals pointed at before the test, kept here until TearDown puts it back.
    FSysLog* _savedSysLog = nullptr;
    FMutableDictionary* _savedSettings = nullptr;
};

TEST_F(ClientGateTest, TheFirstRefusalIsWrittenAndTheRestOfTheMinuteCounted) {
    refuse("127.0.0.3", FClientGate::kNotOnTheList, 40001);
    EXPECT_THAT(lines(), ElementsAre("(WRN0110)Dravel refused TCP-client 127.0.0.3:40001: its address is not "
                                     "in cstaClientAllow\n"));
    // The fixture's clock starts at 10, so these refusals at 20, 30, 40 and 50 all fall in the
    // minute the first one opened. They must stay silent until it ends.
    for (int i = 0; i < 4; ++i) {
        setFrameworkTime(20 + i * 10);
        refuse("127.0.0.3");
    }
    EXPECT_THAT(lines(), IsEmpty());
    // At 70 the minute ends: its count, then a quiet minute, after which the address is forgotten.
    loop->run();
    // The count is 4, not 5: the first refusal already had a line of its own. The summary names no
    // port, as it covers several refusals.
    EXPECT_THAT(lines(), ElementsAre("(WRN0111)Dravel refused TCP-client 127.0.0.3 4 more times in the last "
                                     "60 seconds: its address is not in cstaClientAllow\n"));
    // Were the address still tracked, this refusal would just be counted; its own line, with the
    // new port, shows that the entry is gone.
    refuse("127.0.0.3", FClientGate::kNotOnTheList, 40002);
    EXPECT_THAT(lines(), ElementsAre("(WRN0110)Dravel refused TCP-client 127.0.0.3:40002: its address is not "
                                     "in cstaClientAllow\n"));
}

TEST_F(ClientGateTest, EachAddressAndReasonIsCountedApart) {
    refuse("127.0.0.3");
    refuse("127.0.0.4");
    refuse("127.0.0.3", "another client is connected");
    EXPECT_EQ(lines().size(), 3u);
    // The clock has not moved, so these four join the three minutes already open, as 2, 1 and 1.
    // The same address with another reason has its own entry.
    refuse("127.0.0.3");
    refuse("127.0.0.3");
    refuse("127.0.0.4");
    refuse("127.0.0.3", "another client is connected");
    loop->run();
    // In the order their periods began.
    EXPECT_THAT(lines(),
                ElementsAre("(WRN0111)Dravel refused TCP-client 127.0.0.3 2 more times in the last 60 "
                            "seconds: its address is not in cstaClientAllow\n",
                            "(WRN0111)Dravel refused TCP-client 127.0.0.4 1 more time in the last 60 "
                            "seconds: its address is not in cstaClientAllow\n",
                            "(WRN0111)Dravel refused TCP-client 127.0.0.3 1 more time in the last 60 "
                            "seconds: another client is connected\n"));
}

// A loop that is late with the timer loses nothing: the next refusal ends the minute itself.
TEST_F(ClientGateTest, ARefusalAfterTheMinuteWritesItsCountFirst) {
    refuse("127.0.0.3");
    refuse("127.0.0.3");
    lines();
    // The loop is not run, so the timer due at 70 has not fired. The minute began at 10, which is
    // why the line reports 85 seconds and not 60.
    setFrameworkTime(95);
    // This refusal closes the old minute, whose count of 1 leaves it out, and becomes the first
    // one counted in a new minute that starts at 95. It gets no line of its own.
    refuse("127.0.0.3");
    EXPECT_THAT(lines(),
                ElementsAre("(WRN0111)Dravel refused TCP-client 127.0.0.3 1 more time in the last 85 "
                            "seconds: its address is not in cstaClientAllow\n"));
    // 154 is 59 seconds after 95, one short of the end, so the refusal is added to the open minute
    // and makes its count 2.
    setFrameworkTime(154);
    refuse("127.0.0.3");
    EXPECT_THAT(lines(), IsEmpty()) << "the new minute counts this one";
    // Passing true writes the counts of minutes that are still running, here after 59 seconds.
    gate->summarise(true);
    EXPECT_THAT(lines(),
                ElementsAre("(WRN0111)Dravel refused TCP-client 127.0.0.3 2 more times in the last 59 "
                            "seconds: its address is not in cstaClientAllow\n"));
    gate->summarise(true);
    EXPECT_THAT(lines(), IsEmpty()) << "nothing counted twice";
}

// A null entry means the key is not set. The warning needs both conditions, no allow-list and a
// port open on every interface: a loopback link address or a valid list silences it. A list that
// does not parse yields no gate, just the error line.
TEST_F(ClientGateTest, TheCstaPortGateComesFromTheSettings) {
    const struct {
        const char* allow;
        const char* linkAddress;
        bool made;
        const char* line;
    } cases[] = {
        {nullptr, nullptr, true,
         "(WRN0112)Kolmar: the CSTA port 2555 listens on every interface and cstaClientAllow is empty: any "
         "host "
         "that reaches it can take the CSTA link. Set cstaClientAllow to the CSTA server's address, or "
         "cstaLinkAddress to a trusted interface\n"},
        {nullptr, "0.0.0.0", true,
         "(WRN0112)Kolmar: the CSTA port 2555 listens on every interface and cstaClientAllow is empty: any "
         "host "
         "that reaches it can take the CSTA link. Set cstaClientAllow to the CSTA server's address, or "
         "cstaLinkAddress to a trusted interface\n"},
        {nullptr, "127.0.0.1", true, nullptr},
        // Written down but naming no one: refused, never read as "every address".
        {" , ", "127.0.0.1", false,
         "(ERR0110)Kolmar: invalid cstaClientAllow \" , \": it names no address or prefix (leave the key out "
         "to admit every address). Exiting.\n"},
        {"127.0.0.2,10.0.0.0/8", nullptr, true, nullptr},
        {"127.0.0.2,10.0.0.0/88", nullptr, false,
         "(ERR0110)Kolmar: invalid cstaClientAllow \"127.0.0.2,10.0.0.0/88\": \"10.0.0.0/88\": the prefix "
         "length after \"/\" must be 0 to 32. Exiting.\n"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty dictionary, so no key carries over from the one before.
        // The replaced dictionary is held by this local until the round ends; the last one is left
        // for TearDown.
        FRef<FMutableDictionary> previous(std::exchange(gSettings, new FMutableDictionary()));
        if (c.allow != nullptr) {
            setSetting("cstaClientAllow", c.allow);
        }
        if (c.linkAddress != nullptr) {
            setSetting("cstaLinkAddress", c.linkAddress);
        }
        FClientGate* made = FClientGate::cstaPortGate("Kolmar", 2555);
        EXPECT_EQ(made != nullptr, c.made) << (c.allow != nullptr ? c.allow : "(none)");
        std::vector<std::string> written = lines();
        if (c.line != nullptr) {
            EXPECT_THAT(written, ElementsAre(c.line));
        } else {
            EXPECT_THAT(written, IsEmpty());
        }
        if (made != nullptr) {
            // This holds for each gate made here: either there is no list, or the list names
            // 127.0.0.2.
            EXPECT_EQ(made->admits("127.0.0.2"), true);
        }
    }
}

} // namespace

namespace {

// The refusals a line stands for: one for a line of its own, the count for a summary.
std::uint64_t refusalsIn(const std::string& line) {
    // The summaries are tested for first because they also contain "refused TCP-client" and would
    // otherwise count as 1.
    if (line.find("(WRN0111)") != std::string::npos || line.find("(WRN0113)") != std::string::npos) {
        std::size_t more = line.find(" more time");
        std::size_t start = line.rfind(' ', more - 1) + 1;
        return std::stoull(line.substr(start, more - start));
    }
    return line.find("refused TCP-client") != std::string::npos ? 1 : 0;
}

std::string addressNumber(int n) {
    return "127.1." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

} // namespace

// Many addresses, each new: the table and the lines stay bounded, each refusal costs the same,
// and the refusals of the addresses not named one by one are one line a minute.
TEST_F(ClientGateTest, RefusalsFromManyAddressesAreBoundedInTableAndLines) {
    // The first 16 addresses fill the table and get a line each; the other 19984 share one count,
    // and together that is 20000. The 16 were refused once each, so they add no summaries of their
    // own.
    const int kAddresses = 20000;
    for (int i = 0; i < kAddresses; ++i) {
        refuse(addressNumber(i).c_str());
    }
    EXPECT_EQ(gate->trackedRefusals(), FClientGate::kTrackedRefusals);
    std::vector<std::string> written = lines();
    EXPECT_EQ(written.size(), FClientGate::kTrackedRefusals);
    loop->run();
    EXPECT_THAT(lines(), ElementsAre("(WRN0113)Dravel refused TCP-clients 19984 more times in the last 60 "
                                     "seconds from addresses not named one by one (more than 16 addresses "
                                     "were refused)\n"));
    EXPECT_EQ(gate->trackedRefusals(), 0u) << "addresses quiet for a minute are forgotten";
    refuse("127.0.0.9");
    EXPECT_EQ(lines().size(), 1u) << "a new address is named again";
}

// Every order of refusals (one address again and again, bursts of new ones, another reason) and
// of the clock's steps, up to a depth: no refusal is lost and none counted twice; every one is in
// exactly one line, its own or a count.
TEST_F(ClientGateTest, EveryRefusalIsInExactlyOneLineWhateverTheOrder) {
    // The last enumerator is not a step but the number of steps, 5, so it has to stay last.
    enum Step { again, burst, busy, halfMinute, minute, count };
    const int kDepth = 6;
    int sequences = 1;
    // Five steps at a depth of 6 make 5 to the power of 6, or 15625 sequences; one level deeper
    // would run five times as many.
    for (int i = 0; i < kDepth; ++i) {
        sequences *= count;
    }
    // The operator's copies of the coded lines on standard error would be most of the run.
    testing::internal::CaptureStderr();
    for (int sequence = 0; sequence < sequences; ++sequence) {
        gate.reset(new FClientGate("Dravel"));
        ASSERT_EQ(gate->setAllowList("127.0.0.2"), "");
        lines();
        // Each sequence starts over with a new gate, an emptied capture and the clock back at 10,
        // so a failure depends on its sequence number alone.
        double now = 10;
        eventtest::setFrameworkTime(now);
        std::uint64_t refused = 0;
        // Not reset between bursts, so each burst brings ten new addresses. One burst fits in the
        // table of 16 and a second overflows it, which brings in the shared count.
        int fresh = 0;
        std::uint64_t told = 0;
        // The sequence number is read as base-5 digits, lowest first: 7 is 2, then 1, then zeros,
        // that is busy, burst and four times again.
        for (int step = 0, code = sequence; step < kDepth; ++step, code /= count) {
            switch (static_cast<Step>(code % count)) {
            case again:
                refuse("127.0.0.3");
                ++refused;
                break;
            case burst:
                for (int i = 0; i < 10; ++i) {
                    refuse(addressNumber(fresh++).c_str());
                }
                refused += 10;
                break;
            case busy:
                refuse("127.0.0.3", "another client is connected");
                ++refused;
                break;
            case halfMinute:
            case minute:
                // A full step reaches the end of a minute opened at the current time, while a half
                // step needs a second one, so refusals can also fall in the middle of a minute.
                now += code % count == minute ? 60 : 30;
                eventtest::setFrameworkTime(now);
                // The loop fires what is due by then.
                gate->summarise(false);
                break;
            // A remainder of a division by count cannot equal count; the label is there so that
            // the switch covers the whole enumeration.
            case count:
                break;
            }
            for (const std::string& line : lines()) {
                told += refusalsIn(line);
            }
            EXPECT_LE(gate->trackedRefusals(), FClientGate::kTrackedRefusals);
        }
        // Minutes still open at the end hold counts that have not been written. Without this
        // forced summary those refusals would be missing from the total.
        gate->summarise(true);
        for (const std::string& line : lines()) {
            told += refusalsIn(line);
        }
        // Too few told means a refusal was lost, too many that one was counted twice.
        if (told != refused) {
            // FAIL returns from the test at once, so the capture has to be ended here; the call
            // after the loop would not be reached. The number in the message can be decoded into
            // its steps as above.
            testing::internal::GetCapturedStderr();
            FAIL() << "sequence " << sequence << ": " << told << " told of " << refused;
        }
    }
    testing::internal::GetCapturedStderr();
}
