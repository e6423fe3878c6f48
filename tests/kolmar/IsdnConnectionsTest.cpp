// The connection state machine, driven by fabricated CAPI messages through an in-memory library:
// every row of the confirmation and indication tables and of Disconnect, then the edge cases.

#include "kolmar/IsdnConnections.h"
#include "kolmar/CapiApplication.h"
#include "tests/kolmar/FakeCapiBinding.h"
#include "tests/kolmar/RecordingCallbacks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

constexpr std::uint32_t kPlci = 0x0101;  // PLCI 1 on controller 1
// An NCCI keeps its PLCI in the low 16 bits: 0x10101 is 1 above 0x0101. That is how a CONNECT_B3
// message, which brings a new NCCI, can still be matched to its call.
constexpr std::uint32_t kNcci = 0x10101; // NCCI 1 on it
// PLCI 2 on controller 2, and below it NCCI 2 on that. In the table rows no entry has these
// addresses, so messages that carry them must leave entry 0 as it is.
constexpr std::uint32_t kOtherPlci = 0x0202;
constexpr std::uint32_t kOtherNcci = 0x20202;
constexpr int kNoEntry = -1;

const Bytes kData = {'a', 'b', 'c'};
// The first byte counts the four that follow: two that describe the number, then the digits 55,
// which are what the callback gets.
const Bytes kCallingNumber = {0x04, 0x00, 0x80, '5', '5'};

// Meant for messages the connection handling puts, so a subcommand other than CAPI_REQ is named a
// response. A command outside the list gives ?_REQ or ?_RESP, which no table row expects and so
// fails the comparison.
std::string nameOf(const CapiMessage& record) {
    const char* command = "?";
    switch (record.command) {
    case CAPI_ALERT:
        command = "ALERT";
        break;
    case CAPI_CONNECT:
        command = "CONNECT";
        break;
    case CAPI_CONNECT_ACTIVE:
        command = "CONNECT_ACTIVE";
        break;
    case CAPI_DISCONNECT:
        command = "DISCONNECT";
        break;
    case CAPI_INFO:
        command = "INFO";
        break;
    case CAPI_CONNECT_B3:
        command = "CONNECT_B3";
        break;
    case CAPI_CONNECT_B3_ACTIVE:
        command = "CONNECT_B3_ACTIVE";
        break;
    case CAPI_DISCONNECT_B3:
        command = "DISCONNECT_B3";
        break;
    case CAPI_DATA_B3:
        command = "DATA_B3";
        break;
    }
    return std::string(command) + (record.subcommand == CAPI_REQ ? "_REQ" : "_RESP");
}

CapiMessage message(std::uint8_t command, std::uint8_t subcommand, std::uint32_t adr,
                    std::uint16_t messageNumber = 0) {
    CapiMessage record;
    initHeader(record, 1, command, subcommand, messageNumber, adr);
    return record;
}

// The default message number 0 is also the number of entry 0: Connect sends its entry's number in
// the CONNECT_REQ, and the CONNECT_CONF finds the entry by it. DISCONNECT_CONF and the B3
// confirmations go by adr instead.
CapiMessage conf(std::uint8_t command, std::uint32_t adr, std::uint16_t info,
                 std::uint16_t messageNumber = 0) {
    CapiMessage record = message(command, CAPI_CONF, adr, messageNumber);
    record.info = info;
    record.dataHandle = command == CAPI_DATA_B3 ? 1 : 0;
    return record;
}

CapiMessage ind(std::uint8_t command, std::uint32_t adr) {
    // 0x77 differs from the 0 that requests for entry 0 carry, so a response that failed to copy
    // the number of its indication would show.
    CapiMessage record = message(command, CAPI_IND, adr, 0x77);
    if (command == CAPI_CONNECT) {
        record.cipValue = 2;
        record.callingPartyNumber = kCallingNumber.data();
    }
    return record;
}

// The record holds the address of kData, not its bytes, so kData has to live as long as the test.
// A length of 0 gives a block that is answered but not reported to the callbacks.
CapiMessage dataInd(std::uint32_t adr, std::uint16_t length) {
    CapiMessage record = ind(CAPI_DATA_B3, adr);
    record.data = reinterpret_cast<std::uintptr_t>(kData.data());
    record.dataLength = length;
    record.dataHandle = 5;
    return record;
}

// Joins the connection handling to the in-memory library. The members depend on their order: capi
// reaches fake through its binding and connections refers to capi and callbacks, so each is built
// after what it uses and destroyed before it.
class Connections : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, capi.RegisterCAPI()); }

    // Entry 0 in the given state through Kolmar's own call, with the record of it forgotten.
    void driveTo(int state) {
        if (state == kNoEntry) {
            return;
        }
        int id = -1;
        // Even for Disconnected a Connect is needed: it occupies entry 0, which stays in state 0
        // until a CONNECT_CONF arrives.
        ASSERT_EQ(0u, connections.Connect(id, "891", nullptr, 4, 0, 0, 0, nullptr));
        ASSERT_EQ(0, id);
        // The two clearing states are not on the path of a set-up. Disconnect leaves the state
        // alone; its confirmation moves it, so for state 6 the call goes to 2, is disconnected and
        // gets a DISCONNECT_CONF. State 5 needs the B3 connection up first, because Disconnect
        // then clears B3 before the call.
        if (state == D_DisconnectPending) {
            advanceTo(D_Connected);
            connections.Disconnect(0);
            handle({conf(CAPI_DISCONNECT, kPlci, 0)});
        } else if (state == B_DisconnectPending) {
            advanceTo(Connected);
            connections.Disconnect(0);
            handle({conf(CAPI_DISCONNECT_B3, kNcci, 0)});
        } else {
            advanceTo(state);
        }
        ASSERT_EQ(state, connections.table().getState(0));
        fake.put.clear();
        callbacks.events.clear();
    }

    // Through the messages of a call that is set up, as far as the state.
    void advanceTo(int state) {
        // Step s - 1 leads to state s: for D_Connected, 2, the first two messages are handled. The
        // entry must be in state 0 at the start, and Connected, 4, is the last state the four
        // steps can reach.
        const CapiMessage steps[] = {conf(CAPI_CONNECT, kPlci, 0), ind(CAPI_CONNECT_ACTIVE, kPlci),
                                     ind(CAPI_CONNECT_B3, kNcci), ind(CAPI_CONNECT_B3_ACTIVE, kNcci)};
        for (int s = D_ConnectPending; s <= state; ++s) {
            handle({steps[s - 1]});
        }
    }

    // Queues the messages, lets the connection handling fetch them and returns what it printed.
    std::string handle(const std::vector<CapiMessage>& messages) {
        for (const CapiMessage& m : messages) {
            fake.queue(m);
        }
        testing::internal::CaptureStdout();
        connections.Handle_CAPI_Msg();
        return testing::internal::GetCapturedStdout();
    }

    Strings putNames() const {
        Strings names;
        for (const CapiMessage& record : fake.putRecords()) {
            names.push_back(nameOf(record));
        }
        return names;
    }

    // An entry that was freed has no state to compare, so it is reported as kNoEntry and one
    // number covers both results.
    int stateOfEntry0() { return connections.table().inUse(0) ? connections.table().getState(0) : kNoEntry; }

    FakeCapi fake;
    CapiApplication capi{std::make_unique<FakeCapiBinding>(fake)};
    RecordingCallbacks callbacks;
    IsdnConnections connections{capi, callbacks};
};

// One message applied to one known state, with everything it may cause: messages put, callback
// events, the state after it and the text printed. Both lists are compared whole and in order, so
// an extra message fails the row as much as an absent one.
struct Row {
    const char* name;
    int from; // state of entry 0 before, kNoEntry for none
    std::function<CapiMessage()> message;
    Strings puts;
    Strings events;
    int to; // state of entry 0 after, kNoEntry when freed
    std::string out;
};

// GoogleTest finds this by argument-dependent lookup and names the row with it; otherwise it would
// dump the row's bytes in its messages.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

std::string infoError(unsigned info) {
    char text[100];
    // %x gives lower-case digits, so 0x300C is expected here as 0x300c, although the callback
    // events show it as 0x300C.
    std::snprintf(text, sizeof text, "Error: Info value 0x%x indicates error, function Handle_Confirmation\n",
                  info);
    return text;
}

// A refused confirmation prints its info value and leaves the state as it was, except
// CONNECT_CONF, which frees the entry after passing through state 1. Info 0x0001 counts as
// success. An indication for an unknown address is still answered, without an error text and
// without touching entry 0. After DISCONNECT_B3_IND the call itself is cleared with DISCONNECT_REQ
// when B3 had not become active or was being cleared, but kept when the entry was Connected.
const Row kRows[] = {
    // Confirmations.
    {"ConnectConf",
     Disconnected,
     [] { return conf(CAPI_CONNECT, kPlci, 0); },
     {},
     {"state 0 1"},
     D_ConnectPending,
     ""},
    {"ConnectConfInfo0001IsSuccess",
     Disconnected,
     [] { return conf(CAPI_CONNECT, kPlci, 0x0001); },
     {},
     {"state 0 1"},
     D_ConnectPending,
     ""},
    {"ConnectConfOutOfPlci",
     Disconnected,
     [] { return conf(CAPI_CONNECT, 1, 0x2003); },
     {},
     {"state 0 1", "state 0 0"},
     kNoEntry,
     infoError(0x2003)},
    {"ConnectConfForNoEntryIsCleared",
     kNoEntry,
     [] { return conf(CAPI_CONNECT, kPlci, 0, 5); },
     {"DISCONNECT_REQ"},
     {},
     kNoEntry,
     "Error: invalid message number in CONNECT_CONF in function Handle_Confirmation\n"},
    {"ConnectB3Conf",
     D_Connected,
     [] { return conf(CAPI_CONNECT_B3, kNcci, 0); },
     {},
     {"state 0 3"},
     B_ConnectPending,
     ""},
    {"ConnectB3ConfRefused",
     D_Connected,
     [] { return conf(CAPI_CONNECT_B3, kNcci, 0x3001); },
     {"DISCONNECT_REQ"},
     {},
     D_Connected,
     infoError(0x3001)},
    {"ConnectB3ConfUnknownPlci",
     D_Connected,
     [] { return conf(CAPI_CONNECT_B3, kOtherNcci, 0x3001); },
     {},
     {},
     D_Connected,
     infoError(0x3001) + "Error: invalid PLCI in CONNECT_B3_CONF in function Handle_Confirmation\n"},
    {"DisconnectB3Conf",
     Connected,
     [] { return conf(CAPI_DISCONNECT_B3, kNcci, 0); },
     {},
     {"state 0 5"},
     B_DisconnectPending,
     ""},
    {"DisconnectB3ConfRefused",
     Connected,
     [] { return conf(CAPI_DISCONNECT_B3, kNcci, 0x2001); },
     {},
     {},
     Connected,
     infoError(0x2001)},
    {"DisconnectB3ConfUnknownNcci",
     Connected,
     [] { return conf(CAPI_DISCONNECT_B3, kOtherNcci, 0x2002); },
     {},
     {},
     Connected,
     infoError(0x2002) + "Error: invalid NCCI in DISCONNECT_B3_CONF in function Handle_Confirmation\n"},
    {"DisconnectConf",
     D_Connected,
     [] { return conf(CAPI_DISCONNECT, kPlci, 0); },
     {},
     {"state 0 6"},
     D_DisconnectPending,
     ""},
    {"DisconnectConfRefused",
     D_Connected,
     [] { return conf(CAPI_DISCONNECT, kPlci, 0x2001); },
     {},
     {},
     D_Connected,
     infoError(0x2001)},
    {"DisconnectConfUnknownPlci",
     D_Connected,
     [] { return conf(CAPI_DISCONNECT, kOtherPlci, 0x2002); },
     {},
     {},
     D_Connected,
     infoError(0x2002) + "Error: invalid PLCI in DISCONNECT_CONF in function Handle_Confirmation\n"},
    {"DataB3Conf",
     Connected,
     [] { return conf(CAPI_DATA_B3, kNcci, 0); },
     {},
     {"dataconf 0 handle 1 info 0x0000"},
     Connected,
     ""},
    {"DataB3ConfError",
     Connected,
     [] { return conf(CAPI_DATA_B3, kNcci, 0x300C); },
     {},
     {"dataconf 0 handle 1 info 0x300C"},
     Connected,
     infoError(0x300C)},
    {"DataB3ConfUnknownNcci",
     Connected,
     [] { return conf(CAPI_DATA_B3, kOtherNcci, 0); },
     {},
     {"dataconf -1 handle 1 info 0x0000"},
     Connected,
     ""},
    {"AlertConf", D_ConnectPending, [] { return conf(CAPI_ALERT, kPlci, 0); }, {}, {}, D_ConnectPending, ""},
    {"AlertConfError",
     D_ConnectPending,
     [] { return conf(CAPI_ALERT, kPlci, 0x2001); },
     {},
     {},
     D_ConnectPending,
     infoError(0x2001) + "Error: Info != 0 in ALERT_CONF in function Handle_Confirmation\n"},
    {"ListenConf", kNoEntry, [] { return conf(CAPI_LISTEN, 1, 0); }, {}, {}, kNoEntry, ""},
    {"ListenConfError",
     kNoEntry,
     [] { return conf(CAPI_LISTEN, 1, 0x2005); },
     {},
     {},
     kNoEntry,
     infoError(0x2005) + "Error: Info != 0 in LISTEN_CONF in function Handle_Confirmation\n"},
    {"InfoConf", D_Connected, [] { return conf(CAPI_INFO, kPlci, 0); }, {}, {}, D_Connected, ""},
    {"InfoConfError",
     D_Connected,
     [] { return conf(CAPI_INFO, kPlci, 0x2001); },
     {},
     {},
     D_Connected,
     infoError(0x2001) + "Error: Info != 0 in INFO_CONF in function Handle_Confirmation\n"},
    {"OtherConf",
     D_Connected,
     [] { return conf(CAPI_FACILITY, kPlci, 0); },
     {},
     {},
     D_Connected,
     "Error: Confirmation not handled in function Handle_Confirmation\n"},
    // Indications.
    {"ConnectInd",
     kNoEntry,
     [] { return ind(CAPI_CONNECT, kPlci); },
     {"ALERT_REQ"},
     {"incoming 0 \"55\"", "state 0 1"},
     D_ConnectPending,
     ""},
    {"ConnectActiveInd",
     D_ConnectPending,
     [] { return ind(CAPI_CONNECT_ACTIVE, kPlci); },
     {"CONNECT_ACTIVE_RESP"},
     {"state 0 2"},
     D_Connected,
     ""},
    {"ConnectActiveIndUnknownPlci",
     D_ConnectPending,
     [] { return ind(CAPI_CONNECT_ACTIVE, kOtherPlci); },
     {"CONNECT_ACTIVE_RESP"},
     {},
     D_ConnectPending,
     ""},
    {"ConnectB3Ind",
     D_Connected,
     [] { return ind(CAPI_CONNECT_B3, kNcci); },
     {"CONNECT_B3_RESP"},
     {"state 0 3"},
     B_ConnectPending,
     ""},
    {"ConnectB3IndUnknownPlci",
     D_Connected,
     [] { return ind(CAPI_CONNECT_B3, kOtherNcci); },
     {"CONNECT_B3_RESP"},
     {},
     D_Connected,
     ""},
    {"ConnectB3ActiveInd",
     B_ConnectPending,
     [] { return ind(CAPI_CONNECT_B3_ACTIVE, kNcci); },
     {"CONNECT_B3_ACTIVE_RESP"},
     {"state 0 4"},
     Connected,
     ""},
    {"ConnectB3ActiveIndUnknownNcci",
     B_ConnectPending,
     [] { return ind(CAPI_CONNECT_B3_ACTIVE, kOtherNcci); },
     {"CONNECT_B3_ACTIVE_RESP"},
     {},
     B_ConnectPending,
     ""},
    {"DataB3Ind",
     Connected,
     [] { return dataInd(kNcci, 3); },
     {"DATA_B3_RESP"},
     {"data 0 abc handle 5"},
     Connected,
     ""},
    {"DataB3IndLengthZero", Connected, [] { return dataInd(kNcci, 0); }, {"DATA_B3_RESP"}, {}, Connected, ""},
    {"DataB3IndUnknownNcci",
     Connected,
     [] { return dataInd(kOtherNcci, 3); },
     {"DATA_B3_RESP"},
     {"data -1 abc handle 5"},
     Connected,
     ""},
    {"DisconnectB3IndAfterActive",
     Connected,
     [] { return ind(CAPI_DISCONNECT_B3, kNcci); },
     {"DISCONNECT_B3_RESP"},
     {"state 0 2"},
     D_Connected,
     ""},
    {"DisconnectB3IndBeforeActive",
     B_ConnectPending,
     [] { return ind(CAPI_DISCONNECT_B3, kNcci); },
     {"DISCONNECT_B3_RESP", "DISCONNECT_REQ"},
     {"state 0 2"},
     D_Connected,
     ""},
    {"DisconnectB3IndWhileClearing",
     B_DisconnectPending,
     [] { return ind(CAPI_DISCONNECT_B3, kNcci); },
     {"DISCONNECT_B3_RESP", "DISCONNECT_REQ"},
     {"state 0 2"},
     D_Connected,
     ""},
    {"DisconnectB3IndUnknownNcci",
     Connected,
     [] { return ind(CAPI_DISCONNECT_B3, kOtherNcci); },
     {"DISCONNECT_B3_RESP"},
     {},
     Connected,
     ""},
    {"DisconnectInd",
     D_Connected,
     [] { return ind(CAPI_DISCONNECT, kPlci); },
     {"DISCONNECT_RESP"},
     {"state 0 0"},
     kNoEntry,
     ""},
    {"DisconnectIndWhileClearing",
     D_DisconnectPending,
     [] { return ind(CAPI_DISCONNECT, kPlci); },
     {"DISCONNECT_RESP"},
     {"state 0 0"},
     kNoEntry,
     ""},
    {"DisconnectIndUnknownPlci",
     D_Connected,
     [] { return ind(CAPI_DISCONNECT, kOtherPlci); },
     {"DISCONNECT_RESP"},
     {},
     D_Connected,
     ""},
    {"InfoInd", D_Connected, [] { return ind(CAPI_INFO, kPlci); }, {"INFO_RESP"}, {}, D_Connected, ""},
    {"OtherInd",
     D_Connected,
     [] { return ind(CAPI_FACILITY, kPlci); },
     {},
     {},
     D_Connected,
     "Error: Indication not handled in function Handle_Indication\n"},
};

class Dispatch : public Connections, public testing::WithParamInterface<Row> {};

// Drives entry 0 to the row's state, then handles the one message. driveTo forgets the records and
// events of the way there, so what is compared comes from that message alone.
TEST_P(Dispatch, Row) {
    const Row& row = GetParam();
    driveTo(row.from);
    CapiMessage incoming = row.message();
    EXPECT_EQ(row.out, handle({incoming}));
    EXPECT_EQ(row.puts, putNames());
    EXPECT_EQ(row.events, callbacks.events);
    EXPECT_EQ(row.to, stateOfEntry0());
    // A response answers its indication.
    for (const CapiMessage& put : fake.putRecords()) {
        // Requests such as DISCONNECT_REQ are passed over: they answer nothing and need not carry
        // the indication's number.
        if (put.subcommand == CAPI_RESP) {
            EXPECT_EQ(incoming.messageNumber, put.messageNumber);
            EXPECT_EQ(incoming.adr, put.adr);
            EXPECT_EQ(1, put.applId);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Dispatch, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

struct DisconnectRow {
    ConnectionState from;
    Strings puts;
    std::uint32_t adr;
};

class DisconnectFrom : public Connections, public testing::WithParamInterface<DisconnectRow> {};

// Disconnect picks its request by the state: with a B3 connection up or pending it clears that by
// its NCCI, otherwise the call by its PLCI. A second Disconnect in state 5 therefore goes straight
// to the call. In state 0 the PLCI is not yet known and in state 6 clearing is under way, so
// nothing is sent and the result is still 0.
TEST_P(DisconnectFrom, State) {
    driveTo(GetParam().from);
    EXPECT_EQ(0u, connections.Disconnect(0));
    EXPECT_EQ(GetParam().puts, putNames());
    if (!GetParam().puts.empty()) {
        CapiMessage put = fake.putRecords()[0];
        EXPECT_EQ(GetParam().adr, put.adr);
        EXPECT_EQ(0, put.messageNumber);
        // With this flag set, the DISCONNECT_B3_IND that follows makes the handling send
        // DISCONNECT_REQ and so finish the clearing.
        EXPECT_EQ(1, connections.table().getClearOnB3Down(0));
    }
    // The request changes no state; that waits for the confirmation.
    EXPECT_EQ(GetParam().from, connections.table().getState(0));
}

INSTANTIATE_TEST_SUITE_P(Table, DisconnectFrom,
                         testing::Values(DisconnectRow{Disconnected, {}, 0},
                                         DisconnectRow{D_ConnectPending, {"DISCONNECT_REQ"}, kPlci},
                                         DisconnectRow{D_Connected, {"DISCONNECT_REQ"}, kPlci},
                                         DisconnectRow{B_ConnectPending, {"DISCONNECT_B3_REQ"}, kNcci},
                                         DisconnectRow{Connected, {"DISCONNECT_B3_REQ"}, kNcci},
                                         DisconnectRow{B_DisconnectPending, {"DISCONNECT_REQ"}, kPlci},
                                         DisconnectRow{D_DisconnectPending, {}, 0}));

// The flag says whether the loss of B3 should clear the call too. It starts at 1 for a call made
// here, falls to 0 once B3 is active, so that a B3 connection dropped by the other side leaves the
// call up, and returns to 1 when our own DISCONNECT_B3_REQ is confirmed.
TEST_F(Connections, ClearOnB3DownFollowsTheCallsOwnerAndTheB3Connection) {
    driveTo(D_ConnectPending);
    EXPECT_EQ(1, connections.table().getClearOnB3Down(0)); // our own call
    handle(
        {ind(CAPI_CONNECT_ACTIVE, kPlci), ind(CAPI_CONNECT_B3, kNcci), ind(CAPI_CONNECT_B3_ACTIVE, kNcci)});
    EXPECT_EQ(0, connections.table().getClearOnB3Down(0));
    handle({conf(CAPI_DISCONNECT_B3, kNcci, 0)});
    EXPECT_EQ(1, connections.table().getClearOnB3Down(0));
}

TEST_F(Connections, NinthConnectFindsNoEntry) {
    for (int i = 0; i < ConnectionTable::kEntries; ++i) {
        int id = -1;
        ASSERT_EQ(0u, connections.Connect(id, "891", nullptr, 4, 0, 0, 0, nullptr));
        EXPECT_EQ(i, id);
    }
    int id = 99;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0x1108u, connections.Connect(id, "891", nullptr, 4, 0, 0, 0, nullptr));
    EXPECT_EQ("Error: no available connection identifiers\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, id);
    // The ninth call is turned away before a message is put.
    EXPECT_EQ(8u, fake.put.size());
}

// The entry is taken before the CONNECT_REQ is put, because its number is the message number. When
// the put fails no confirmation will come to free it, so Connect has to.
TEST_F(Connections, RefusedConnectReqFreesTheEntry) {
    fake.putResult = 0x1103;
    int id = 99;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0x1103u, connections.Connect(id, "891", "42", 4, 0, 0, 0, nullptr));
    EXPECT_EQ("Connect: error in CAPI_PUT_MESSAGE\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, id);
    EXPECT_FALSE(connections.table().inUse(0));
}

TEST_F(Connections, ConnectReqCarriesCipValueNumbersAndProtocols) {
    // The CIP value is the position of the lowest bit set in the mask: 4 has bit 2, 6 has bits 1
    // and 2 and gives 1, 0x80000000 gives 31. An empty mask gives 0.
    const struct {
        std::uint32_t mask;
        std::uint16_t cipValue;
    } cases[] = {{0, 0}, {4, 2}, {6, 1}, {0x80000000u, 31}};
    const Bytes b3Configuration = {0x02, 0x11, 0x22};
    for (const auto& c : cases) {
        int id = -1;
        ASSERT_EQ(0u, connections.Connect(id, "891", "42", c.mask, 1, 2, 3, b3Configuration.data()));
        CapiMessage put = fake.putRecords().back();
        EXPECT_EQ(c.cipValue, put.cipValue) << c.mask;
        EXPECT_EQ(id, put.messageNumber);
        EXPECT_EQ(Bytes({0x04, 0x81, '8', '9', '1'}),
                  Bytes(put.calledPartyNumber, put.calledPartyNumber + 5));
        EXPECT_EQ(Bytes({0x04, 0x00, 0x80, '4', '2'}),
                  Bytes(put.callingPartyNumber, put.callingPartyNumber + 5));
        EXPECT_EQ(3, put.b3Protocol);
        EXPECT_EQ(0x22, put.b3Configuration[2]);
        EXPECT_EQ("42", connections.table().callingDigits(id));
        connections.table().free(id);
    }
}

TEST_F(Connections, ControllerIsChosenByFreeBChannels) {
    // Set after SetUp has registered the application; the second call still goes to controller 2,
    // so the profile is read later than that.
    fake.controllers = 2;
    fake.bChannels = 1;
    int first = -1;
    int second = -1;
    int third = -1;
    connections.Connect(first, "1", nullptr, 4, 0, 0, 0, nullptr);
    // The low byte of the PLCI is the controller, so 0x0101 occupies the only B channel of
    // controller 1 and 0x0102 below that of controller 2. The message number has to be the entry's
    // own, or the confirmation would not find it.
    handle({conf(CAPI_CONNECT, 0x0101, 0, static_cast<std::uint16_t>(first))});
    connections.Connect(second, "2", nullptr, 4, 0, 0, 0, nullptr);
    handle({conf(CAPI_CONNECT, 0x0102, 0, static_cast<std::uint16_t>(second))});
    connections.Connect(third, "3", nullptr, 4, 0, 0, 0, nullptr);
    std::vector<CapiMessage> puts = fake.putRecords();
    ASSERT_EQ(3u, puts.size());
    EXPECT_EQ(1u, puts[0].adr);
    EXPECT_EQ(2u, puts[1].adr);
    EXPECT_EQ(1u, puts[2].adr); // none qualifies: controller 1
    EXPECT_EQ(1, connections.table().countOnController(2));
}

TEST_F(Connections, SeventhQueuedMessageWaitsForTheNextCall) {
    std::vector<CapiMessage> messages(7, ind(CAPI_INFO, kPlci));
    EXPECT_EQ("", handle(messages));
    // Six is the limit for one round; the seventh stays in the queue until Handle_CAPI_Msg runs
    // again.
    EXPECT_EQ(6u, fake.put.size());
    EXPECT_EQ(1u, fake.incoming.size());
    handle({});
    EXPECT_EQ(7u, fake.put.size());
}

TEST_F(Connections, FetchErrorsStopTheRound) {
    // An application sends requests and does not receive them, so this subcommand ends the round.
    // The INFO_IND behind it stays queued, which the count of 1 proves.
    fake.queue(message(CAPI_INFO, CAPI_REQ, kPlci));
    fake.queue(ind(CAPI_INFO, kPlci));
    EXPECT_EQ("Error: Unknown subcommand in function Handle_CAPI_Msg\n", handle({}));
    EXPECT_EQ(1u, fake.incoming.size());

    fake.incoming.clear();
    // The first two bytes give the length 12, low byte first. queueBytes skips encodeCapiMessage,
    // so the decoder sees exactly these bytes and refuses them.
    fake.queueBytes({0x0C, 0x00, 0x01, 0x00, 0x84, 0x82, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00});
    fake.queue(ind(CAPI_INFO, kPlci));
    EXPECT_EQ("Error: message of length 12 refused, 0x2007 'Illegal message parameter coding', function "
              "CAPI_GET_CMSG\nError: CAPI_GET_CMSG returns Info != 0 in function Handle_CAPI_Msg\n",
              handle({}));
    EXPECT_EQ(1u, fake.incoming.size());
    EXPECT_TRUE(fake.put.empty());
}

TEST_F(Connections, IncomingCallCanBeRejectedFromTheCallback) {
    // The callback runs inside Handle_CAPI_Msg, after ALERT_REQ was put. RejectCall gets only the
    // entry's number, so the PLCI and message number of the offer must already be stored in the
    // entry.
    callbacks.onIncomingCall = [this](int id) { connections.RejectCall(id, 2); };
    CapiMessage offered = ind(CAPI_CONNECT, kPlci);
    handle({offered});
    EXPECT_EQ(Strings({"ALERT_REQ", "CONNECT_RESP"}), putNames());
    CapiMessage response = fake.putRecords()[1];
    EXPECT_EQ(offered.messageNumber, response.messageNumber);
    EXPECT_EQ(kPlci, response.adr);
    EXPECT_EQ(2, response.reject);
    EXPECT_EQ(0, fake.putRecords()[0].messageNumber);
}

TEST_F(Connections, OfferedCallWithEveryEntryBusyIsRejected) {
    for (int i = 0; i < ConnectionTable::kEntries; ++i) {
        int id = -1;
        connections.Connect(id, "891", nullptr, 4, 0, 0, 0, nullptr);
    }
    fake.put.clear();
    // Without a free entry there is no id to hand to the callbacks, so the call is answered at
    // once with reject value 2 and no event.
    handle({ind(CAPI_CONNECT, kOtherPlci)});
    EXPECT_EQ(Strings({"CONNECT_RESP"}), putNames());
    EXPECT_EQ(2, fake.putRecords()[0].reject);
    EXPECT_TRUE(callbacks.events.empty());
}

TEST_F(Connections, ReceivedNumbersAreCopiedWholeWithinTheirMessage) {
    // A calling number in the long form, the called number in the short form.
    Bytes calling(3 + 300, '7');
    // 0xFF marks the long form, with the length in the next two bytes, low byte first: 300 is
    // 0x012C, so 2C 01.
    calling[0] = 0xFF;
    calling[1] = 300 & 0xFF;
    calling[2] = 300 >> 8;
    calling[3] = 0x00;
    calling[4] = 0x80;
    const Bytes called = {0x03, 0x81, '1', '2'};
    CapiMessage offered = ind(CAPI_CONNECT, kPlci);
    offered.callingPartyNumber = calling.data();
    offered.calledPartyNumber = called.data();
    handle({offered});
    // The fetched message is gone; the entry holds its own copies.
    fake.current.assign(fake.current.size(), 0xEE);
    CapiStruct stored = connections.table().calledNumber(0);
    EXPECT_EQ(Bytes({0x03, 0x81, '1', '2', 0x00}), Bytes(stored, stored + 5));
    // 300 bytes less the two leading ones, 0x00 and 0x80, leave 298 digits.
    EXPECT_EQ(std::string(298, '7'), connections.table().callingDigits(0));
}

TEST_F(Connections, DataNotTakenByTheControllerIsNotAnswered) {
    driveTo(Connected);
    // With respondToData at 0 no DATA_B3_RESP goes out, unlike in the DataB3Ind row.
    callbacks.respondToData = 0;
    handle({dataInd(kNcci, 3)});
    EXPECT_TRUE(fake.put.empty());
}

TEST_F(Connections, SendDataRefersToTheCallersBytes) {
    driveTo(Connected);
    const Bytes block = {0x00, 0x10, 0x02};
    EXPECT_EQ(0u, connections.SendData(0, block.data(), 3, 1));
    ASSERT_EQ(1u, fake.putData.size());
    EXPECT_EQ(block, fake.putData[0]);
    CapiMessage put = fake.putRecords()[0];
    EXPECT_EQ(kNcci, put.adr);
    // No copy is made: the message carries the caller's address, so the caller must keep the block
    // unchanged until its DATA_B3_CONF.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()), put.data);
    EXPECT_EQ(1, put.dataHandle);
    EXPECT_EQ(0, put.flags);
}

TEST_F(Connections, B3ClearedByThePbxComesBackWithANewNcci) {
    driveTo(Connected);
    handle({ind(CAPI_DISCONNECT_B3, kNcci)});
    EXPECT_EQ(D_Connected, connections.table().getState(0));
    EXPECT_EQ(-1, connections.table().getNCCI(0));
    // 0x20101 has the same low 16 bits as kPlci, so the new B3 connection finds the old call. The
    // call was kept because B3 had been active when it went down.
    handle({ind(CAPI_CONNECT_B3, 0x20101), ind(CAPI_CONNECT_B3_ACTIVE, 0x20101)});
    EXPECT_EQ(Connected, connections.table().getState(0));
    EXPECT_EQ(0x20101, connections.table().getNCCI(0));
    EXPECT_EQ(Strings({"state 0 2", "state 0 3", "state 0 4"}), callbacks.events);
}

} // namespace
