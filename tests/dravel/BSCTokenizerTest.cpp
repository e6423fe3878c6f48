#include "dravel/BSCTokenizer.h"
#include "dravel/A6BSCTokenizer.h"
#include "tests/dravel/TokenizerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace tokenizer_test;

namespace {

// Both wrap the payload in DLE STX and DLE ETX and double a DLE inside it. Sum ends with one
// checksum byte. ShiftXor puts a length byte before the payload, escapes DC1 and DC3 as DLE 'A'
// and DLE 'C', and ends with two checksum bytes, low byte first.
enum class Variant { Sum, ShiftXor };

// Both variants are handed out as the base class, so the tests reach the A6 behaviour through the
// same calls.
FRef<BSCTokenizer> makeTokenizer(Variant variant) {
    if (variant == Variant::Sum) {
        return FRef<BSCTokenizer>(new BSCTokenizer());
    }
    return FRef<BSCTokenizer>(new A6BSCTokenizer());
}

// Has to match the class names exactly: besides labelling failures, it is compared with
// className().
const char* variantName(Variant variant) {
    return variant == Variant::Sum ? "BSCTokenizer" : "A6BSCTokenizer";
}

class BSCTokenizerTest : public GlobalLogTest {
protected:
    // Appends the bytes and answers the next token.
    static int feed(BSCTokenizer* tokenizer, const Bytes& bytes) {
        // Answers one token per call; whatever follows it in the bytes stays buffered for the next
        // call.
        tokenizer->appendData(dataOf(bytes).get());
        return tokenizer->getNextToken();
    }
};

// One payload and its exact bytes on the line, used as expected output when framing and as input
// when reading.
struct WorkedFrame {
    Variant variant;
    Bytes payload;
    Bytes frame;
};

// Framing a payload gives the frame on the line, and cutting that frame gives the payload back.
TEST_F(BSCTokenizerTest, WorkedFramesBothWays) {
    // The sum covers the escaped bytes after DLE STX up to and including ETX: 01 10 10 02 10 03
    // add up to 36. ShiftXor takes the same range, length byte included, and for each byte XORs it
    // in and shifts left by one, within 16 bits. For the empty payload 00 10 03 this gives 0000,
    // 0020, 0046, sent as 46 00. The shift leaves the low byte even, so just the high byte can
    // turn out as DC1 or DC3.
    const WorkedFrame cases[] = {
        {Variant::Sum, {}, {0x10, 0x02, 0x10, 0x03, 0x13}},
        {Variant::Sum, {0x01, 0x10, 0x02}, {0x10, 0x02, 0x01, 0x10, 0x10, 0x02, 0x10, 0x03, 0x36}},
        {Variant::Sum, {0x10, 0x10, 0x03}, {0x10, 0x02, 0x10, 0x10, 0x10, 0x10, 0x03, 0x10, 0x03, 0x56}},
        // The sum variant sends the flow-control characters as they are.
        {Variant::Sum, {0x11, 0x13, 0x03}, {0x10, 0x02, 0x11, 0x13, 0x03, 0x10, 0x03, 0x3a}},
        {Variant::ShiftXor,
         {0x01, 0x11, 0x13},
         {0x10, 0x02, 0x03, 0x01, 0x10, 0x41, 0x10, 0x43, 0x10, 0x03, 0xfe, 0x0c}},
        {Variant::ShiftXor, {}, {0x10, 0x02, 0x00, 0x10, 0x03, 0x46, 0x00}},
        {Variant::ShiftXor,
         {0x10, 0x41, 0x03},
         {0x10, 0x02, 0x03, 0x10, 0x10, 0x41, 0x03, 0x10, 0x03, 0xce, 0x03}},
        // Checksums whose high byte is DC1 or DC3 go out as the escape letters.
        {Variant::ShiftXor, {0x80, 0x10}, {0x10, 0x02, 0x02, 0x80, 0x10, 0x10, 0x10, 0x03, 0x46, 0x41}},
        {Variant::ShiftXor, {0x80, 0x11}, {0x10, 0x02, 0x02, 0x80, 0x10, 0x41, 0x10, 0x03, 0xce, 0x43}},
        // The length byte is escaped like the payload.
        {Variant::ShiftXor, Bytes(16, 0x20),
         concat({{0x10, 0x02, 0x10, 0x10}, Bytes(16, 0x20), {0x10, 0x03, 0x46, 0xff}})},
        {Variant::ShiftXor, Bytes(17, 0x20),
         concat({{0x10, 0x02, 0x10, 0x41}, Bytes(17, 0x20), {0x10, 0x03, 0x46, 0xff}})},
        {Variant::ShiftXor, Bytes(19, 0x20),
         concat({{0x10, 0x02, 0x10, 0x43}, Bytes(19, 0x20), {0x10, 0x03, 0x46, 0xff}})},
    };
    for (const WorkedFrame& c : cases) {
        FRef<BSCTokenizer> tokenizer = makeTokenizer(c.variant);
        SCOPED_TRACE(variantName(c.variant));
        SCOPED_TRACE(text(dataOf(c.frame)->spacedHexDescription()));
        // Framing and reading use the same tokenizer, so this also shows that frameMessage()
        // leaves nothing in the receive buffer.
        EXPECT_EQ(bytesOf(tokenizer->frameMessage(dataOf(c.payload).get())), c.frame);
        EXPECT_EQ(feed(tokenizer.get(), c.frame), BSCTokenizer::TT_MESSAGE);
        EXPECT_EQ(bytesOf(tokenizer->tokenMessage()), c.payload);
        // The frame must be consumed with its checksum; a byte left over would show in the buffer
        // line or spoil the next token.
        EXPECT_EQ(tokenizer->getNextToken(), BSCTokenizer::TT_PENDING);
        EXPECT_EQ(bufferLine(tokenizer.get()), "Buffer: <>\n");
    }
    EXPECT_TRUE(globalLog->lines.empty());
}

// Every byte value, a long payload whose length byte wraps, and escapes next to each other.
TEST_F(BSCTokenizerTest, LargePayloadsRoundTrip) {
    Bytes everyByte;
    for (int value = 0; value < 256; ++value) {
        everyByte.push_back(std::uint8_t(value));
    }
    // The second payload has 256 + 256 + 44 = 556 bytes, more than a single length byte can
    // express, so the end has to be found by DLE ETX and not by counting. The last payload
    // contains DLE ETX and DLE STX themselves, which are harmless once their DLEs are doubled.
    const Bytes payloads[] = {everyByte,
                              concat({everyByte, everyByte, Bytes(44, 0x10)}),
                              Bytes(300, 0x13),
                              {0x10, 0x11, 0x13, 0x10, 0x03, 0x10, 0x02}};
    for (Variant variant : {Variant::Sum, Variant::ShiftXor}) {
        for (const Bytes& payload : payloads) {
            SCOPED_TRACE(variantName(variant));
            SCOPED_TRACE(payload.size());
            FRef<BSCTokenizer> tokenizer = makeTokenizer(variant);
            Bytes frame = bytesOf(tokenizer->frameMessage(dataOf(payload).get()));
            if (variant == Variant::ShiftXor) {
                // No raw DC1 or DC3 may go out anywhere in an A6 frame, length byte and checksum
                // included. The sum variant is left out because it sends them as they are.
                for (std::uint8_t byte : frame) {
                    ASSERT_NE(byte, 0x11);
                    ASSERT_NE(byte, 0x13);
                }
            }
            ASSERT_EQ(feed(tokenizer.get(), frame), BSCTokenizer::TT_MESSAGE);
            EXPECT_EQ(bytesOf(tokenizer->tokenMessage()), payload);
        }
    }
}

TEST_F(BSCTokenizerTest, AFrameKeptByItsTakerIsNotChangedByTheNextOnes) {
    // A frame that no one holds any more is filled again for the next payload, longer or shorter.
    struct Payload {
        Bytes bytes;
        bool kept;
    };
    const Payload payloads[] = {{{0x01}, false},          {Bytes(40, 0x10), true}, {{0x02, 0x03}, false},
                                {Bytes(90, 0x04), false}, {{0x05}, true},          {Bytes(3, 0x10), true}};
    for (Variant variant : {Variant::Sum, Variant::ShiftXor}) {
        SCOPED_TRACE(variantName(variant));
        FRef<BSCTokenizer> tokenizer = makeTokenizer(variant);
        FRef<BSCTokenizer> fresh = makeTokenizer(variant);
        std::vector<std::pair<FRef<FData>, Bytes>> kept;
        for (const Payload& payload : payloads) {
            FData* frame = tokenizer->frameMessage(dataOf(payload.bytes).get());
            Bytes expected = bytesOf(fresh->frameMessage(dataOf(payload.bytes).get()));
            EXPECT_EQ(bytesOf(frame), expected);
            EXPECT_TRUE(frame->className()->isEqualToCString("FMutableData"));
            if (payload.kept) {
                kept.emplace_back(FRef<FData>::retain(frame), expected);
            }
            FAutoreleasePool::currentPool()->drain();
        }
        for (const auto& [frame, expected] : kept) {
            EXPECT_EQ(bytesOf(frame.get()), expected);
        }
    }
}

// A frame written by hand and the payload it must give; what labels the case in a failure.
struct ReceivedFrame {
    const char* what;
    Variant variant;
    Bytes frame;
    Bytes payload;
};

// Frames as a PBX may send them, beyond what frameMessage produces.
TEST_F(BSCTokenizerTest, ReceivedFramesGivePayload) {
    // In the first frame 10 10 is read as one DLE, the 03 after it is plain payload, and 10 41
    // becomes 11; the next DLE is unpaired, so its ETX ends the frame. In the second the length
    // byte says 2 while one payload byte follows. Its checksum still fits: 02 01 10 03 gives 04,
    // 0a, 34, 6e.
    const ReceivedFrame cases[] = {
        {"an escaped DLE before an ETX is payload, and DLE 'A' after it",
         Variant::ShiftXor,
         {0x10, 0x02, 0x03, 0x10, 0x10, 0x03, 0x10, 0x41, 0x10, 0x03, 0x2e, 0x0c},
         {0x10, 0x03, 0x11}},
        {"the length byte is not checked",
         Variant::ShiftXor,
         {0x10, 0x02, 0x02, 0x01, 0x10, 0x03, 0x6e, 0x00},
         {0x01}},
    };
    for (const ReceivedFrame& c : cases) {
        SCOPED_TRACE(c.what);
        FRef<BSCTokenizer> tokenizer = makeTokenizer(c.variant);
        EXPECT_EQ(feed(tokenizer.get(), c.frame), BSCTokenizer::TT_MESSAGE);
        EXPECT_EQ(bytesOf(tokenizer->tokenMessage()), c.payload);
    }
}

TEST_F(BSCTokenizerTest, FrameDeliveredOneBytePerAppend) {
    for (Variant variant : {Variant::Sum, Variant::ShiftXor}) {
        SCOPED_TRACE(variantName(variant));
        // DLEs have to be paired from the start of the frame. Looking just at the last two bytes
        // would take the second DLE of 10 10 and the 03 after it for the end.
        FRef<BSCTokenizer> tokenizer = makeTokenizer(variant);
        // An escaped DLE before an ETX of the payload looks like a frame end and is none.
        const Bytes payload = {0x26, 0x80, 0x03, 0x10, 0x03, 0x11, 0x13};
        Bytes frame = bytesOf(tokenizer->frameMessage(dataOf(payload).get()));
        // Stops before the last byte; each shorter prefix, even one holding the first of two
        // checksum bytes, must wait. The assertion ends the test at the first byte answered too
        // early.
        for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
            ASSERT_EQ(feed(tokenizer.get(), {frame[i]}), BSCTokenizer::TT_PENDING) << "after byte " << i;
        }
        EXPECT_EQ(feed(tokenizer.get(), {frame.back()}), BSCTokenizer::TT_MESSAGE);
        EXPECT_EQ(bytesOf(tokenizer->tokenMessage()), payload);
        EXPECT_EQ(tokenizer->getNextToken(), BSCTokenizer::TT_PENDING);
    }
}

// A chunk appended in one go and the tokens it holds.
struct TokenSequence {
    const char* what;
    Bytes chunk;
    std::vector<int> tokens; // answered by successive calls, TT_PENDING last
};

TEST_F(BSCTokenizerTest, TokensCutOnePerCall) {
    const Bytes first = {0x10, 0x02, 0x01, 0x10, 0x03, 0x14};
    const Bytes second = {0x10, 0x02, 0x02, 0x10, 0x03, 0x15};
    // NAK is the single byte 15; the other control frames are DLE and a second byte. The last
    // three chunks could each still grow into something valid, so they must neither give a token
    // nor be thrown away.
    const TokenSequence cases[] = {
        {"two frames and an ACK0",
         concat({first, second, {0x10, 0x30}}),
         {BSCTokenizer::TT_MESSAGE, BSCTokenizer::TT_MESSAGE, BSCTokenizer::TT_ACK0,
          BSCTokenizer::TT_PENDING}},
        {"NAK then ACK0",
         {0x15, 0x10, 0x30},
         {BSCTokenizer::TT_NAK, BSCTokenizer::TT_ACK0, BSCTokenizer::TT_PENDING}},
        {"every control frame",
         {0x10, 0x31, 0x10, 0x05, 0x15, 0x10, 0x30},
         {BSCTokenizer::TT_ACK1, BSCTokenizer::TT_ENQ, BSCTokenizer::TT_NAK, BSCTokenizer::TT_ACK0,
          BSCTokenizer::TT_PENDING}},
        {"a control frame after a frame",
         concat({first, {0x10, 0x05}}),
         {BSCTokenizer::TT_MESSAGE, BSCTokenizer::TT_ENQ, BSCTokenizer::TT_PENDING}},
        {"a lone DLE waits", {0x10}, {BSCTokenizer::TT_PENDING}},
        {"a frame too short to judge waits", {0x10, 0x02, 0x10, 0x03}, {BSCTokenizer::TT_PENDING}},
        {"a frame without its checksum waits", {0x10, 0x02, 0x01, 0x10, 0x03}, {BSCTokenizer::TT_PENDING}},
    };
    for (const TokenSequence& c : cases) {
        SCOPED_TRACE(c.what);
        FRef<BSCTokenizer> tokenizer(new BSCTokenizer());
        tokenizer->appendData(dataOf(c.chunk).get());
        std::vector<int> tokens;
        // Ends at TT_PENDING or once as many tokens are read as expected. The second condition
        // keeps a tokenizer that never answers TT_PENDING from looping for ever; the comparison
        // then fails on the last token.
        do {
            tokens.push_back(tokenizer->getNextToken());
        } while (tokens.back() != BSCTokenizer::TT_PENDING && tokens.size() < c.tokens.size());
        EXPECT_EQ(tokens, c.tokens);
    }
}

TEST_F(BSCTokenizerTest, TwoFramesKeepTheirOwnPayloads) {
    FRef<BSCTokenizer> tokenizer(new BSCTokenizer());
    tokenizer->appendData(
        dataOf({0x10, 0x02, 0x01, 0x10, 0x03, 0x14, 0x10, 0x02, 0x02, 0x10, 0x03, 0x15}).get());
    // The payload has to be read before the next call, because the next good frame replaces
    // tokenMessage().
    ASSERT_EQ(tokenizer->getNextToken(), BSCTokenizer::TT_MESSAGE);
    EXPECT_EQ(bytesOf(tokenizer->tokenMessage()), Bytes{0x01});
    ASSERT_EQ(tokenizer->getNextToken(), BSCTokenizer::TT_MESSAGE);
    EXPECT_EQ(bytesOf(tokenizer->tokenMessage()), Bytes{0x02});
}

// A whole frame whose checksum has not arrived stays in the buffer until it does.
TEST_F(BSCTokenizerTest, FrameWithoutChecksumStaysUnconsumed) {
    const Bytes frames[] = {{0x10, 0x02, 0x01, 0x10, 0x10, 0x02, 0x10, 0x03, 0x36},
                            {0x10, 0x02, 0x03, 0x01, 0x10, 0x41, 0x10, 0x43, 0x10, 0x03, 0xfe, 0x0c}};
    const Variant variants[] = {Variant::Sum, Variant::ShiftXor};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(variantName(variants[i]));
        FRef<BSCTokenizer> tokenizer = makeTokenizer(variants[i]);
        // Cuts one byte. For the sum variant that is the whole checksum; for the A6 variant the
        // low byte fe is already there and the high byte 0c is missing.
        Bytes withoutChecksum(frames[i].begin(), frames[i].end() - 1);
        EXPECT_EQ(feed(tokenizer.get(), withoutChecksum), BSCTokenizer::TT_PENDING);
        EXPECT_EQ(bufferLine(tokenizer.get()),
                  "Buffer: " + text(dataOf(withoutChecksum)->description()) + "\n");
        // One byte completes the frame, which works just because the earlier bytes were kept.
        EXPECT_EQ(feed(tokenizer.get(), {frames[i].back()}), BSCTokenizer::TT_MESSAGE);
        EXPECT_EQ(bufferLine(tokenizer.get()), "Buffer: <>\n");
    }
}

struct InvalidStart {
    const char* what;
    Bytes chunk;
    bool goodFrameAfter; // the variant's frame of payload 01 follows the chunk
    const char* position;
    int dropped; // bytes dropped before the next token; -1: the whole buffer
    // The tokens cut after the bad bytes, up to TT_PENDING, and the buffer left then.
    std::vector<int> tokens;
    Bytes left;
};

const char* const kFirst = "(ASSERTION FAILED) BSCTokenizer::getNextToken: buffer contains invalid token at "
                           "first position (not NAK and not DLE):\n";
const char* const kSecond = "(ASSERTION FAILED) BSCTokenizer::getNextToken: buffer contains invalid token at "
                            "second position (not ACK1, ACK0, ENQ or STX):\n";

// Bytes at the front of the buffer that start no token are dropped with the line that names the
// buffer, up to the next DLE STX, ACK or ENQ: a good frame behind them is still cut. With no such
// DLE the whole buffer goes, tokenMessage with it, and the next bytes are read normally.
TEST_F(BSCTokenizerTest, InvalidStartDropsUpToTheNextToken) {
    constexpr int TT_ACK0 = BSCTokenizer::TT_ACK0;
    constexpr int TT_ACK1 = BSCTokenizer::TT_ACK1;
    const InvalidStart cases[] = {
        {"noise alone", {0x41, 0x42}, false, kFirst, -1, {}, {}},
        {"an impossible byte after DLE", {0x10, 0x41}, false, kSecond, -1, {}, {}},
        {"DLE ETX outside a frame", {0x10, 0x03}, false, kSecond, -1, {}, {}},
        {"noise before an ACK0", {0x41, 0x10, 0x30}, false, kFirst, 1, {TT_ACK0}, {}},
        {"noise before a good frame", {0x41, 0x15}, true, kFirst, 2, {BSCTokenizer::TT_MESSAGE}, {}},
        {"an impossible byte after DLE before a good frame",
         {0x10, 0x41, 0x15},
         true,
         kSecond,
         3,
         {BSCTokenizer::TT_MESSAGE},
         {}},
        {"an impossible byte after DLE before ENQ and ACK1",
         {0x10, 0x04, 0x10, 0x05, 0x10, 0x31},
         false,
         kSecond,
         2,
         {BSCTokenizer::TT_ENQ, TT_ACK1},
         {}},
        // Neither DLE DLE nor DLE ETX starts a token; a DLE at the end may, once its byte comes.
        {"DLE ETX and DLE DLE, then a DLE at the end",
         {0x10, 0x03, 0x10, 0x10, 0x10},
         false,
         kSecond,
         4,
         {},
         {0x10}},
    };
    for (Variant variant : {Variant::Sum, Variant::ShiftXor}) {
        for (const InvalidStart& c : cases) {
            SCOPED_TRACE(variantName(variant));
            SCOPED_TRACE(c.what);
            FRef<BSCTokenizer> tokenizer = makeTokenizer(variant);
            ASSERT_EQ(feed(tokenizer.get(), bytesOf(tokenizer->emptyFrame())), BSCTokenizer::TT_MESSAGE);
            globalLog->lines.clear();
            Bytes chunk = c.chunk;
            if (c.goodFrameAfter) {
                chunk = concat({chunk, bytesOf(tokenizer->frameMessage(dataOf({0x01}).get()))});
            }
            tokenizer->appendData(dataOf(chunk).get());
            std::vector<int> tokens;
            for (int token = tokenizer->getNextToken();
                 token != BSCTokenizer::TT_PENDING && tokens.size() < 4; token = tokenizer->getNextToken()) {
                tokens.push_back(token);
            }
            EXPECT_EQ(tokens, c.tokens);
            std::vector<std::string> lines = {c.position + text(dataOf(chunk)->spacedHexDescription()) +
                                              "\n"};
            if (c.dropped >= 0) {
                lines.push_back(
                    "(ASSERTION FAILED) BSCTokenizer::getNextToken: " + std::to_string(c.dropped) +
                    " bytes dropped, reading on from the DLE after them\n");
            }
            EXPECT_EQ(globalLog->lines, lines);
            EXPECT_EQ(bufferLine(tokenizer.get()), "Buffer: " + text(dataOf(c.left)->description()) + "\n");
            if (c.dropped < 0) {
                EXPECT_EQ(tokenizer->tokenMessage(), nullptr);
            } else if (c.goodFrameAfter) {
                EXPECT_EQ(bytesOf(tokenizer->tokenMessage()), Bytes{0x01});
            }
            // Reading goes on: the bytes that complete an ACK1 give one.
            EXPECT_EQ(feed(tokenizer.get(), c.left.empty() ? Bytes{0x10, 0x31} : Bytes{0x31}), TT_ACK1);
        }
    }
}

// The good and the bad frame differ in the last checksum byte alone.
struct BadChecksum {
    Variant variant;
    Bytes good;
    Bytes bad;
    const char* line;
};

// A frame with a wrong checksum is consumed and answered TT_NAKMESSAGE; the payload of the last
// good frame stays the tokenMessage.
TEST_F(BSCTokenizerTest, WrongChecksumKeepsPreviousMessage) {
    // For the A6 frame 02 01 02 10 03 gives 04, 0a, 10, 00, 06, so the low byte is 06 and the high
    // byte 00, while the bad frame carries 01. The extracted message in the line is the raw text
    // after DLE STX, with length byte, DLE ETX and checksum still in it.
    const BadChecksum cases[] = {
        {Variant::Sum,
         {0x10, 0x02, 0x01, 0x10, 0x03, 0x14},
         {0x10, 0x02, 0x01, 0x10, 0x03, 0x00},
         "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n "
         "Calculated:14\n"
         "Transmitted: 00\nMessage extracted: <01 10 03 00 >\nBuffer: <10 02 01 10 03 00 10 30 >\n"},
        {Variant::ShiftXor,
         {0x10, 0x02, 0x02, 0x01, 0x02, 0x10, 0x03, 0x06, 0x00},
         {0x10, 0x02, 0x02, 0x01, 0x02, 0x10, 0x03, 0x06, 0x01},
         "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n "
         "Calculated:06 "
         "(low) 00 (high)\nTransmitted: 06 (low) 01 (high)\nMessage extracted: <02 01 02 10 03 06 01 >\n"
         "Buffer: <10 02 02 01 02 10 03 06 01 10 30 >\n"},
    };
    for (const BadChecksum& c : cases) {
        SCOPED_TRACE(variantName(c.variant));
        globalLog->lines.clear();
        FRef<BSCTokenizer> tokenizer = makeTokenizer(c.variant);
        ASSERT_EQ(feed(tokenizer.get(), c.good), BSCTokenizer::TT_MESSAGE);
        Bytes kept = bytesOf(tokenizer->tokenMessage());
        // The ACK0 arrives in the same append, so it shows at the end of the logged buffer, and
        // the last check proves that nothing beyond the bad frame was consumed.
        EXPECT_EQ(feed(tokenizer.get(), concat({c.bad, {0x10, 0x30}})), BSCTokenizer::TT_NAKMESSAGE);
        EXPECT_EQ(bytesOf(tokenizer->tokenMessage()), kept);
        // The last log line is added to a failure for comparison; back() must not be called on an
        // empty list.
        EXPECT_TRUE(globalLog->contains(c.line)) << (globalLog->lines.empty() ? "" : globalLog->lines.back());
        EXPECT_EQ(tokenizer->getNextToken(), BSCTokenizer::TT_ACK0);
    }
}

// The setup message carries neither length byte nor payload; a frame with a length byte of 0 is
// an ordinary empty message.
TEST_F(BSCTokenizerTest, SetupMessageOfTheShiftXorVariant) {
    FRef<BSCTokenizer> tokenizer(new A6BSCTokenizer());
    // DLE ETX follows DLE STX directly, and that marks the setup message. The checksum cannot tell
    // it from a frame with length byte 0, since a leading 00 leaves the running value at 0: both
    // end in 46 00.
    const Bytes setup = {0x10, 0x02, 0x10, 0x03, 0x46, 0x00};
    EXPECT_EQ(bytesOf(tokenizer->emptyFrame()), setup);
    EXPECT_EQ(feed(tokenizer.get(), setup), BSCTokenizer::TT_MESSAGE);
    ASSERT_NE(tokenizer->tokenMessage(), nullptr);
    EXPECT_EQ(tokenizer->tokenMessage()->length(), 0u);
    EXPECT_EQ(globalLog->lines,
              std::vector<std::string>{
                  "Got setup message from V24 (<10 02 10 03 46 00 >) (tokenMessage : <10 03 46 00 >)\n"});

    // Cleared so that the check at the end speaks for the second frame alone, which must not be
    // logged as a setup message.
    globalLog->lines.clear();
    EXPECT_EQ(feed(tokenizer.get(), {0x10, 0x02, 0x00, 0x10, 0x03, 0x46, 0x00}), BSCTokenizer::TT_MESSAGE);
    EXPECT_EQ(tokenizer->tokenMessage()->length(), 0u);
    EXPECT_TRUE(globalLog->lines.empty());
}

TEST_F(BSCTokenizerTest, ConstantFrames) {
    for (Variant variant : {Variant::Sum, Variant::ShiftXor}) {
        SCOPED_TRACE(variantName(variant));
        FRef<BSCTokenizer> tokenizer = makeTokenizer(variant);
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
        // a comma inside them would split the macro's arguments. Bytes with a single value does
        // without.
        EXPECT_EQ(bytesOf(tokenizer->ack0Frame()), (Bytes{0x10, 0x30}));
        EXPECT_EQ(bytesOf(tokenizer->ack1Frame()), (Bytes{0x10, 0x31}));
        EXPECT_EQ(bytesOf(tokenizer->enqFrame()), (Bytes{0x10, 0x05}));
        EXPECT_EQ(bytesOf(tokenizer->nakFrame()), Bytes{0x15});
        EXPECT_EQ(text(tokenizer->className()), variantName(variant));
        // Each constant frame read back is the token it stands for.
        EXPECT_EQ(feed(tokenizer.get(), bytesOf(tokenizer->ack0Frame())), BSCTokenizer::TT_ACK0);
        EXPECT_EQ(feed(tokenizer.get(), bytesOf(tokenizer->ack1Frame())), BSCTokenizer::TT_ACK1);
        EXPECT_EQ(feed(tokenizer.get(), bytesOf(tokenizer->enqFrame())), BSCTokenizer::TT_ENQ);
        EXPECT_EQ(feed(tokenizer.get(), bytesOf(tokenizer->nakFrame())), BSCTokenizer::TT_NAK);
        EXPECT_EQ(feed(tokenizer.get(), bytesOf(tokenizer->emptyFrame())), BSCTokenizer::TT_MESSAGE);
        EXPECT_EQ(tokenizer->tokenMessage()->length(), 0u);
    }
    // Compared outside the loop because the variants differ here: the sum variant sends its usual
    // empty frame with checksum 13, the A6 variant its setup message.
    FRef<BSCTokenizer> sum(new BSCTokenizer());
    EXPECT_EQ(bytesOf(sum->emptyFrame()), (Bytes{0x10, 0x02, 0x10, 0x03, 0x13}));
}

TEST_F(BSCTokenizerTest, TokenNames) {
    FRef<BSCTokenizer> tokenizer(new BSCTokenizer());
    // The last three values belong to no token and must fall back to a text. That text differs
    // from the name of TT_UNKNOWN, which is a token of its own.
    const std::pair<int, const char*> names[] = {
        {BSCTokenizer::TT_UNKNOWN, "TT_UNKNOWN"},
        {BSCTokenizer::TT_ACK1, "TT_ACK1"},
        {BSCTokenizer::TT_ACK0, "TT_ACK0"},
        {BSCTokenizer::TT_ENQ, "TT_ENQ"},
        {BSCTokenizer::TT_NAK, "TT_NAK"},
        {BSCTokenizer::TT_NAKMESSAGE, "TT_NAKMESSAGE"},
        {BSCTokenizer::TT_MESSAGE, "TT_MESSAGE"},
        {BSCTokenizer::TT_PENDING, "TT_PENDING"},
        {BSCTokenizer::TT_EOF, "TT_EOF"},
        {-10, "unknown token"},
        {0, "unknown token"},
        {14, "unknown token"},
    };
    for (const auto& [type, name] : names) {
        EXPECT_EQ(text(tokenizer->tokenName(type)), name) << type;
    }
}

TEST_F(BSCTokenizerTest, DescriptionShowsTokenMessageAndBuffer) {
    FRef<BSCTokenizer> tokenizer(new BSCTokenizer());
    EXPECT_EQ(text(tokenizer->description()), "Token: TT_PENDING\nMessage List: empty\nBuffer: <>\n");
    // A complete frame and the start of another. The checksum is 2d for 01 to 09 plus 13 for DLE
    // ETX, together 40. Nine payload bytes are enough to show the gap the description puts after
    // eight, and the open frame must appear under the buffer and not in the message.
    feed(tokenizer.get(), {0x10, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x10, 0x03, 0x40,
                           0x10, 0x02, 0x41});
    EXPECT_EQ(text(tokenizer->description()),
              "Token: TT_MESSAGE\nMessage List: <0102030405060708 09>\nBuffer: <100241>\n");
}

TEST_F(BSCTokenizerTest, ResetDiscardsEverything) {
    FRef<BSCTokenizer> tokenizer(new BSCTokenizer());
    // Leaves all three parts in use before the reset: a token, a message and half a frame in the
    // buffer.
    ASSERT_EQ(feed(tokenizer.get(), {0x10, 0x02, 0x01, 0x10, 0x03, 0x14, 0x10, 0x02, 0x05}),
              BSCTokenizer::TT_MESSAGE);
    tokenizer->reset();
    EXPECT_EQ(text(tokenizer->description()), "Token: TT_PENDING\nMessage List: empty\nBuffer: <>\n");
    // The half frame is gone: a new one is read from its start.
    EXPECT_EQ(feed(tokenizer.get(), {0x10, 0x02, 0x02, 0x10, 0x03, 0x15}), BSCTokenizer::TT_MESSAGE);
    EXPECT_EQ(bytesOf(tokenizer->tokenMessage()), Bytes{0x02});
}

// The trace lines go to the tokenizer's own log, none before it has one.
TEST_F(BSCTokenizerTest, TraceLinesGoToTheTokenizersLog) {
    FRef<BSCTokenizer> tokenizer(new BSCTokenizer());
    // Read before there is a log; the expected lines start after it and must not mention this
    // ACK0.
    feed(tokenizer.get(), {0x10, 0x30});
    FRef<RecordingLog> trace(new RecordingLog());
    tokenizer->setLog(trace.get());
    // One reference is the test's own, the other is held by the tokenizer.
    EXPECT_EQ(trace->retainCount(), 2);
    // The cut lies between DLE and ETX, so the first call has to wait and the second append shows
    // the kept bytes as the buffer before it.
    feed(tokenizer.get(), {0x10, 0x02, 0x01, 0x10});
    feed(tokenizer.get(), {0x03, 0x14});
    // A call on the empty buffer, which adds the last two lines expected.
    tokenizer->getNextToken();
    const std::vector<std::string> expected = {
        "BSCTokenizer::appendData: BUFFER BEFORE: EMPTY\n",
        "BSCTokenizer::appendData: R: <10 02 01 10 >\n",
        "BSCTokenizer::getNextToken: Token: TT_PENDING\n",
        "BSCTokenizer::appendData: BUFFER BEFORE: <10 02 01 10 >\n",
        "BSCTokenizer::appendData: R: <03 14 >\n",
        "BSCTokenizer::getNextToken: Token: TT_MESSAGE\n",
        "BSCTokenizer::getNextToken: MSG: <01 >\n----------------------\n",
        "BSCTokenizer::getNextToken buffer is empty\n",
        "BSCTokenizer::getNextToken: Token: TT_PENDING\n",
    };
    // Compares the whole list, so the order of the lines and the absence of others are checked
    // too.
    EXPECT_EQ(trace->lines, expected);
    EXPECT_TRUE(globalLog->lines.empty());
}

// Bytes of a frame whose DLE ETX never comes are not kept for ever: past the limit the buffer is
// discarded and the next frame is read normally.
TEST_F(BSCTokenizerTest, UnfinishedFrameIsDiscardedPastTheLimit) {
    for (Variant variant : {Variant::Sum, Variant::ShiftXor}) {
        SCOPED_TRACE(variantName(variant));
        globalLog->lines.clear();
        FRef<BSCTokenizer> tokenizer = makeTokenizer(variant);
        // Together with DLE STX exactly as long as the limit allows, and without a DLE that could
        // end or break the frame. At this length the tokenizer still waits quietly; the single
        // byte 42 takes it over the limit.
        Bytes open = concat({{0x10, 0x02}, Bytes(BSCTokenizer::LONGEST_OPEN_FRAME - 2, 0x41)});
        tokenizer->appendData(dataOf(open).get());
        EXPECT_EQ(tokenizer->getNextToken(), BSCTokenizer::TT_PENDING);
        EXPECT_TRUE(globalLog->lines.empty());
        tokenizer->appendData(dataOf({0x42}).get());
        // The answer is TT_PENDING before and after the discard, so the log line is what tells the
        // two apart.
        EXPECT_EQ(tokenizer->getNextToken(), BSCTokenizer::TT_PENDING);
        ASSERT_EQ(globalLog->lines.size(), 1u);
        EXPECT_EQ(globalLog->lines[0],
                  "(ASSERTION FAILED) BSCTokenizer::getNextToken: no end of frame within 4096 bytes, "
                  "buffer discarded:\n" +
                      text(dataOf(concat({open, {0x42}}))->spacedHexDescription()) + "\n");
        tokenizer->appendData(tokenizer->frameMessage(dataOf({0x07}).get()));
        EXPECT_EQ(tokenizer->getNextToken(), BSCTokenizer::TT_MESSAGE);
        EXPECT_EQ(bytesOf(tokenizer->tokenMessage()), Bytes{0x07});
    }
}

// What arrives, append by append, and what must come of it. The chunks are made by a function
// because the frame of the payload 07 differs between the variants.
struct BrokenFrame {
    const char* what;
    // The chunks read, made with the variant's frame of the payload 07.
    std::function<std::vector<Bytes>(const Bytes& frame)> chunks;
    std::vector<int> tokens; // every token but TT_PENDING, over all chunks
    // How many lines about a dropped frame must be logged; no other line is allowed.
    std::size_t droppedFrames;
};

// Inside a frame every DLE of the payload is doubled (and DC1, DC3 escaped in the A6 variant), so a
// DLE before any other byte than ETX shows that the frame is broken: line noise that looked like a
// frame start, or a frame cut short. It is dropped with a line, and reading goes on from that DLE,
// so that an acknowledgement, an enquiry or a new frame after it is taken at once.
TEST_F(BSCTokenizerTest, BrokenFrameIsDroppedAndReadingGoesOnFromItsDle) {
    // Looks like the start of a frame with three bytes of text, and no end follows.
    const Bytes noise = {0x10, 0x02, 0x41, 0x42, 0x43};
    const BrokenFrame cases[] = {
        {"noise, then ACK1 in the same read",
         [&](const Bytes&) {
             return std::vector<Bytes>{concat({noise, {0x10, 0x31}})};
         },
         {BSCTokenizer::TT_ACK1},
         1},
        {"noise, then ACK0 in the next read",
         [&](const Bytes&) {
             return std::vector<Bytes>{noise, {0x10, 0x30}};
         },
         {BSCTokenizer::TT_ACK0},
         1},
        {"noise, then ENQ cut between its two bytes",
         [&](const Bytes&) {
             // A DLE at the end of the buffer cannot be judged yet: ETX, another DLE or something
             // else may follow. The noise is dropped when the 05 arrives.
             return std::vector<Bytes>{concat({noise, {0x10}}), {0x05}};
         },
         {BSCTokenizer::TT_ENQ},
         1},
        {"a frame start alone, too short for any frame, then ACK1",
         [&](const Bytes&) {
             return std::vector<Bytes>{{0x10, 0x02}, {0x10, 0x31}};
         },
         {BSCTokenizer::TT_ACK1},
         1},
        {"noise, then a data frame: DLE STX starts a new frame",
         [&](const Bytes& frame) {
             return std::vector<Bytes>{noise, frame};
         },
         {BSCTokenizer::TT_MESSAGE},
         1},
        {"three frame starts, then a data frame and ACK0 in one read",
         [&](const Bytes& frame) {
             // The two bare DLE STX and the noise are each ended by the DLE STX after them, which
             // makes three dropped frames before the good one.
             return std::vector<Bytes>{concat({{0x10, 0x02, 0x10, 0x02}, noise, frame, {0x10, 0x30}})};
         },
         {BSCTokenizer::TT_MESSAGE, BSCTokenizer::TT_ACK0},
         3},
        {"a frame cut short by a control frame, then the frame in full",
         [&](const Bytes& frame) {
             // Cutting four bytes removes DLE ETX in both variants. The sum frame 10 02 07 10 03
             // 1a shrinks to 10 02, and the A6 frame keeps its length byte and the 07 as well.
             return std::vector<Bytes>{Bytes(frame.begin(), frame.end() - 4), {0x10, 0x05}, frame};
         },
         {BSCTokenizer::TT_ENQ, BSCTokenizer::TT_MESSAGE},
         1},
        {"NAK after noise is payload of the open frame, ACK1 after it ends it",
         [&](const Bytes&) {
             // A NAK counts as a token just at the start of the buffer. Inside an open frame 15 is
             // an ordinary byte, so it is dropped with the frame and gives no token.
             return std::vector<Bytes>{concat({noise, {0x15, 0x10, 0x31}})};
         },
         {BSCTokenizer::TT_ACK1},
         1},
    };
    for (Variant variant : {Variant::Sum, Variant::ShiftXor}) {
        for (const BrokenFrame& c : cases) {
            SCOPED_TRACE(variantName(variant));
            SCOPED_TRACE(c.what);
            globalLog->lines.clear();
            FRef<BSCTokenizer> tokenizer = makeTokenizer(variant);
            std::vector<int> tokens;
            // The frame is built by the tokenizer under test before anything is fed to it. The
            // loop keeps the returned vector alive, and its chunks are copies that do not depend
            // on the data object they came from.
            for (const Bytes& chunk : c.chunks(bytesOf(tokenizer->frameMessage(dataOf({0x07}).get())))) {
                tokenizer->appendData(dataOf(chunk).get());
                // Reads until nothing is left to cut before the next chunk is appended, as a
                // receiver would, and collects the tokens of all chunks in one list.
                for (int token = tokenizer->getNextToken(); token != BSCTokenizer::TT_PENDING;
                     token = tokenizer->getNextToken()) {
                    tokens.push_back(token);
                }
            }
            EXPECT_EQ(tokens, c.tokens);
            // The cases without a data frame have no payload to compare.
            if (std::find(tokens.begin(), tokens.end(), BSCTokenizer::TT_MESSAGE) != tokens.end()) {
                EXPECT_EQ(bytesOf(tokenizer->tokenMessage()), Bytes{0x07});
            }
            EXPECT_EQ(bufferLine(tokenizer.get()), "Buffer: <>\n");
            std::size_t dropped = 0;
            for (const std::string& line : globalLog->lines) {
                dropped += line.find("unfinished frame of ") != std::string::npos ? 1 : 0;
            }
            EXPECT_EQ(dropped, c.droppedFrames);
            // The same count again, over all lines this time, so that a wrong checksum or an
            // invalid start reported along the way would fail the test.
            EXPECT_EQ(globalLog->lines.size(), c.droppedFrames) << "no other line";
        }
    }
}

// One chunk, the first token it gives and the first line it logs.
struct BrokenFrameLine {
    Variant variant;
    Bytes chunk;
    int token;
    const char* line;
};

// The line names the bytes dropped and why; a lone DLE inside a frame is no longer taken into the
// payload with the byte after it.
TEST_F(BSCTokenizerTest, BrokenFrameLineNamesWhatWasDroppedAndWhy) {
    // In the last two cases the checksum does fit if the lone DLE is taken as text: 41 10 42 10 03
    // add up to a6, and the A6 bytes give 042e. The frame must be dropped all the same. Reading
    // goes on at 10 42, which is no valid start, so the rest of the buffer is discarded and the
    // answer is TT_PENDING.
    const BrokenFrameLine cases[] = {
        {Variant::Sum,
         {0x10, 0x02, 0x41, 0x42, 0x43, 0x10, 0x31},
         BSCTokenizer::TT_ACK1,
         "(ASSERTION FAILED) BSCTokenizer::getNextToken: unfinished frame of 5 bytes dropped, DLE 31 inside "
         "it "
         "belongs to no frame; reading on from that DLE:\n<10 02 41 42 43 >\n"},
        {Variant::ShiftXor,
         {0x10, 0x02, 0x01, 0x10, 0x02, 0x00, 0x10, 0x03, 0x46, 0x00},
         BSCTokenizer::TT_MESSAGE,
         "(ASSERTION FAILED) BSCTokenizer::getNextToken: unfinished frame of 3 bytes dropped, a new frame "
         "starts inside it (DLE STX); reading on from that DLE:\n<10 02 01 >\n"},
        // A lone DLE and the byte after it: the frame is dropped, and the DLE after it starts no
        // token either.
        {Variant::Sum,
         {0x10, 0x02, 0x41, 0x10, 0x42, 0x10, 0x03, 0xa6},
         BSCTokenizer::TT_PENDING,
         "(ASSERTION FAILED) BSCTokenizer::getNextToken: unfinished frame of 3 bytes dropped, DLE 42 inside "
         "it "
         "belongs to no frame; reading on from that DLE:\n<10 02 41 >\n"},
        {Variant::ShiftXor,
         {0x10, 0x02, 0x01, 0x10, 0x42, 0x41, 0x10, 0x03, 0x2e, 0x04},
         BSCTokenizer::TT_PENDING,
         "(ASSERTION FAILED) BSCTokenizer::getNextToken: unfinished frame of 3 bytes dropped, DLE 42 inside "
         "it "
         "belongs to no frame; reading on from that DLE:\n<10 02 01 >\n"},
    };
    for (const BrokenFrameLine& c : cases) {
        SCOPED_TRACE(variantName(c.variant));
        SCOPED_TRACE(c.line);
        globalLog->lines.clear();
        FRef<BSCTokenizer> tokenizer = makeTokenizer(c.variant);
        EXPECT_EQ(feed(tokenizer.get(), c.chunk), c.token);
        // Has to stop the test when nothing was logged, since the next line reads the first
        // element. Later lines are not compared: the cases that go on at DLE 42 also log the
        // invalid start.
        ASSERT_FALSE(globalLog->lines.empty());
        EXPECT_EQ(globalLog->lines[0], c.line);
    }
}

} // namespace
