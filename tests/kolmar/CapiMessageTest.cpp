// The CAPI message coder, registration and info texts, against byte layouts written out by hand.

#include "kolmar/CapiMessage.h"
#include "kolmar/CapiApplication.h"
#include "kolmar/IsdnConnections.h"
#include "tests/kolmar/FakeCapiBinding.h"
#include "tests/kolmar/RecordingCallbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A refused record is reported as a test failure but does not stop the test, and the caller still
// gets whatever bytes were produced.
Bytes encode(CapiMessage record) {
    Bytes bytes;
    EXPECT_TRUE(encodeCapiMessage(record, bytes));
    return bytes;
}

// Fills in the total length, low byte first, so a layout can be written with zeros in its first
// two places. The CONNECT_IND further down has 37 bytes and so starts 0x25 0x00. The input needs
// at least those two bytes.
Bytes withLength(Bytes bytes) {
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    bytes[1] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return bytes;
}

// The whole path from Connect down to the bytes handed to the binding. The parts add up to the
// stated length: 8 header, 4 controller, 2 CIP, 5 called number, 3 empty structs, 10 B protocol, 3
// empty structs and 5 Additional info make 40, which is 0x28.
TEST(CapiMessage, ConnectReqForNumber891HasTheWorkedBytes) {
    FakeCapi fake;
    CapiApplication capi(std::make_unique<FakeCapiBinding>(fake));
    // Registration comes before Connect because the application number it yields goes into bytes 2
    // and 3 of the message, here 01 00.
    ASSERT_EQ(1, capi.RegisterCAPI());
    RecordingCallbacks callbacks;
    IsdnConnections connections(capi, callbacks);
    int id = -1;
    // The null arguments must still leave their place in the message: an absent struct is sent as
    // a single zero length byte, since the fields after it are found only by walking the lengths.
    ASSERT_EQ(0u, connections.Connect(id, "891", nullptr, 4, 0, 0, 0, nullptr));
    ASSERT_EQ(1u, fake.put.size());
    const Bytes expected = {
        0x28, 0x00, 0x01, 0x00, 0x02, 0x80, 0x00, 0x00,             // header, message number = entry 0
        0x01, 0x00, 0x00, 0x00,                                     // controller 1
        0x02, 0x00,                                                 // CIP value 2
        0x04, 0x81, '8',  '9',  '1',                                // called party number
        0x00, 0x00, 0x00,                                           // calling number, both subaddresses
        0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // B protocol
        0x00, 0x00, 0x00,                                           // BC, LLC, HLC
        0x04, 0x00, 0x00, 0x00, 0x00};                              // Additional info
    EXPECT_EQ(expected, fake.put[0]);
}

// B protocol whose B1 configuration has `size` content bytes: the composed content is 9 + size.
struct ComposedCase {
    // Content only, without the struct's own length byte. Up to 254 that length fits one byte,
    // because 0xFF there announces the long form.
    std::size_t b1ConfigurationSize;
    Bytes composedStart; // the bytes that open the B protocol struct
};

class ComposedStruct : public testing::TestWithParam<ComposedCase> {};

// A struct's length takes one byte up to 254. From 255 on it is 0xFF followed by a word, low byte
// first. The fixed 9 bytes of the B protocol are three protocol words and the length bytes of
// three configurations.
TEST_P(ComposedStruct, LongFormFrom255BytesAndRoundTrips) {
    Bytes configuration(1 + GetParam().b1ConfigurationSize, 0x5A);
    // CAPI structs carry their length in front, so the buffer is one byte longer than its content:
    // size 245 gives 0xF5 and then 245 filler bytes.
    configuration[0] = static_cast<std::uint8_t>(GetParam().b1ConfigurationSize);
    CapiMessage record;
    initHeader(record, 1, CAPI_CONNECT, CAPI_RESP, 7, 0x101);
    record.b1Configuration = configuration.data();
    // Only the B1 configuration is set. The other parts of the B protocol are left as the record
    // starts out, which makes them zero words and empty structs in the output.
    Bytes bytes = encode(record);
    // header, PLCI and Reject come first
    Bytes start(bytes.begin() + 14, bytes.begin() + 14 + GetParam().composedStart.size());
    // The compared bytes begin at offset 14: 8 of header, 4 of PLCI and 2 of Reject.
    EXPECT_EQ(GetParam().composedStart, start);

    CapiMessage decoded;
    ASSERT_EQ(0u, decodeCapiMessage(bytes.data(), decoded));
    EXPECT_EQ(CapiCombined::Compose, decoded.bProtocol);
    ASSERT_NE(nullptr, decoded.b1Configuration);
    // The comparison includes the length byte, so a decoded struct pointer has to point at the
    // length and not at the content behind it.
    EXPECT_EQ(0, std::memcmp(configuration.data(), decoded.b1Configuration, configuration.size()));
    EXPECT_EQ(0, decoded.b2Configuration[0]);
    EXPECT_EQ(CapiCombined::Compose, decoded.additionalInfo);
    // Encoding the decoded record again must choose the same length form, so no field may be lost
    // or changed on the way through.
    EXPECT_EQ(bytes, encode(decoded));
}

// Both sides of the limit, then a length whose high byte is not zero. 245 + 9 = 254 stays short as
// 0xFE; 246 + 9 = 255 becomes FF FF 00; 254 + 9 = 263 = 0x0107 becomes FF 07 01. The zeros after
// that belong to the first protocol word.
INSTANTIATE_TEST_SUITE_P(Sizes, ComposedStruct,
                         testing::Values(ComposedCase{245, {0xFE, 0x00, 0x00}},
                                         ComposedCase{246, {0xFF, 0xFF, 0x00, 0x00}},
                                         ComposedCase{254, {0xFF, 0x07, 0x01, 0x00}}));

// An empty struct is present with length 0, so the pointer is set and its first byte can be read.
// A message that ends before that byte is refused instead, as the case StructMissing shows.
TEST(CapiMessage, EmptyNcpiDecodesToAZeroLengthByte) {
    const Bytes bytes = {0x0D, 0x00, 0x01, 0x00, 0x82, 0x82, 0x05, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00};
    CapiMessage record;
    ASSERT_EQ(0u, decodeCapiMessage(bytes.data(), record));
    ASSERT_NE(nullptr, record.ncpi);
    EXPECT_EQ(0, record.ncpi[0]);
    EXPECT_EQ(0x00010101u, record.adr);
    EXPECT_EQ(5, record.messageNumber);
}

// A combined struct left at Default shrinks to one zero byte, giving 12 + 1 = 13 bytes (0x0D). A
// composed Additional info takes five bytes even when all its parts are empty, as in the
// CONNECT_REQ above, so the two forms stay distinguishable when decoding.
TEST(CapiMessage, DefaultCombinedStructsAreOneZeroByteAndDecodeAsDefault) {
    CapiMessage record;
    initHeader(record, 1, CAPI_DISCONNECT, CAPI_REQ, 0, 0x101);
    record.additionalInfo = CapiCombined::Default;
    Bytes bytes = encode(record);
    EXPECT_EQ((Bytes{0x0D, 0x00, 0x01, 0x00, 0x04, 0x80, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}), bytes);
    CapiMessage decoded;
    ASSERT_EQ(0u, decodeCapiMessage(bytes.data(), decoded));
    EXPECT_EQ(CapiCombined::Default, decoded.additionalInfo);
}

// The Data field has 32 bits and cannot hold a 64-bit pointer, so such builds append the 8-byte
// Data64: 22 bytes become 30. The decoder has to tell the two forms apart by the stated length.
TEST(CapiMessage, DataTakesItsAddressFromData64WhenTheMessageHoldsIt) {
    const Bytes data = {1, 2, 3};
    CapiMessage record;
    initHeader(record, 1, CAPI_DATA_B3, CAPI_IND, 3, 0x10101);
    record.data = reinterpret_cast<std::uintptr_t>(data.data());
    record.dataLength = 3;
    record.dataHandle = 9;
    Bytes bytes = encode(record);
    ASSERT_EQ(sizeof(std::uintptr_t) > 4 ? 30u : 22u, bytes.size());
    CapiMessage decoded;
    ASSERT_EQ(0u, decodeCapiMessage(bytes.data(), decoded));
    EXPECT_EQ(record.data, decoded.data);
    EXPECT_EQ(9, decoded.dataHandle);

    // A 32-bit controller's form: Data only.
    Bytes shortForm = {0x16, 0x00, 0x01, 0x00, 0x86, 0x82, 0x03, 0x00, 0x01, 0x01, 0x01,
                       0x00, 0x78, 0x56, 0x34, 0x12, 0x03, 0x00, 0x09, 0x00, 0x00, 0x00};
    // The record still holds the address from the first decode, so this also shows that the short
    // form replaces it. 78 56 34 12 is read low byte first as 0x12345678.
    ASSERT_EQ(0u, decodeCapiMessage(shortForm.data(), decoded));
    EXPECT_EQ(0x12345678u, decoded.data);
}

// Additional info holds four empty parts and then Sending complete with 2 bytes of content: 4 + 3
// = 7, its stated length. The second calling number follows as the last struct of the message.
TEST(CapiMessage, NewerOptionalPartsAreReadWhenPresent) {
    // CONNECT_IND with a Second calling party number and an Additional info with Sending complete.
    Bytes bytes = withLength({0x00, 0x00, 0x01, 0x00, 0x02, 0x82, 0x01, 0x00,
                              0x01, 0x01, 0x00, 0x00, 0x02, 0x00,             // CIP value
                              0x02, 0x81, '1',                                // called
                              0x03, 0x00, 0x80, '2',                          // calling
                              0x00, 0x00, 0x00, 0x00, 0x00,                   // subaddresses, BC, LLC, HLC
                              0x07, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, // Additional info
                              0x02, 0x00, 0x80});                             // Second calling party number
    CapiMessage record;
    ASSERT_EQ(0u, decodeCapiMessage(bytes.data(), record));
    ASSERT_NE(nullptr, record.sendingComplete);
    EXPECT_EQ(2, record.sendingComplete[0]);
    ASSERT_NE(nullptr, record.secondCallingPartyNumber);
    EXPECT_EQ(2, record.secondCallingPartyNumber[0]);
    // The first calling number keeps its own digit, so the second one has not been written over
    // it.
    EXPECT_EQ('2', record.callingPartyNumber[3]);
}

struct MalformedCase {
    const char* name;
    Bytes bytes; // exactly as long as the buffer the library hands over
};

class MalformedMessage : public testing::TestWithParam<MalformedCase> {};

// Nothing is read beyond the stated length (the buffers are exactly that long, so AddressSanitizer
// sees any overrun) and the record keeps what it held.
TEST_P(MalformedMessage, IsRefusedAndLeavesTheRecordUnchanged) {
    // Every field checked below gets a value that differs from the messages' own. Most cases have
    // a readable header and fail only later, so a decoder that filled the record while reading
    // would be caught here.
    CapiMessage record;
    initHeader(record, 0x4242, CAPI_INFO, CAPI_IND, 0x4343, 0x44444444);
    record.infoNumber = 0x4545;
    ASSERT_EQ(kCapiIllegalParameterCoding, decodeCapiMessage(GetParam().bytes.data(), record));
    EXPECT_EQ(0x4242, record.applId);
    EXPECT_EQ(CAPI_INFO, record.command);
    EXPECT_EQ(0x4343, record.messageNumber);
    EXPECT_EQ(0x44444444u, record.adr);
    EXPECT_EQ(0x4545, record.infoNumber);
}

// The cases cut a message at each kind of boundary: header, word, short struct, long struct and
// its length word. PartPastItsCombinedStruct differs: the 3 bytes its part claims do exist in the
// message, but they reach beyond the 2 bytes of the enclosing struct, so each part must be checked
// against its container and not just against the message end.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedMessage,
    testing::Values(
        MalformedCase{"ShorterThanHeaderAndAddress",
                      {0x0B, 0x00, 0x01, 0x00, 0x02, 0x81, 0x00, 0x00, 0x01, 0x01, 0x00}},
        MalformedCase{"StatedLengthZero", {0x00, 0x00}},
        MalformedCase{"WordMissing",
                      {0x0C, 0x00, 0x01, 0x00, 0x02, 0x81, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00}},
        MalformedCase{"WordCutByStatedLength",
                      {0x0D, 0x00, 0x01, 0x00, 0x02, 0x81, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}},
        MalformedCase{"StructPastTheEnd",
                      {0x0E, 0x00, 0x01, 0x00, 0x82, 0x82, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x05, 0x01}},
        MalformedCase{
            "LongStructPastTheEnd",
            {0x0F, 0x00, 0x01, 0x00, 0x82, 0x82, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0xFF, 0x00, 0x01}},
        MalformedCase{"LongStructLengthCut",
                      {0x0E, 0x00, 0x01, 0x00, 0x82, 0x82, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0xFF, 0x00}},
        MalformedCase{"StructMissing",
                      {0x0C, 0x00, 0x01, 0x00, 0x82, 0x82, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00}},
        // Additional info says 2 bytes, its first part claims 3.
        MalformedCase{"PartPastItsCombinedStruct",
                      {0x11, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x02, 0x03,
                       0x00, 0x00, 0x00}},
        MalformedCase{"CallingNumberPastTheEnd",
                      {0x13, 0x00, 0x01, 0x00, 0x02, 0x82, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00,
                       0x00, 0x20, 0x00, 0x80, '1'}}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// An unknown command is no error. The two bytes after the address are left uninterpreted, and the
// caller can still see which command came and for which address.
TEST(CapiMessage, UnknownCommandDecodesItsHeaderAndAddress) {
    const Bytes bytes = {0x0E, 0x00, 0x01, 0x00, 0x41, 0x82, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    CapiMessage record;
    ASSERT_EQ(0u, decodeCapiMessage(bytes.data(), record));
    EXPECT_EQ(0x41, record.command);
    EXPECT_EQ(1u, record.adr);
}

// Several codes share one text, so the text cannot serve to tell success from failure. In the
// 0x34xx range the low byte is the network's cause with its top bit set: 0x90 is cause 16, 0xFF is
// cause 127.
TEST(CapiInfoText, Table) {
    const struct {
        std::uint16_t code;
        const char* text;
    } cases[] = {
        {0x0000, "No additional information"},
        {0x3480, "No additional information"},
        {0xFFFF, "No additional information"},
        {0x1009, "CAPI not installed"},
        {0x1109, "CAPI not installed"},
        {0x0001, "NCPI not supported by current protocol, NCPI ignored"},
        {0x1104, "Queue is empty"},
        {0x2007, "Illegal message parameter coding"},
        {0x3490, "Normal call clearing"},
        {0x34FF, "Interworking, unspecified"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.text, CapiInfoText(c.code)) << std::hex << c.code;
    }
}

// Answers for the fake driver, the return value they lead to and the exact console output. The
// expected value is the number of controllers, or 0 when registration fails.
struct RegisterCase {
    const char* name;
    std::uint32_t installed;
    std::uint16_t controllers;
    std::uint32_t registerResult;
    int expected;
    const char* out;
};

class Registration : public testing::TestWithParam<RegisterCase> {};

// The three answers are asked for in turn and the first bad one ends the attempt, so each failing
// case has just one bad value and gets one line. The application number stays 0 unless
// registration succeeds.
TEST_P(Registration, ResultAndLines) {
    FakeCapi fake;
    fake.installedResult = GetParam().installed;
    fake.controllers = GetParam().controllers;
    fake.registerResult = GetParam().registerResult;
    CapiApplication capi(std::make_unique<FakeCapiBinding>(fake));
    testing::internal::CaptureStdout();
    int result = capi.RegisterCAPI();
    EXPECT_EQ(GetParam().out, testing::internal::GetCapturedStdout());
    EXPECT_EQ(GetParam().expected, result);
    EXPECT_EQ(GetParam().expected != 0 ? 1 : 0, capi.applicationId());
}

// The refusal code is printed in hexadecimal without a prefix, so 0x1001 appears as 1001.
INSTANTIATE_TEST_SUITE_P(
    Cases, Registration,
    testing::Values(RegisterCase{"Registered", 0, 2, 0, 2, ""},
                    RegisterCase{"NotInstalled", 0x1009, 1, 0, 0, "\nError: ISDN-driver not installed\n"},
                    RegisterCase{"NoController", 0, 0, 0, 0, "\nError: No ISDN-controller installed\n"},
                    RegisterCase{
                        "Refused", 0, 1, 0x1001, 0,
                        "\nError: registering the application in function RegisterCAPI, code: 1001\n"}),
    [](const testing::TestParamInfo<RegisterCase>& info) { return std::string(info.param.name); });

TEST(CapiApplication, RegistersWithTheAgreedSizesAndRefusesAMalformedFetchWithALine) {
    FakeCapi fake;
    CapiApplication capi(std::make_unique<FakeCapiBinding>(fake));
    ASSERT_EQ(1, capi.RegisterCAPI());
    EXPECT_EQ(3072u, fake.lastMessageBufferSize);

    // A CONNECT_CONF of 12 bytes, header and PLCI only, which lacks its Info word.
    fake.queueBytes({0x0C, 0x00, 0x01, 0x00, 0x02, 0x81, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00});
    CapiMessage record;
    testing::internal::CaptureStdout();
    EXPECT_EQ(kCapiIllegalParameterCoding, capi.CAPI_GET_CMSG(record, capi.applicationId()));
    EXPECT_EQ("Error: message of length 12 refused, 0x2007 'Illegal message parameter coding', function "
              "CAPI_GET_CMSG\n",
              testing::internal::GetCapturedStdout());
    // The refused message has been taken off the queue, so the next fetch finds it empty and one
    // bad message cannot block those behind it.
    EXPECT_EQ(kCapiQueueEmpty, capi.CAPI_GET_CMSG(record, capi.applicationId()));
}

} // namespace
