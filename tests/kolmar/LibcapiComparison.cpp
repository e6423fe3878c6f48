// Our CAPI coder against the one in the platform's libcapi20 (capi_cmsg2message,
// capi_message2cmsg): each message Kolmar builds or receives, encoded by either side, decodes to the
// same fields on both sides. libcapi20 writes the newer optional parts (Global configuration,
// Sending complete) and its decoder expects them, so the samples carry them; our decoder also takes
// the older form without them (see CapiMessageTest).

#include "kolmar/CapiMessage.h"

#include <capiutils.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A struct's bytes; no struct reads as the empty one, as both coders write it.
Bytes bytesOf(const std::uint8_t* value) {
    if (value == nullptr) {
        return {0};
    }
    return Bytes(value, value + capiStructSize(value));
}

// Pairs our name of a number field with libcapi20's. The list is expanded three times: to fill our
// record, to fill theirs and to compare the two. Values are counted up along the list, so cipValue
// is 0x101 and infoMask, the sixteenth, is 0x110 on both sides. A pair added here is filled and
// compared without further code.
#define CAPI_WORDS(X)                                                                                        \
    X(cipValue, CIPValue)                                                                                    \
    X(b1Protocol, B1protocol)                                                                                \
    X(b2Protocol, B2protocol)                                                                                \
    X(b3Protocol, B3protocol)                                                                                \
    X(info, Info)                                                                                            \
    X(reason, Reason)                                                                                        \
    X(reasonB3, Reason_B3)                                                                                   \
    X(reject, Reject)                                                                                        \
    X(dataLength, DataLength)                                                                                \
    X(dataHandle, DataHandle)                                                                                \
    X(flags, Flags)                                                                                          \
    X(infoNumber, InfoNumber)                                                                                \
    X(facilitySelector, FacilitySelector)                                                                    \
    X(cipMask, CIPmask)                                                                                      \
    X(cipMask2, CIPmask2)                                                                                    \
    X(infoMask, InfoMask)

// The same pairing for the fields that point to a length-prefixed struct. Position decides the
// contents here too: calledPartyNumber gets sample 1 and sendingComplete sample 20, whichever side
// is being filled.
#define CAPI_STRUCTS(X)                                                                                      \
    X(calledPartyNumber, CalledPartyNumber)                                                                  \
    X(callingPartyNumber, CallingPartyNumber)                                                                \
    X(calledPartySubaddress, CalledPartySubaddress)                                                          \
    X(callingPartySubaddress, CallingPartySubaddress)                                                        \
    X(connectedNumber, ConnectedNumber)                                                                      \
    X(connectedSubaddress, ConnectedSubaddress)                                                              \
    X(bc, BC)                                                                                                \
    X(llc, LLC)                                                                                              \
    X(hlc, HLC)                                                                                              \
    X(b1Configuration, B1configuration)                                                                      \
    X(b2Configuration, B2configuration)                                                                      \
    X(b3Configuration, B3configuration)                                                                      \
    X(ncpi, NCPI)                                                                                            \
    X(infoElement, InfoElement)                                                                              \
    X(bChannelInformation, BChannelinformation)                                                              \
    X(keypadFacility, Keypadfacility)                                                                        \
    X(userUserData, Useruserdata)                                                                            \
    X(facilityDataArray, Facilitydataarray)                                                                  \
    X(globalConfiguration, Globalconfiguration)                                                              \
    X(sendingComplete, SendingComplete)

// One message type to run the tests with. The name becomes part of the test's name, so it has to
// be unique in the table and made of letters, digits and underscores.
struct Kind {
    std::uint8_t command;
    std::uint8_t subcommand;
    const char* name;
};

// Every message Kolmar builds and every one it receives.
const Kind kKinds[] = {
    {CAPI_CONNECT, CAPI_REQ, "CONNECT_REQ"},
    {CAPI_DISCONNECT_B3, CAPI_REQ, "DISCONNECT_B3_REQ"},
    {CAPI_DATA_B3, CAPI_REQ, "DATA_B3_REQ"},
    {CAPI_ALERT, CAPI_REQ, "ALERT_REQ"},
    {CAPI_DISCONNECT, CAPI_REQ, "DISCONNECT_REQ"},
    {CAPI_CONNECT, CAPI_RESP, "CONNECT_RESP"},
    {CAPI_CONNECT_ACTIVE, CAPI_RESP, "CONNECT_ACTIVE_RESP"},
    {CAPI_CONNECT_B3, CAPI_RESP, "CONNECT_B3_RESP"},
    {CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, "CONNECT_B3_ACTIVE_RESP"},
    {CAPI_DATA_B3, CAPI_RESP, "DATA_B3_RESP"},
    {CAPI_DISCONNECT_B3, CAPI_RESP, "DISCONNECT_B3_RESP"},
    {CAPI_DISCONNECT, CAPI_RESP, "DISCONNECT_RESP"},
    {CAPI_INFO, CAPI_RESP, "INFO_RESP"},
    {CAPI_ALERT, CAPI_CONF, "ALERT_CONF"},
    {CAPI_CONNECT, CAPI_CONF, "CONNECT_CONF"},
    {CAPI_CONNECT, CAPI_IND, "CONNECT_IND"},
    {CAPI_CONNECT_ACTIVE, CAPI_IND, "CONNECT_ACTIVE_IND"},
    {CAPI_CONNECT_B3, CAPI_CONF, "CONNECT_B3_CONF"},
    {CAPI_CONNECT_B3, CAPI_IND, "CONNECT_B3_IND"},
    {CAPI_CONNECT_B3_ACTIVE, CAPI_IND, "CONNECT_B3_ACTIVE_IND"},
    {CAPI_DATA_B3, CAPI_CONF, "DATA_B3_CONF"},
    {CAPI_DATA_B3, CAPI_IND, "DATA_B3_IND"},
    {CAPI_DISCONNECT_B3, CAPI_CONF, "DISCONNECT_B3_CONF"},
    {CAPI_DISCONNECT_B3, CAPI_IND, "DISCONNECT_B3_IND"},
    {CAPI_DISCONNECT, CAPI_CONF, "DISCONNECT_CONF"},
    {CAPI_DISCONNECT, CAPI_IND, "DISCONNECT_IND"},
    {CAPI_INFO, CAPI_CONF, "INFO_CONF"},
    {CAPI_INFO, CAPI_IND, "INFO_IND"},
    {CAPI_LISTEN, CAPI_CONF, "LISTEN_CONF"},
};

// Distinct contents for every struct, and a data block.
struct Samples {
    // Owns the bytes that a record merely points to, so a Samples object has to outlive the
    // encoding of the record filled from it. Growth of the outer vector moves the inner ones
    // without moving their heap storage, which keeps pointers handed out earlier valid.
    std::vector<Bytes> structs;
    Bytes data = {'d', 'a', 't', 'a'};

    // Gives a new struct on each call. The contents depend on how many came before, so two records
    // filled in the same order from fresh Samples get equal structs.
    const std::uint8_t* next() {
        std::uint8_t n = static_cast<std::uint8_t>(structs.size() + 1);
        // The leading 3 counts the bytes after it. The first sample is 3, 0x80, 1, '1'; the
        // twentieth is 3, 0x80, 20, 'D', because '0' + 20 is 68. Two fields mixed up by a coder
        // therefore show as different contents.
        structs.push_back(Bytes{3, 0x80, n, static_cast<std::uint8_t>('0' + n)});
        return structs.back().data();
    }
};

// Sets the listed fields whatever the message type; the kind goes into the header alone. The
// combined fields bProtocol and additionalInfo are left as they are, for a test to set itself.
void fillOurs(CapiMessage& record, const Kind& kind, Samples& samples) {
    initHeader(record, 3, kind.command, kind.subcommand, 0x1234, 0x00010101);
    std::uint16_t value = 0x100;
// The value is raised before it is stored, so the first field gets 0x101 and none is left at zero,
// where a field that was not carried over could pass unnoticed. The cast converts to the type of
// the field at hand.
#define SET_WORD(ours, theirs) record.ours = static_cast<decltype(record.ours)>(++value);
    CAPI_WORDS(SET_WORD)
#undef SET_WORD
#define SET_STRUCT(ours, theirs) record.ours = samples.next();
    CAPI_STRUCTS(SET_STRUCT)
#undef SET_STRUCT
    record.data = reinterpret_cast<std::uintptr_t>(samples.data.data());
}

// Mirror of fillOurs. The header arguments, the start value and the order of the lists have to
// stay the same in both, or the two sides would no longer describe the same message.
void fillTheirs(_cmsg& cmsg, const Kind& kind, Samples& samples) {
    capi_cmsg_header(&cmsg, 3, kind.command, kind.subcommand, 0x1234, 0x00010101);
    unsigned value = 0x100;
// Here the second name of the pair is used; the counting is that of fillOurs.
#define SET_WORD(ours, theirs) cmsg.theirs = ++value;
    CAPI_WORDS(SET_WORD)
#undef SET_WORD
#define SET_STRUCT(ours, theirs) cmsg.theirs = const_cast<std::uint8_t*>(samples.next());
    CAPI_STRUCTS(SET_STRUCT)
#undef SET_STRUCT
    cmsg.Data = samples.data.data();
    // The data pointer is also stored as a 64-bit number, since on a 64-bit platform it doesn't
    // fit the 32-bit field, which is set to 0.
    cmsg.Data64 = reinterpret_cast<std::uintptr_t>(samples.data.data());
    cmsg.Data32 = 0;
}

// Both decoders read the bytes; every field must agree.
void expectSameFields(const Bytes& bytes) {
    // The decoded record points into the bytes passed in, so those must stay unchanged until the
    // comparisons are done.
    CapiMessage ours;
    // Zero means decoded. A failed ASSERT leaves this function but not the test that called it,
    // which goes on with its next statement.
    ASSERT_EQ(0u, decodeCapiMessage(bytes.data(), ours));
    _cmsg theirs{};
    // The copy has to live as long as theirs, whose struct pointers lead into it.
    Bytes copy = bytes; // libcapi20 takes a non-const buffer
    capi_message2cmsg(&theirs, copy.data());
    EXPECT_EQ(theirs.ApplId, ours.applId);
    EXPECT_EQ(theirs.Command, ours.command);
    EXPECT_EQ(theirs.Subcommand, ours.subcommand);
    EXPECT_EQ(theirs.Messagenumber, ours.messageNumber);
    // The address is one number in our record and a union in libcapi20's, so reading it through
    // the NCCI member gives the value to compare.
    EXPECT_EQ(theirs.adr.adrNCCI, ours.adr);
// The parameters end in an underscore because the macro body also uses the local variables ours
// and theirs. Without it the preprocessor would replace those as well. The field name is added to
// the output, as the expanded lines would otherwise be hard to tell apart.
#define SAME_WORD(ours_, theirs_) EXPECT_EQ(theirs.theirs_, ours.ours_) << #ours_;
    CAPI_WORDS(SAME_WORD)
#undef SAME_WORD
    // Structs point into each decoder's own copy of the message, so compare contents.
#define SAME_STRUCT(ours_, theirs_) EXPECT_EQ(bytesOf(theirs.theirs_), bytesOf(ours.ours_)) << #ours_;
    CAPI_STRUCTS(SAME_STRUCT)
#undef SAME_STRUCT
    EXPECT_EQ(theirs.BProtocol == CAPI_DEFAULT, ours.bProtocol == CapiCombined::Default);
    // The two sides use different types for this mark, so the comparison asks whether both see the
    // default form, not whether the values are equal.
    EXPECT_EQ(theirs.AdditionalInfo == CAPI_DEFAULT, ours.additionalInfo == CapiCombined::Default);
    // Requests and indications of DATA_B3 refer to a data block by its address; confirmations and
    // responses carry just its handle. The address itself is compared, not the bytes behind it.
    if (ours.command == CAPI_DATA_B3 && (ours.subcommand == CAPI_REQ || ours.subcommand == CAPI_IND)) {
        EXPECT_EQ(static_cast<std::uintptr_t>(theirs.Data64), ours.data);
    }
}

// Holds no state of its own. Each TEST_P below runs once for every row of kKinds.
class Libcapi20 : public testing::TestWithParam<Kind> {};

// Direction one: our encoder writes, both decoders read.
TEST_P(Libcapi20, OurMessageDecodesAlikeInBoth) {
    Samples samples;
    CapiMessage record;
    fillOurs(record, GetParam(), samples);
    Bytes bytes;
    // Stops here if the encoder refuses the record, since the decoders would then have no message
    // to compare.
    ASSERT_TRUE(encodeCapiMessage(record, bytes));
    expectSameFields(bytes);
}

// Direction two: libcapi20 writes and both read. Then our encoder writes what our decoder has
// read, and both read that again, so a field lost on the way through our record shows up in the
// second comparison.
TEST_P(Libcapi20, TheirMessageDecodesAlikeInBothAndSurvivesOurEncoder) {
    Samples samples;
    _cmsg cmsg{};
    fillTheirs(cmsg, GetParam(), samples);
    // capi_cmsg2message isn't told the size of the buffer, so the buffer must be larger than the
    // longest message the samples can give.
    Bytes buffer(4096, 0);
    capi_cmsg2message(&cmsg, buffer.data());
    // A CAPI message starts with its total length, low byte first: 0x2e, 0x00 would be 46. The
    // shift binds tighter than the or, so no brackets are needed. Cutting to that length drops the
    // unused zeros.
    buffer.resize(buffer[0] | buffer[1] << 8);
    expectSameFields(buffer);

    // Our own encoding of what we read keeps the newer optional parts.
    CapiMessage decoded;
    // The decoded structs point into buffer, which therefore must not change before the record has
    // been encoded again.
    ASSERT_EQ(0u, decodeCapiMessage(buffer.data(), decoded));
    Bytes again;
    ASSERT_TRUE(encodeCapiMessage(decoded, again));
    expectSameFields(again);
}

TEST_P(Libcapi20, DefaultCombinedStructsAgree) {
    Samples samples;
    CapiMessage record;
    fillOurs(record, GetParam(), samples);
    // Set after fillOurs, which doesn't touch these two fields. The b1, b2 and b3 values and the
    // other parts remain filled in the record, so the test also covers a default mark next to
    // filled fields.
    record.bProtocol = CapiCombined::Default;
    record.additionalInfo = CapiCombined::Default;
    Bytes bytes;
    ASSERT_TRUE(encodeCapiMessage(record, bytes));
    expectSameFields(bytes);
}

// Guards the meaning of the whole comparison: the coder linked in must not come from a file with
// capisim in its path.
TEST(Libcapi20Library, IsThePlatformsOwn) {
    Dl_info info{};
    // dladdr finds the loaded file that holds a given address, and returns 0 when it finds none,
    // unlike most calls, where 0 means success.
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&capi_cmsg2message), &info));
    EXPECT_EQ(nullptr, std::strstr(info.dli_fname, "capisim")) << info.dli_fname;
}

INSTANTIATE_TEST_SUITE_P(Messages, Libcapi20, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) {
                             // Replaces the running number in the test name by the message name,
                             // so a failure or a filter can name the message directly.
                             return std::string(info.param.name);
                         });

} // namespace
