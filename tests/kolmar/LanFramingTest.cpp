// The 2-byte-length framing of the CSTA server's connection.

#include "kolmar/LanFraming.h"
#include "foundation/FData.h"
#include "foundation/FObject.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes out of the FData, so the result stays usable after the object has been
// released.
Bytes bytesOf(FData* data) {
    return Bytes(data->bytes(), data->bytes() + data->length());
}

// One run of the cutter: input is what has arrived so far, messages are the payloads expected
// without their length bytes, and rest is what must stay in the buffer for a later call.
struct CutCase {
    const char* name;
    Bytes input;
    std::vector<Bytes> messages;
    Bytes rest;
};

class LanCutTest : public ::testing::TestWithParam<CutCase> {
protected:
    void TearDown() override { FAutoreleasePool::currentPool()->drain(); }
};

TEST_P(LanCutTest, CutsWholeMessagesAndKeepsTheRest) {
    const CutCase& c = GetParam();
    FRef<FMutableData> buffer(new FMutableData(c.input.data(), static_cast<std::uint32_t>(c.input.size())));
    std::vector<Bytes> cut;
    // Returning true asks for the next message. The payload is copied inside the callback, so the
    // comparison below doesn't depend on how long the message object lives.
    cutLanMessages(buffer, [&](FData* message) {
        cut.push_back(bytesOf(message));
        return true;
    });
    EXPECT_EQ(cut, c.messages);
    EXPECT_EQ(bytesOf(buffer.get()), c.rest);
}

// A message of 0x901 bytes, over the 2048 of a CAPI data block.
Bytes longPayload() {
    Bytes bytes;
    // 0x901 is 2305, so the cast wraps after 255 and the pattern of 256 values repeats nine times,
    // with one more byte at the end.
    for (int i = 0; i < 0x901; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i));
    }
    return bytes;
}

Bytes longMessage() {
    // Read with the high byte first this is 9 * 256 + 1 = 2305, the size of the payload. Swapped
    // bytes would give 265.
    Bytes bytes{0x09, 0x01};
    Bytes payload = longPayload();
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A length of zero still makes a whole message, which is handed over as an empty payload. It must
// neither be skipped nor end the cutting, as the row with an empty message between two others
// shows.
INSTANTIATE_TEST_SUITE_P(
    Lan, LanCutTest,
    ::testing::Values(
        CutCase{"Nothing", {}, {}, {}}, CutCase{"OneLengthByte", {0x00}, {}, {0x00}},
        CutCase{"IncompleteMessage", {0x00, 0x03, 0x41, 0x42}, {}, {0x00, 0x03, 0x41, 0x42}},
        CutCase{
            "OneAndAHalf", {0x00, 0x02, 0x41, 0x42, 0x00, 0x03, 0x43}, {{0x41, 0x42}}, {0x00, 0x03, 0x43}},
        CutCase{"EmptyMessage", {0x00, 0x00}, {{}}, {}},
        CutCase{
            "EmptyBetweenTwo", {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02}, {{0x01}, {}, {0x02}}, {}},
        CutCase{"HighLengthByte", longMessage(), {longPayload()}, {}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST(LanCut, StopsWhenTheTakerRefusesAndKeepsWhatFollows) {
    Bytes input{0x00, 0x01, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01, 0x03};
    FRef<FMutableData> buffer(new FMutableData(input.data(), static_cast<std::uint32_t>(input.size())));
    int taken = 0;
    // The first call makes taken 1 and returns true, the second makes it 2 and returns false. The
    // refused second message has been used up all the same, so just the third one, with its length
    // bytes, is left.
    cutLanMessages(buffer, [&](FData*) { return ++taken < 2; });
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(bytesOf(buffer.get()), (Bytes{0x00, 0x01, 0x03}));
    FAutoreleasePool::currentPool()->drain();
}

TEST(LanMessage, CarriesTheLengthMostSignificantByteFirst) {
    // 300 is 0x012c, so both length bytes are non-zero and different, and a swap would show.
    Bytes payload(300, 0x5a);
    FRef<FMutableData> message(newLanMessage(payload.data(), static_cast<std::uint32_t>(payload.size())));
    Bytes expected{0x01, 0x2c};
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(bytesOf(message.get()), expected);
    // A null pointer is allowed with a length of 0, and gives the two length bytes alone.
    FRef<FMutableData> empty(newLanMessage(nullptr, 0));
    EXPECT_EQ(bytesOf(empty.get()), (Bytes{0x00, 0x00}));
}

} // namespace
