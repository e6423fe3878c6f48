// Agentor.exe under Wine with tapisim in place of the telephony service: one prefix and one X server
// for the suite, one Agentor per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/wine/TapiSimPeer.h"
#include "tests/wine/WineSession.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* runKey = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Run)";
// The query result is compared with this whole string, so the quotes around the path and the blank
// before /hidden count too. The same string is expected after "/i" and after "/hidden,/i".
constexpr const char* expectedAutostart = R"("C:\windows\system32\Agentor.exe" /hidden)";
constexpr int windowClose = 16;    // WM_CLOSE
constexpr int windowCommand = 273; // WM_COMMAND
// Goes out as the wParam of WM_COMMAND. As 1023 fits in the low word, the high word is 0, which
// Windows reads as the click notification (BN_CLICKED) of the control with that ID.
constexpr int switchButton = 1023;
constexpr int iconMessage = 34234;
constexpr int leftButtonDown = 513;
constexpr const char* operationFailed = "0x80000048"; // LINEERR_OPERATIONFAILED
constexpr const char* reinit = "0x00040000";          // LINEDEVSTATE_REINIT
constexpr const char* outOfService = "0x80";          // LINEDEVSTATE_OUTOFSERVICE
constexpr const char* lineOpenErrorCaption = "ACD Initialization Error";
constexpr const char* serverDownCaption = "ACD Error";
constexpr const char* serverDownText =
    "One or more VERURazodu instances are Down. Trying to restart the system.";

// The values of HKLM\Software\Brevik\Ostra for one test.
struct Provider {
    // Entry n of the lines belongs to device baseDeviceID + n. With base 2 and five lines, the
    // devices are 2 to 6, and line3 is device 5.
    unsigned baseDeviceID = 2;
    unsigned numLines = 5;
    unsigned debugLevel = 8;
    // Each entry covers one case of the selection: "Agent" with a capital A and "trunk" are not
    // opened, index 2 has no entry at all, and a field after "agent" does no harm. "%20" stands
    // for a blank, so the names appear as "Agent 1" and "Agent 2". Many tests rely on exactly
    // devices 5 and 6 being opened, so a change here reaches nearly the whole suite.
    std::map<int, std::string> lines = {{0, "x:Other:Agent"},
                                        {1, "x:Plain:trunk"},
                                        {3, "x:Agent%201:agent"},
                                        {4, "x:Agent%202:agent:ignored"}};

    // Builds a .reg text that first deletes the key (the leading minus) and then writes it anew.
    // The prefix is shared by the suite, so without the deletion a lineN value of an earlier test
    // would survive where the current one has no entry. Entries are written as they are, so one
    // with a quote or a backslash would need escaping first.
    std::string registryText() const {
        std::ostringstream text;
        text << "REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\Software\\Brevik\\Ostra]\n\n"
             << "[HKEY_LOCAL_MACHINE\\Software\\Brevik\\Ostra]\n";
        char number[16];
        // The .reg format wants a dword as hexadecimal digits without a prefix: 8 becomes 00000008
        // and 10 becomes 0000000a. An unsigned of 32 bits needs eight digits and the terminator,
        // which fits the 16 characters of the buffer.
        auto dword = [&](const char* name, unsigned value) {
            snprintf(number, sizeof number, "%08x", value);
            text << '"' << name << "\"=dword:" << number << "\n";
        };
        dword("BaseDeviceID", baseDeviceID);
        dword("numLines", numLines);
        dword("DebugLevel", debugLevel);
        for (const auto& [index, entry] : lines)
            text << "\"line" << index << "\"=\"" << entry << "\"\n";
        return text.str();
    }
};

// Devices 0 to 7, every one an agent line.
Provider eightAgentLines() {
    // With base 0 the entry index and the device number are the same, so the burst can address its
    // devices as 0 to 7. Debug level 1 rather than 0 matters: at level 0 no trace file is written,
    // and the burst tests read the request list's length from it.
    Provider provider;
    provider.baseDeviceID = 0;
    provider.numLines = 8;
    provider.debugLevel = 1;
    provider.lines.clear();
    for (int i = 0; i < 8; ++i)
        provider.lines[i] = "x:Agent%20" + std::to_string(i) + ":agent";
    return provider;
}

// The test's side of a burst of proxy requests on devices 0 to 7, read from tapisim's reports: which
// requests TAPI issued, which Agentor forwarded and which it answered, how and how often. Forwarded
// requests are replied to in random order.
class Burst {
public:
    explicit Burst(TapiSimPeer& peer) : _peer(peer) {}

    // Sends count requests of random types 1 to 8 on random devices in one go.
    void send(int count) {
        std::string commands;
        for (int i = 0; i < count; ++i) {
            const unsigned device = _random() % 8, type = 1 + _random() % 8;
            commands +=
                (i ? "\n" : "") + ("proxyrequest " + std::to_string(device) + " " + std::to_string(type));
        }
        _peer.send(commands);
        _sent += count;
    }

    // Reads reports until every request sent is issued (or found no open line) and every issued one
    // is forwarded or answered, keeping at most `keep` forwarded ones without reply. afterForward runs
    // after each forwarded request with their number so far. False when the reports stop.
    bool settle(size_t keep, const std::function<void(int)>& afterForward = {}) {
        // The cheap comparison comes first, so the walk over all issued requests starts only when
        // tapisim has accounted for each one sent. Both parts are needed: a request can be issued
        // long before Agentor gets round to forwarding it.
        while (_accounted < _sent || !allForwardedOrAnswered()) {
            if (!readReport())
                return false;
            // _forwardedNow holds for the report just read. Without it the callback would run
            // again with an unchanged number on the next unrelated report, and a test that acts at
            // exactly 250 could act several times.
            if (_forwardedNow && afterForward)
                afterForward(static_cast<int>(_forwarded.size()));
            // With keep 64, the 65th forwarded request triggers one reply, chosen at random from
            // the 65. So a backlog stays in Agentor's list throughout, and replies arrive out of
            // order.
            while (_waiting.size() > keep)
                replyToOne();
        }
        return true;
    }

    // Replies to every forwarded request still waiting, in random order, and reads reports until
    // every issued request was answered.
    bool finish() {
        while (!_waiting.empty())
            replyToOne();
        // Compares distinct request numbers, because _answers has one entry per number however
        // often it was answered. Duplicates are left for check to find. Replies alone do not end
        // the wait: Agentor still has to turn each one into an answer.
        while (_answers.size() < _issued.size()) {
            if (!readReport())
                return false;
        }
        return true;
    }

    // Every issued request answered exactly once, on its line (tapisim refuses other answers), with
    // the provider's result, or with `alternative` when that is not empty. Returns what is wrong (the
    // first few findings and their number).
    std::string check(const std::string& alternative = "") const {
        std::ostringstream wrong;
        int findings = 0;
        // Counts each finding but passes only the first ten to the result, the rest going to a
        // stream that is thrown away. A broken burst of 1000 requests thus gives ten findings and
        // the total instead of a thousand lines.
        auto report = [&wrong, &findings]() -> std::ostream& {
            ++findings;
            return findings <= 10 ? wrong : discarded();
        };
        for (const std::string& number : _issued) {
            const auto answers = _answers.find(number);
            if (answers == _answers.end()) {
                report() << "request " << number << " not answered\n";
                continue;
            }
            if (answers->second.size() != 1)
                report() << "request " << number << " answered " << answers->second.size() << " times\n";
            const auto replied = _results.find(number);
            for (const std::string& answer : answers->second) {
                const std::string result = TapiSimPeer::field(answer, "result");
                // A request without a recorded reply can pass only through the alternative. After
                // a restart a request may have both: its line closed and Agentor answered it as
                // failed, while the test, still holding it in _waiting, sent a reply later. Either
                // result is then accepted, but still in one answer only.
                const bool expected = (replied != _results.end() && result == replied->second) ||
                                      (!alternative.empty() && result == alternative);
                if (!expected || TapiSimPeer::field(answer, "return") != "0x0")
                    report() << answer << "\n";
            }
        }
        for (const auto& [number, answers] : _answers) {
            if (!_issued.count(number))
                report() << "answer to request " << number << " that TAPI did not issue\n";
        }
        if (findings > 10)
            wrong << findings << " findings in all\n";
        return wrong.str();
    }

    // Reads reports until tapisim has opened count lines since the start.
    bool awaitLinesOpened(int count) {
        while (_linesOpened < count) {
            if (!readReport())
                return false;
        }
        return true;
    }

    size_t issued() const { return _issued.size(); }
    size_t forwarded() const { return _forwarded.size(); }

private:
    // The text is cleared on each call, so that dropped findings do not pile up in the static
    // stream.
    static std::ostream& discarded() {
        static std::ostringstream sink;
        sink.str("");
        return sink;
    }

    // The one place where reports change the state: it takes the next report, whatever it is, and
    // sorts it by its first word. Kinds it does not know are read and passed over, with true as
    // the result. False means that nothing came within the limit, and the callers' loops then give
    // up instead of hanging.
    bool readReport() {
        const std::string line = _peer.expect("", 60);
        if (line.empty())
            return false;
        _forwardedNow = false;
        if (line.rfind("proxyrequest ", 0) == 0) {
            // The request number starts after the 13 characters of "proxyrequest " and ends at the
            // next blank: "proxyrequest 17 5" gives "17". If no blank follows, the length becomes
            // huge and substr takes the rest of the line.
            _issued.insert(line.substr(13, line.find(' ', 13) - 13));
            ++_accounted;
        } else if (line.rfind("error device ", 0) == 0) {
            // The device had no open line, so no request came into being and no answer will
            // follow. It still counts as accounted for, or settle would wait for it in vain. This
            // is why issued() can be smaller than the number sent.
            ++_accounted;
        } else if (line.rfind("lineDevSpecificFeature ", 0) == 0) {
            const std::string number = TapiSimPeer::field(line, "request");
            const std::string id = TapiSimPeer::field(line, "result");
            _forwarded.insert(number);
            _forwardedNow = true;
            // lineDevSpecificFeature returns a negative error code when it fails at once and a
            // positive request ID when a reply is to follow. A refused request therefore counts as
            // forwarded but must not be put among those waiting for a reply.
            if (id.rfind('-', 0) != 0)
                _waiting.emplace_back(id, number);
        } else if (line.rfind("lineProxyResponse ", 0) == 0) {
            // Appends rather than overwrites, so that a second answer to the same request stays
            // visible to check.
            _answers[TapiSimPeer::field(line, "request")].push_back(line);
        } else if (line.rfind("lineOpenA ", 0) == 0 && TapiSimPeer::field(line, "result") == "0x0") {
            ++_linesOpened;
        }
        return true;
    }

    // An answer alone is enough, because Agentor may answer a request without having forwarded it,
    // for instance when its line is closed first.
    bool allForwardedOrAnswered() const {
        for (const std::string& number : _issued) {
            if (!_forwarded.count(number) && !_answers.count(number))
                return false;
        }
        return true;
    }

    // The list must not be empty, as the index is taken modulo its size. The chosen entry is
    // swapped to the end and removed there, which is cheap and harmless because the order carries
    // no meaning. The structured binding copies the pair; a reference would dangle after pop_back.
    void replyToOne() {
        const size_t index = _random() % _waiting.size();
        std::swap(_waiting[index], _waiting.back());
        const auto [id, number] = _waiting.back();
        _waiting.pop_back();
        static const char* const results[] = {"0x0", operationFailed, "0x8000004b"};
        const std::string result = results[_random() % 3];
        _results[number] = result;
        _peer.send("reply " + id + " " + result);
    }

    TapiSimPeer& _peer;
    // A fixed seed gives the same series of devices, types, picks and results from the generator
    // for the same series of calls. How the reports interleave still depends on timing, so two
    // runs need not be identical.
    std::mt19937 _random{26};
    int _sent = 0;
    int _accounted = 0;
    int _linesOpened = 0;
    bool _forwardedNow = false;
    std::set<std::string> _issued, _forwarded;
    // Request ID and request number of forwarded requests not replied to yet.
    std::vector<std::pair<std::string, std::string>> _waiting;
    // The provider's result for each request replied to, and tapisim's reports of the answers.
    std::map<std::string, std::string> _results;
    std::map<std::string, std::vector<std::string>> _answers;
};

// The Wine session is static and lasts for the suite, while googletest builds a new fixture, and
// with it a new peer, for each test. A test calls start, which links Agentor to the peer through
// TAPISIM_PORT, then drives it from two sides: tapisim through peer, the window through the
// session's tool. State in the prefix, such as the registry, outlives a test, so each one has to
// set what it depends on.
class AgentorUnderWine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A failed session is not reported here but by SetUp, so each test fails with the reason
        // instead of running against a broken Wine.
        session = new WineSession;
        // Wine draws the window frames itself, so the screenshot shows the caption without a window manager.
        if (session->failure().empty())
            session->importRegistry(
                "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\n\"Managed\"=\"N\"\n");
    }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }

    // A fatal failure in SetUp keeps the test body from running. The old trace is deleted because
    // the tests search the file for lines, and those of an earlier test would be found as well.
    void SetUp() override {
        ASSERT_EQ(session->failure(), "");
        fs::remove(session->workDir() + "/ACDLog.txt");
    }

    // Also runs after a failed assertion, so that no Agentor is left to receive the next test's
    // window messages. running is false when the test started none or has already ended it with
    // kill().
    void TearDown() override {
        if (!running)
            return;
        session->tool({"kill"});
        if (session->exitCode(agentor, 30) == "<did not end>")
            ADD_FAILURE() << "Agentor did not end on the kill message";
    }

    // Starts Agentor with the provider's values; true once it initialised TAPI.
    bool start(const Provider& provider, const std::string& commandLine = "", Environment extra = {}) {
        if (!session->importRegistry(provider.registryText()))
            return false;
        extra.emplace_back("TAPISIM_PORT", std::to_string(peer.port()));
        agentor = session->launch("Agentor.exe", commandLine, extra);
        running = true;
        return peer.accept() && !peer.expect("lineInitializeExA").empty();
    }

    // Ends Agentor with the kill message; its Windows exit code.
    std::string kill() {
        session->tool({"kill"});
        running = false;
        return session->exitCode(agentor);
    }

    // Turns the tool's "name=value" lines into a map. The log is cut off first, since it has many
    // lines of its own that may contain '='. Repeated names are joined with '|': "line=a" and
    // "line=b" give "a|b". A missing name reads as "" through operator[], so a test that must tell
    // missing from empty uses count.
    std::map<std::string, std::string> windowState() {
        std::map<std::string, std::string> state;
        std::string text = session->tool({"window"});
        const size_t log = text.find("log=");
        if (log != std::string::npos) {
            state["log"] = text.substr(log + 4);
            text.erase(log);
        }
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            std::string& value = state[line.substr(0, equals)];
            value += (value.empty() ? "" : "|") + line.substr(equals + 1);
        }
        return state;
    }

    void post(int message, int wParam, int lParam) {
        session->tool({"post", std::to_string(message), std::to_string(wParam), std::to_string(lParam)});
    }

    // The line handle tapisim gave the device, from its lineOpenA report.
    std::string openLine(unsigned device) {
        const std::string line = peer.expect("lineOpenA device=" + std::to_string(device) + " ");
        EXPECT_NE(line, "") << "device " << device << " was not opened";
        return TapiSimPeer::field(line, "line");
    }

    std::string traceFile() { return WineSession::readFile(session->workDir() + "/ACDLog.txt"); }

    // Agentor writes its trace after it has answered: what the test looks for there it waits for,
    // with a limit.
    template <class Done> bool traceWaitFor(Done done) {
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Reads the file anew at each try, as it is still growing. All lines must be present in the
    // same reading, but their order is not checked.
    bool traceShows(const std::vector<std::string>& lines) {
        return traceWaitFor([&] {
            const std::string trace = traceFile();
            return std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return trace.find(line) != std::string::npos;
            });
        });
    }

    // The last length of the request list that the trace names.
    std::string lastRequestListLength() {
        const std::string trace = traceFile();
        const std::string label = "Actual RequestListLength: ";
        const size_t found = trace.rfind(label);
        if (found == std::string::npos)
            return "<none>";
        const size_t start = found + label.size();
        return trace.substr(start, trace.find('\n', start) - start);
    }

    // How a box is brought up while Agentor runs: a line that cannot be opened at start, or the
    // provider's report that the server is down. The line of device 5 is open in both.
    struct BoxCase {
        const char* name;
        Environment environment;
        const char* caption;
        // Besides being the number of lines open while the box shows, this selects the way in: 2
        // means that both lines opened and the box has to be provoked by an out-of-service report,
        // 1 that the failed opening of device 6 brings it up by itself.
        int openLines;
    };
    static std::vector<BoxCase> boxCases() {
        return {{"line-open error box at start", {{"TAPISIM_OPEN_FAILS", "6"}}, lineOpenErrorCaption, 1},
                {"server-down box", {}, serverDownCaption, 2}};
    }

    // Starts Agentor and brings up the case's box, leaving it open.
    void startWithBoxOpen(const BoxCase& box) {
        ASSERT_TRUE(start(Provider{}, "", box.environment));
        openLine(5);
        if (box.openLines == 2) {
            openLine(6);
            peer.send("devstate 6 " + std::string(outOfService));
        }
        const std::string text = session->tool({"showing", box.caption});
        ASSERT_NE(text, "<no box>");
        if (box.openLines == 2) {
            EXPECT_EQ(text, serverDownText);
        }
    }

    static WineSession* session;
    TapiSimPeer peer;
    WineSession::Launched agentor{};
    bool running = false;
};

WineSession* AgentorUnderWine::session = nullptr;

TEST_F(AgentorUnderWine, OpensOnlyAgentLinesAsProxyAndShowsThemInTheTraceWindow) {
    ASSERT_TRUE(start(Provider{}));
    // line3 of base 2 is device 5, line4 device 6; 'Agent' (capital A) and 'trunk' stay closed.
    for (unsigned device : {5u, 6u}) {
        const std::string line = peer.expect("lineOpenA device=" + std::to_string(device) + " ");
        ASSERT_NE(line, "");
        EXPECT_EQ(TapiSimPeer::field(line, "privileges"), "0x40000001");
        EXPECT_EQ(TapiSimPeer::field(line, "media"), "0x4");
        EXPECT_EQ(TapiSimPeer::field(line, "version"), "0x20000");
        EXPECT_EQ(TapiSimPeer::field(line, "params"), "208");
        // Size and offset of the device-specific part: eight request types of 4 bytes make 32, and
        // 176 + 32 = 208 is the whole size of the parameters expected above.
        EXPECT_EQ(TapiSimPeer::field(line, "devspecific"), "32@176");
        EXPECT_EQ(TapiSimPeer::field(line, "types"), "1,2,3,5,4,7,6,8");
        const std::string status = peer.expect("lineSetStatusMessages");
        // The two states that Agentor has to hear of, combined: 0x40000 (REINIT) + 0x80
        // (OUTOFSERVICE) = 0x40080.
        EXPECT_EQ(TapiSimPeer::field(status, "states"), "0x40080");
        EXPECT_EQ(TapiSimPeer::field(status, "addressstates"), "0x2");
    }
    // A round trip to tapisim before counting, so that a late third lineOpenA would be seen.
    peer.sync();
    EXPECT_EQ(peer.countSinceMark("lineOpenA"), 2);

    auto state = windowState();
    EXPECT_EQ(state["caption"], "NorvaneOstra ACD Proxy");
    EXPECT_EQ(state["visible"], "1");
    EXPECT_EQ(state["status"], "ACD Enabled");
    EXPECT_EQ(state["switch"], "Disable ACD");
    // The window lists the five configured devices, 2 to 6, whether opened or not. Device 4 is
    // blank because line2 has no entry, and device 6 shows "agent" without the ignored field.
    EXPECT_EQ(state["line"], "Ostra Line 2 : Agent|Ostra Line 3 : trunk|Ostra Line 4 : |Ostra Line 5 : "
                             "agent|Ostra Line 6 : agent");
    EXPECT_NE(state["log"].find("openLine:Line 101 for device Agent 1 is open\r\n"), std::string::npos);

    const std::string screenshot = TELELINK_OUTPUT_DIR "/agentor-dialog-101.png";
    EXPECT_TRUE(session->screenshot(screenshot));
    std::cout << "screenshot of dialog 101: " << screenshot << "\n";

    const std::string trace = traceFile();
    EXPECT_EQ(trace.rfind("Starting ACD Debug Session \n \n", 0), 0u);
    EXPECT_NE(trace.find(" openLine:Line 102 for device Agent 2 is open\n"), std::string::npos);
    EXPECT_NE(trace.find("WinMain: Starting Message Queue\n"), std::string::npos);
    // Level 9 lines stay out at trace level 8.
    EXPECT_EQ(trace.find("LineCallback: Entering"), std::string::npos);
    EXPECT_EQ(trace.find("openline: Trying"), std::string::npos);
}

// The line entries stay in the registry, agent lines included, so the result shows that numLines
// alone limits what is opened.
TEST_F(AgentorUnderWine, NumLinesZeroOpensNothing) {
    Provider provider;
    provider.numLines = 0;
    ASSERT_TRUE(start(provider));
    peer.sync();
    EXPECT_EQ(peer.countSinceMark("lineOpenA"), 0);
    auto state = windowState();
    EXPECT_EQ(state["status"], "ACD Enabled");
    EXPECT_EQ(state["line"], "");
}

// For each type, two requests are outstanding at once, one per line, and they are replied to in
// reverse order. Matching replies by order instead of by request ID would send each result to the
// wrong line, which the differing results and request numbers reveal.
TEST_F(AgentorUnderWine, ForwardsEveryRequestTypeAndAnswersEachOnItsOwnLine) {
    ASSERT_TRUE(start(Provider{}));
    const std::string first = openLine(5), second = openLine(6);
    for (int type = 1; type <= 8; ++type) {
        SCOPED_TRACE("request type " + std::to_string(type));
        std::string ids[2], requests[2];
        for (int i = 0; i < 2; ++i) {
            peer.send("proxyrequest " + std::string(i == 0 ? "5 " : "6 ") + std::to_string(type));
            const std::string request = peer.expect("proxyrequest ");
            requests[i] = request.substr(13, request.find(' ', 13) - 13);
            const std::string forwarded = peer.expect("lineDevSpecificFeature");
            EXPECT_EQ(TapiSimPeer::field(forwarded, "line"), i == 0 ? first : second);
            EXPECT_EQ(TapiSimPeer::field(forwarded, "feature"), std::to_string(type));
            EXPECT_EQ(TapiSimPeer::field(forwarded, "request"), requests[i]);
            EXPECT_EQ(TapiSimPeer::field(forwarded, "size"), TapiSimPeer::field(forwarded, "declared"));
            ids[i] = TapiSimPeer::field(forwarded, "result");
        }
        // The provider answers the second line first.
        peer.send("reply " + ids[1] + " 0x80000048");
        std::string response = peer.expect("lineProxyResponse");
        EXPECT_EQ(TapiSimPeer::field(response, "line"), second);
        EXPECT_EQ(TapiSimPeer::field(response, "request"), requests[1]);
        EXPECT_EQ(TapiSimPeer::field(response, "result"), "0x80000048");
        peer.send("reply " + ids[0] + " 0");
        response = peer.expect("lineProxyResponse");
        EXPECT_EQ(TapiSimPeer::field(response, "line"), first);
        EXPECT_EQ(TapiSimPeer::field(response, "request"), requests[0]);
        EXPECT_EQ(TapiSimPeer::field(response, "result"), "0x0");
    }
    EXPECT_TRUE(traceShows({"Actual RequestListLength: 0\n"})) << traceFile();
}

TEST_F(AgentorUnderWine, RequestsThatCannotBeForwardedAreAnsweredAtOnce) {
    ASSERT_TRUE(start(Provider{}));
    const std::string line = openLine(5);
    peer.mark();
    // A type outside 1 to 8 is not forwarded.
    peer.send("proxyrequest 5 9");
    std::string response = peer.expect("lineProxyResponse");
    EXPECT_EQ(TapiSimPeer::field(response, "line"), line);
    EXPECT_EQ(TapiSimPeer::field(response, "result"), "0x80000049");
    // The provider refuses at once.
    peer.command("refuse 0x80000048");
    peer.send("proxyrequest 5 5");
    response = peer.expect("lineProxyResponse");
    EXPECT_EQ(TapiSimPeer::field(response, "result"), "0x80000048");
    // Neither waits for a reply: a reply the list does not know is reported as such.
    peer.command("reply 1000 0");
    peer.sync();
    // The single call belongs to type 5, which reached the provider and was refused; type 9 was
    // turned down before that. Both were answered, which makes two responses.
    EXPECT_EQ(peer.countSinceMark("lineDevSpecificFeature"), 1);
    EXPECT_EQ(peer.countSinceMark("lineProxyResponse"), 2);
    EXPECT_TRUE(traceShows({"Unknown LINEPROXYREQUEST: 9\n", "ATTENTION Unknown REQUEST!!\nAgentor",
                            "Actual RequestListLength: 0\n"}))
        << traceFile();
}

TEST_F(AgentorUnderWine, AgentStatusChangesReachTheClientsAsProxyMessagesAndIdleCallsAreReleased) {
    ASSERT_TRUE(start(Provider{}));
    const std::string line = openLine(5);
    struct Case {
        int param3, param1;
        const char* message;
        const char* params;
    };
    // A param3 of 1, 2, 4 or 8 gives message 22 carrying param3 and param1: "devspecific 5 3 0 4"
    // arrives as "0,4,3". Other values give message 21 with zeros. The 3 is there because it is 1
    // and 2 together, and a test of single bits would wrongly take it for one of them.
    const Case cases[] = {{1, 7, "22", "0,1,7"}, {2, 5, "22", "0,2,5"}, {4, 3, "22", "0,4,3"},
                          {8, 9, "22", "0,8,9"}, {3, 5, "21", "0,0,0"}, {16, 1, "21", "0,0,0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("param3 " + std::to_string(c.param3));
        peer.send("devspecific 5 " + std::to_string(c.param1) + " 0 " + std::to_string(c.param3));
        const std::string message = peer.expect("lineProxyMessage");
        EXPECT_EQ(TapiSimPeer::field(message, "line"), line);
        EXPECT_EQ(TapiSimPeer::field(message, "call"), "0");
        EXPECT_EQ(TapiSimPeer::field(message, "message"), c.message);
        EXPECT_EQ(TapiSimPeer::field(message, "params"), c.params);
    }
    // A call that went idle is taken over and released; other call states change nothing.
    peer.mark();
    // Sent before the idle call, so that by the time call 77 is released, call 78 has had its turn
    // and the zero count at the end means something.
    peer.command("callstate 78 2");
    peer.send("callstate 77 1");
    EXPECT_EQ(TapiSimPeer::field(peer.expect("lineSetCallPrivilege"), "call"), "77");
    EXPECT_NE(peer.expect("lineDeallocateCall call=77"), "");
    peer.sync();
    EXPECT_EQ(peer.countSinceMark("lineSetCallPrivilege call=77 privilege=4"), 1);
    EXPECT_EQ(peer.countSinceMark("call=78"), 0);
}

TEST_F(AgentorUnderWine, LineTroubleRestartsTapiAndReopensTheLines) {
    ASSERT_TRUE(start(Provider{}));
    openLine(5), openLine(6);
    struct Case {
        const char* command;
        const char* box;
    };
    const Case cases[] = {
        {"devstate 5 0x00040000", nullptr}, {"close 6", nullptr}, {"devstate 6 0x80", "ACD Error"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        peer.mark();
        peer.send(c.command);
        // A box is expected only for the out-of-service report; it has to be closed before the
        // restart is looked for.
        if (c.box) {
            EXPECT_EQ(session->tool({"box", c.box}),
                      "One or more VERURazodu instances are Down. Trying to restart the system.");
        }
        EXPECT_NE(peer.expect("lineShutdown"), "");
        EXPECT_NE(peer.expect("lineInitializeExA"), "");
        openLine(5), openLine(6);
        peer.sync();
        // Two closes in each case, also after "close 6": the line that was closed from outside
        // still gets its lineClose.
        EXPECT_EQ(peer.countSinceMark("lineClose"), 2);
        EXPECT_EQ(peer.countSinceMark("lineShutdown"), 1);
    }
    // Other line states change nothing.
    peer.mark();
    // One digit away from the REINIT value 0x00040000, which does cause a restart.
    peer.command("devstate 5 0x00400000");
    peer.sync();
    EXPECT_EQ(peer.countSinceMark("lineClose"), 0);
    EXPECT_EQ(peer.countSinceMark("lineShutdown"), 0);
}

TEST_F(AgentorUnderWine, SwitchedOffTheLinesAreClosedAndReopenedWithoutNewInitialisation) {
    ASSERT_TRUE(start(Provider{}));
    openLine(5), openLine(6);
    peer.mark();
    post(windowCommand, switchButton, 0);
    // Waits for both lines to be closed before looking at the window, which would otherwise be
    // read in the middle of the switch.
    peer.expect("lineClose"), peer.expect("lineClose");
    auto state = windowState();
    EXPECT_EQ(state["status"], "ACD Disabled");
    EXPECT_EQ(state["switch"], "Enable ACD");
    // Closed lines get no trouble reports; nothing restarts.
    peer.send("devstate 5 0x00040000");
    EXPECT_NE(peer.expect("error device 5 has no open line"), "");
    post(windowCommand, switchButton, 0);
    openLine(5), openLine(6);
    peer.sync();
    // No shutdown and no new initialisation since the mark: switching off and on closes and opens
    // lines within the same TAPI session.
    EXPECT_EQ(peer.countSinceMark("lineShutdown"), 0);
    EXPECT_EQ(peer.countSinceMark("lineInitializeExA"), 0);
    state = windowState();
    EXPECT_EQ(state["status"], "ACD Enabled");
    EXPECT_EQ(state["switch"], "Disable ACD");
}

TEST_F(AgentorUnderWine, KillMessageEndsAgentorWithCodeZeroClosingNothingTwice) {
    for (bool switchedOff : {false, true}) {
        SCOPED_TRACE(switchedOff ? "switched off" : "enabled");
        ASSERT_TRUE(start(Provider{}));
        openLine(5), openLine(6);
        peer.sync();
        if (switchedOff) {
            post(windowCommand, switchButton, 0);
            peer.expect("lineClose"), peer.expect("lineClose");
        }
        EXPECT_EQ(kill(), "0x00000000");
        peer.expect("no more lines", 5);
        // The same count in both rounds, for different reasons: enabled, the two lines are closed
        // on the way out; switched off, they were closed before the kill message, and a further
        // close would make it three or more.
        EXPECT_EQ(peer.countSinceMark("lineClose"), 2);
        EXPECT_EQ(peer.countSinceMark("lineShutdown"), 1);
    }
}

// The runs with /i and /u end by themselves, so they are launched directly instead of through
// start, which would wait for a TAPI initialisation. running stays false for them, and the
// registry values have to be imported by hand.
TEST_F(AgentorUnderWine, AutostartEntryIsWrittenAndDeleted) {
    ASSERT_TRUE(session->importRegistry(Provider{}.registryText()));
    // The path never comes from the caller's environment.
    const Environment elsewhere = {{"windir", "C:\\elsewhere"}};
    EXPECT_EQ(session->exitCode(session->launch("Agentor.exe", "/i", elsewhere)), "0x00000000");
    EXPECT_EQ(session->queryValue(runKey, "Agentor"), expectedAutostart);
    EXPECT_EQ(session->exitCode(session->launch("Agentor.exe", "/u")), "0x00000000");
    EXPECT_EQ(session->queryValue(runKey, "Agentor"), "<missing>");
    // Deleting an entry that is already gone still ends with code zero.
    EXPECT_EQ(session->exitCode(session->launch("Agentor.exe", "/u")), "0x00000000");

    EXPECT_EQ(session->exitCode(session->launch("Agentor.exe", "/hidden,/i")), "0x00000000");
    EXPECT_EQ(session->queryValue(runKey, "Agentor"), expectedAutostart);
    // Removes the entry again, so that "<missing>" at the end proves that "/hidden /i" wrote
    // nothing.
    EXPECT_EQ(session->exitCode(session->launch("Agentor.exe", "/u")), "0x00000000");

    // With a blank the item matches nothing: Agentor starts, shown.
    ASSERT_TRUE(start(Provider{}, "/hidden /i"));
    openLine(5);
    EXPECT_EQ(windowState()["visible"], "1");
    EXPECT_EQ(session->queryValue(runKey, "Agentor"), "<missing>");
}

TEST_F(AgentorUnderWine, DebugLevelZeroKeepsTheSmallWindowHiddenAndWritesNoTraceFile) {
    Provider provider;
    provider.debugLevel = 0;
    ASSERT_TRUE(start(provider));
    openLine(5), openLine(6);
    peer.sync();
    auto state = windowState();
    EXPECT_EQ(state["caption"], "");
    EXPECT_EQ(state["visible"], "0");
    EXPECT_EQ(state["status"], "ACD Enabled");
    // count is used because operator[] would return an empty text for a missing field too; here
    // the small window must not have these fields at all.
    EXPECT_EQ(state.count("log"), 0u);
    EXPECT_EQ(state.count("line"), 0u);
    EXPECT_FALSE(fs::exists(session->workDir() + "/ACDLog.txt"));
}

TEST_F(AgentorUnderWine, HiddenWindowIgnoresCloseAndComesBackThroughItsIcon) {
    ASSERT_TRUE(start(Provider{}, "/hidden"));
    openLine(5), openLine(6);
    EXPECT_EQ(windowState()["visible"], "0");
    post(windowClose, 0, 0);
    // tapisim answers over Agentor's own connection, so the pong shows that the close message did
    // not end the program.
    EXPECT_EQ(peer.sync().back(), "pong");
    EXPECT_EQ(windowState()["visible"], "0");
    post(iconMessage, 1, leftButtonDown);
    EXPECT_EQ(windowState()["visible"], "1");
}

TEST_F(AgentorUnderWine, LineOpenErrorsShowTheirBoxInEnglishAndGerman) {
    struct Case {
        bool german;
        const char* caption;
        const char* text;
    };
    const Case cases[] = {
        {false, "ACD Initialization Error",
         "Unable to open line %s for ACD.\n\nPlease check the configuration and try again.\n"},
        {true, "ACD Initialisierungsfehler",
         "Der Anschluss %s konnte nicht geöffnet werden.\n\nBitte überprüfen Sie die Einstellungen und "
         "versuchen "
         "Sie es erneut.\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        // The two lines fail in different ways, device 5 for want of an address and device 6 on
        // opening, yet both must lead to the same box, each with its own line name.
        Environment extra = {{"TAPISIM_NO_ADDRESS", "5"}, {"TAPISIM_OPEN_FAILS", "6"}};
        if (c.german) {
            ASSERT_FALSE(session->german().empty()) << "no German locale could be built";
            extra.insert(extra.end(), session->german().begin(), session->german().end());
        }
        ASSERT_TRUE(start(Provider{}, "", extra));
        for (const char* name : {"Agent 1", "Agent 2"}) {
            std::string text = c.text;
            text.replace(text.find("%s"), 2, name);
            // The boxes come one after the other, so closing the first is what lets the second
            // appear. The tool runs in the same environment as Agentor, so that both use the same
            // locale when the German umlauts are compared.
            EXPECT_EQ(session->tool({"box", c.caption}, extra), text);
        }
        EXPECT_EQ(windowState()["status"], "ACD Enabled");
        EXPECT_EQ(kill(), "0x00000000");
    }
    // The server-down box in German too.
    Environment german = session->german();
    german.emplace_back("TAPISIM_NO_ADDRESS", "");
    ASSERT_TRUE(start(Provider{}, "", german));
    openLine(5);
    peer.send("devstate 5 0x80");
    EXPECT_EQ(session->tool({"box", "ACD Fehler"}, german),
              "Ein oder mehrere VERURazodu Instanzen sind nicht mehr erreichbar. Es wird versucht, das "
              "System neu zu "
              "starten.");
    EXPECT_NE(peer.expect("lineInitializeExA"), "");
}

TEST_F(AgentorUnderWine, RequestsOnAnOpenLineAreForwardedAndAnsweredWhileABoxIsOpen) {
    for (const BoxCase& box : boxCases()) {
        SCOPED_TRACE(box.name);
        ASSERT_NO_FATAL_FAILURE(startWithBoxOpen(box));
        peer.send("proxyrequest 5 2");
        const std::string forwarded = peer.expect("lineDevSpecificFeature");
        ASSERT_NE(forwarded, "");
        EXPECT_EQ(TapiSimPeer::field(forwarded, "device"), "5");
        peer.send("reply " + TapiSimPeer::field(forwarded, "result") + " 0");
        const std::string answer = peer.expect("lineProxyResponse");
        EXPECT_EQ(TapiSimPeer::field(answer, "result"), "0x0");
        EXPECT_EQ(TapiSimPeer::field(answer, "return"), "0x0");
        // Only now the box goes; the program goes on as before.
        EXPECT_NE(session->tool({"box", box.caption}), "<no box>");
        // Closing the server-down box leads to a restart, so the lines have to be open again
        // before the state is checked. The line-open box leads to none.
        if (box.openLines == 2) {
            EXPECT_NE(peer.expect("lineInitializeExA"), "");
            openLine(5), openLine(6);
        }
        EXPECT_EQ(windowState()["status"], "ACD Enabled");
        peer.send("requests");
        EXPECT_EQ(peer.expect("requests outstanding="), "requests outstanding=0");
        EXPECT_EQ(kill(), "0x00000000");
    }
}

TEST_F(AgentorUnderWine, KillMessageWhileABoxIsOpenAnswersTheWaitingRequestAndEndsAgentor) {
    for (const BoxCase& box : boxCases()) {
        SCOPED_TRACE(box.name);
        ASSERT_NO_FATAL_FAILURE(startWithBoxOpen(box));
        peer.mark();
        // Forwarded, and still without the provider's reply when the kill message comes.
        peer.send("proxyrequest 5 5");
        const std::string forwarded = peer.expect("lineDevSpecificFeature");
        ASSERT_NE(forwarded, "");
        EXPECT_EQ(kill(), "0x00000000");
        const std::string answer = peer.expect("lineProxyResponse", 5);
        EXPECT_EQ(TapiSimPeer::field(answer, "request"), TapiSimPeer::field(forwarded, "request"));
        EXPECT_EQ(TapiSimPeer::field(answer, "result"), operationFailed);
        EXPECT_EQ(TapiSimPeer::field(answer, "return"), "0x0");
        peer.expect("no more lines", 5);
        // As many closes as there were open lines: one when device 6 failed to open, two
        // otherwise. A line that did not open must not be closed.
        EXPECT_EQ(peer.countSinceMark("lineClose"), box.openLines);
        // Together with the next count this means one shutdown in all, and that one while TAPI was
        // still initialised.
        EXPECT_EQ(peer.countSinceMark("lineShutdown app=81 initialised=1"), 1);
        EXPECT_EQ(peer.countSinceMark("lineShutdown"), 1);
    }
}

TEST_F(AgentorUnderWine, EveryRequestOfABurstOverEightLinesIsAnsweredOnceWhateverTheOrderOfTheReplies) {
    ASSERT_TRUE(start(eightAgentLines(), "/hidden"));
    Burst burst(peer);
    ASSERT_TRUE(burst.awaitLinesOpened(8));
    burst.send(1000);
    ASSERT_TRUE(burst.settle(64));
    ASSERT_TRUE(burst.finish());
    EXPECT_EQ(burst.issued(), 1000u);
    // The types are drawn from 1 to 8, all of which Agentor forwards, so no request may be
    // answered without reaching the provider.
    EXPECT_EQ(burst.forwarded(), 1000u);
    EXPECT_EQ(burst.check(), "");
    peer.send("requests");
    EXPECT_EQ(peer.expect("requests outstanding="), "requests outstanding=0");
    // Looks at the last length traced, because a length of 0 can also occur earlier, whenever the
    // list runs empty for a moment.
    EXPECT_TRUE(traceWaitFor([&] { return lastRequestListLength() == "0"; })) << lastRequestListLength();
}

TEST_F(AgentorUnderWine, ARestartInTheMiddleOfABurstLeavesNoRequestWithoutAnswer) {
    ASSERT_TRUE(start(eightAgentLines(), "/hidden"));
    Burst burst(peer);
    ASSERT_TRUE(burst.awaitLinesOpened(8));
    burst.send(500);
    // Half of them forwarded, many without reply, the rest still on their way: TAPI must be restarted.
    ASSERT_TRUE(burst.settle(64, [this](int forwarded) {
        if (forwarded == 250)
            peer.send("devstate 3 " + std::string(reinit));
    }));
    // After the restart the lines take requests again.
    ASSERT_TRUE(burst.awaitLinesOpened(16));
    EXPECT_EQ(peer.countSinceMark("lineShutdown app=81 initialised=1"), 1);
    burst.send(500);
    ASSERT_TRUE(burst.settle(64));
    ASSERT_TRUE(burst.finish());
    // At the restart 250 requests were forwarded and therefore issued, and the 500 sent afterwards
    // find open lines: 250 + 500 = 750. How many more of the first burst were issued depends on
    // timing, as those that met a closed line do not count.
    EXPECT_GT(burst.issued(), 750u);
    // Requests whose lines closed before the reply came are answered as failed.
    EXPECT_EQ(burst.check(operationFailed), "");
    peer.send("requests");
    EXPECT_EQ(peer.expect("requests outstanding="), "requests outstanding=0");
    EXPECT_TRUE(traceWaitFor([&] { return lastRequestListLength() == "0"; })) << lastRequestListLength();
}

} // namespace
