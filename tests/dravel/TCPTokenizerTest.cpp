/*
 * Checks how a byte stream is cut into messages, whatever the borders of the reads that deliver
 * it. Bytes go in through append(), and messages() then calls getNextToken() until it stops
 * returning TT_MESSAGE, copying each message out; what is incomplete stays in the tokenizer for
 * the next append(). The fixture's base records gLog, so complaints about bad input can be
 * compared word for word, while trace lines go to a log set on the tokenizer itself.
 */
#include "dravel/TCPTokenizer.h"
#include "tests/dravel/TokenizerTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tokenizer_test;

namespace {

class TCPTokenizerTest : public GlobalLogTest {
protected:
    // The base class puts its recording log into gLog first, so the tokenizer is created and used
    // under it.
    void SetUp() override {
        GlobalLogTest::SetUp();
        tokenizer.reset(new TCPTokenizer());
    }

    // The FData is a temporary that the test releases as soon as appendData() returns.
    void append(const Bytes& bytes) { tokenizer->appendData(dataOf(bytes).get()); }

    // Every message cut until TT_PENDING.
    std::vector<Bytes> messages() {
        std::vector<Bytes> cut;
        while (tokenizer->getNextToken() == TCPTokenizer::TT_MESSAGE) {
            // The bytes are copied before the next getNextToken() call, so the result does not
            // depend on how long the tokenizer keeps its current message.
            cut.push_back(bytesOf(tokenizer->tokenMessage()));
        }
        return cut;
    }

    FRef<TCPTokenizer> tokenizer;
};

// One stream, given as the reads that deliver it. messagesAfterEachRead is indexed by read and
// needs an entry for each of them; an empty entry says that the read completes no message.
struct Stream {
    const char* what;
    std::vector<Bytes> reads;
    std::vector<std::vector<Bytes>> messagesAfterEachRead;
};

// A layer-5 message keeps its header; a raw message is passed on as its payload alone.
TEST_F(TCPTokenizerTest, MessagesCutFromTheStream) {
    // A layer-5 message has three header bytes, so length ff gives 3 + 255 = 258 bytes; the raw
    // form has two and gives 257. The cases hold back the last byte to show that one byte too few
    // yields nothing.
    Bytes longLayer5 = concat({{0x26, 0x80, 0xff}, Bytes(255, 0x5a)});
    Bytes longRaw = concat({{0x00, 0xff}, Bytes(255, 0xa5)});
    const Stream cases[] = {
        {"two messages in one read",
         {{0x00, 0x03, 0x41, 0x42, 0x43, 0x26, 0x80, 0x01, 0x7a}},
         {{{0x41, 0x42, 0x43}, {0x26, 0x80, 0x01, 0x7a}}}},
        {"a message waits for its rest",
         {{0x26, 0x80, 0x05, 0x41}, {0x42, 0x43, 0x44, 0x45}},
         {{}, {{0x26, 0x80, 0x05, 0x41, 0x42, 0x43, 0x44, 0x45}}}},
        {"a length byte FF needs 258 bytes",
         {Bytes(longLayer5.begin(), longLayer5.end() - 1), {longLayer5.back()}},
         {{}, {longLayer5}}},
        {"a raw length byte FF needs 257 bytes",
         {Bytes(longRaw.begin(), longRaw.end() - 1), {longRaw.back()}},
         {{}, {Bytes(255, 0xa5)}}},
        {"one and a half messages, then the rest",
         {{0x00, 0x01, 0x41, 0x00, 0x02, 0x42}, {0x43, 0x26, 0x00}, {0x00}},
         {{{0x41}}, {{0x42, 0x43}}, {{0x26, 0x00, 0x00}}}},
        {"empty messages of both forms", {{0x00, 0x00, 0x26, 0x80, 0x00}}, {{{}, {0x26, 0x80, 0x00}}}},
        {"a header byte at a time",
         {{0x26}, {0x01}, {0x02}, {0x61}, {0x62}},
         {{}, {}, {}, {}, {{0x26, 0x01, 0x02, 0x61, 0x62}}}},
    };
    for (const Stream& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one tokenizer. The reset keeps bytes left by a failed case out of the
        // next one.
        tokenizer->reset();
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            append(c.reads[i]);
            EXPECT_EQ(messages(), c.messagesAfterEachRead[i]) << "after read " << i;
        }
        // Each stream ends on a message border, so nothing may be left over.
        EXPECT_EQ(bufferLine(tokenizer.get()), "Buffer: <>\n");
    }
    // Waiting for the rest of a message is normal and writes nothing to the global log.
    EXPECT_TRUE(globalLog->lines.empty());
}

TEST_F(TCPTokenizerTest, InvalidFirstByteResetsBuffer) {
    append({0x00, 0x01, 0x41});
    ASSERT_EQ(tokenizer->getNextToken(), TCPTokenizer::TT_MESSAGE);
    // 01 starts neither form, 00 or 26. The whole buffer is dropped, with the complete message 26
    // 80 00 behind the bad byte, so the result is TT_PENDING and not a message.
    append({0x01, 0x26, 0x80, 0x00});
    EXPECT_EQ(tokenizer->getNextToken(), TCPTokenizer::TT_PENDING);
    EXPECT_EQ(globalLog->lines, std::vector<std::string>{
                                    "(ASSERTION FAILED) TCPTokenizer::getNextToken: buffer does not contain "
                                    "valid characther at first position:\n<01 26 80 00 >\n"});
    // The message cut earlier, 41, is no longer listed either.
    EXPECT_EQ(text(tokenizer->description()), "Token: TT_PENDING\nMessage List: empty\nBuffer: <>\n");
    // The stream goes on with the next read.
    append({0x00, 0x01, 0x42});
    EXPECT_EQ(messages(), std::vector<Bytes>{{0x42}});
}

TEST_F(TCPTokenizerTest, TokenNamesAndDescription) {
    const std::pair<int, const char*> names[] = {
        {TCPTokenizer::TT_EOF, "TT_EOF"},
        {TCPTokenizer::TT_PENDING, "TT_PENDING"},
        {TCPTokenizer::TT_MESSAGE, "TT_MESSAGE"},
        {TCPTokenizer::TT_NAKMESSAGE, "TT_NAKMESSAGE"},
        {TCPTokenizer::TT_UNKNOWN, "TT_UNKNOWN"},
        {11, "unknown token"},
        {17, "unknown token"},
        {-2, "unknown token"},
    };
    for (const auto& [type, name] : names) {
        EXPECT_EQ(text(tokenizer->tokenName(type)), name) << type;
    }
    EXPECT_EQ(text(tokenizer->className()), "TCPTokenizer");
    // The first four bytes are one raw message, and 26 begins the next. The description therefore
    // shows 4142 as the current message and 26 as still buffered.
    append({0x00, 0x02, 0x41, 0x42, 0x26});
    tokenizer->getNextToken();
    EXPECT_EQ(text(tokenizer->description()), "Token: TT_MESSAGE\nMessage List: <4142>\nBuffer: <26>\n");
}

TEST_F(TCPTokenizerTest, TraceLinesGoToTheTokenizersLog) {
    FRef<RecordingLog> trace(new RecordingLog());
    tokenizer->setLog(trace.get());
    // 00 01 announces one byte that has not come, so the first call ends in TT_PENDING. 41
    // completes the message, and only then is a MSG line written, with the payload and without its
    // header.
    append({0x00, 0x01});
    tokenizer->getNextToken();
    append({0x41});
    tokenizer->getNextToken();
    const std::vector<std::string> expected = {
        "TCPTokenizer::appendData: BUFFER BEFORE: EMPTY\n",
        "TCPTokenizer:::appendData R: <00 01 >\n",
        "TCPTokenizer::getNextToken: Token: TT_PENDING\n",
        "TCPTokenizer::appendData: BUFFER BEFORE: <00 01 >\n",
        "TCPTokenizer:::appendData R: <41 >\n",
        "TCPTokenizer::getNextToken: Token: TT_MESSAGE\n",
        "TCPTokenizer::getNextToken: MSG: <41 >\n----------------------\n",
    };
    // The complete lists are compared, so an extra line or a changed order fails too.
    EXPECT_EQ(trace->lines, expected);
}

} // namespace
