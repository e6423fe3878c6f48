/*
 * Checks how V.24 payloads become LAN messages, both through lanMessageFromV24 and on
 * CSTA3Layer5Coder directly. Payload builders make whole messages, fragments and malformed input,
 * and table-driven tests compare each result and the lines left in globalLog. Fragments count down
 * to index 0, and the coder keeps the open sequence between calls, so the order of payloads within
 * a case matters. On the coder itself, inV24 returns 0 for a refusal, outLan shows a finished
 * message and takeLan removes it, which has to happen before the next one is accepted. Through
 * lanMessageFromV24, a refused payload may still come out in raw form, behind 0x00 and a length
 * byte.
 */
#include "app/FMetrics.h"
#include "dravel/CSTA3Layer5Coder.h"
#include "tests/dravel/TokenizerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tokenizer_test;

namespace {

// A layer-5 payload: 26, flag/index, length, data.
Bytes layer5(std::uint8_t flagOrIndex, const Bytes& data) {
    // The length is cut to one byte, so data must not exceed 255 bytes: 256 would be written as 0.
    // The rejection case with 256 data bytes therefore spells out its header instead of calling
    // this.
    return concat({{0x26, flagOrIndex, std::uint8_t(data.size())}, data});
}

// 247 data bytes is the one length the coder accepts for a fragment whose index is not 0; with the
// 3 header bytes the payload has 250. The fill byte tells fragments apart in the joined message
// and decides whether a second one with the same index counts as a copy.
Bytes fragment(std::uint8_t index, std::uint8_t fill) {
    return layer5(index, Bytes(247, fill));
}

Bytes whole(const Bytes& data) {
    return layer5(0x80, data);
}

const char* const kGotFragment = "CSTA3Layer5Coder::inV24 Got fragment: %d, expected: %d\n";

std::string gotFragment(int index, int expected) {
    // The text with two small numbers stays well below 100 characters; snprintf would cut a longer
    // one, and the comparison with the log would then fail.
    char line[100];
    std::snprintf(line, sizeof line, kGotFragment, index, expected);
    return line;
}

class Layer5CoderTest : public GlobalLogTest {
protected:
    // The PBX-to-LAN conversion of one payload: the LAN message, or nothing.
    std::optional<Bytes> convert(const Bytes& payload) {
        FData* message = lanMessageFromV24(dataOf(payload).get(), coder);
        // A null result has several causes: the sequence is still open, a copy or lone last
        // fragment was dropped, or the payload was too long for the raw form. Tests that need to
        // tell them apart look at the log as well.
        if (message == nullptr) {
            return std::nullopt;
        }
        return bytesOf(message);
    }

    // Hands the payload to the coder without the raw fallback. An accepted payload gives a count,
    // 3 + data length for a whole message or fragment 0 and 251 for an earlier fragment; a refused
    // one gives 0.
    std::uint32_t take(CSTA3Layer5Coder& into, const Bytes& payload) {
        return into.inV24(dataOf(payload).get());
    }

    // Null at the start of each test and again after reset(). lanMessageFromV24 gets the pointer
    // itself, so a conversion can start without a coder, and one made for the first payload
    // carries the open sequence to the next.
    std::unique_ptr<CSTA3Layer5Coder> coder;
};

struct Conversion {
    const char* what;
    std::vector<Bytes> payloads;
    // One entry for each payload, in the same order, with nullopt where nothing goes out. The loop
    // indexes both vectors with the same i, so a shorter list here would be read past its end.
    std::vector<std::optional<Bytes>> lanMessages;
};

TEST_F(Layer5CoderTest, PayloadsFromThePbxBecomeLanMessages) {
    const Bytes tail = {1, 2, 3, 4, 5};
    // In a joined message the second header byte is 0x80 plus the high part of the length and the
    // third is the low byte. Two fragments with 247 + 5 = 252 bytes give 0x80, 0xfc; three with
    // 247 + 247 + 5 = 499, or 0x1f3, give 0x81, 0xf3. A raw message is 0x00, the payload's full
    // length and the payload with its header, so 5 data bytes in a refused fragment give 0x08.
    const Conversion cases[] = {
        {"a whole message", {{0x26, 0x80, 0x02, 0x41, 0x42}}, {Bytes{0x26, 0x80, 0x02, 0x41, 0x42}}},
        {"a whole message with further bits in its header",
         {{0x26, 0x85, 0x02, 0x41, 0x42}},
         {Bytes{0x26, 0x80, 0x02, 0x41, 0x42}}},
        {"no system application byte", {{0x01, 0x02, 0x03}}, {Bytes{0x00, 0x03, 0x01, 0x02, 0x03}}},
        {"two fragments",
         {fragment(1, 0xaa), layer5(0x00, tail)},
         {std::nullopt, concat({{0x26, 0x80, 0xfc}, Bytes(247, 0xaa), tail})}},
        {"three fragments give a length above 255",
         {fragment(2, 0xa2), fragment(1, 0xa1), layer5(0x00, tail)},
         {std::nullopt, std::nullopt,
          concat({{0x26, 0x81, 0xf3}, Bytes(247, 0xa2), Bytes(247, 0xa1), tail})}},
        {"a last fragment longer than the others",
         {fragment(1, 0xab), layer5(0x00, Bytes(255, 0xac))},
         {std::nullopt, concat({{0x26, 0x81, 0xf6}, Bytes(247, 0xab), Bytes(255, 0xac)})}},
        {"a first fragment of the wrong length goes raw",
         {layer5(0x01, tail)},
         {concat({{0x00, 0x08}, layer5(0x01, tail)})}},
        {"a payload too short for the header", {{0x26, 0x80}}, {Bytes{0x00, 0x02, 0x26, 0x80}}},
        {"a wrong length byte", {{0x26, 0x80, 0x03, 0x41}}, {Bytes{0x00, 0x04, 0x26, 0x80, 0x03, 0x41}}},
        {"an empty whole message", {{0x26, 0x80, 0x00}}, {Bytes{0x26, 0x80, 0x00}}},
        {"a whole message while fragments are open ends the sequence and goes out as it is",
         {fragment(2, 0xbb), fragment(1, 0xbc), whole({0x41}), fragment(1, 0xbd), layer5(0x00, tail)},
         {std::nullopt, std::nullopt, Bytes{0x26, 0x80, 0x01, 0x41}, std::nullopt,
          concat({{0x26, 0x80, 0xfc}, Bytes(247, 0xbd), tail})}},
        {"a fragment out of order goes raw and the sequence completes",
         {fragment(2, 0xc2), layer5(0x00, tail), fragment(1, 0xc1), layer5(0x00, tail)},
         {std::nullopt, concat({{0x00, 0x08}, layer5(0x00, tail)}), std::nullopt,
          concat({{0x26, 0x81, 0xf3}, Bytes(247, 0xc2), Bytes(247, 0xc1), tail})}},
        {"messages one after the other",
         {whole({0x01}), whole({0x02}), whole({0x03})},
         {Bytes{0x26, 0x80, 0x01, 0x01}, Bytes{0x26, 0x80, 0x01, 0x02}, Bytes{0x26, 0x80, 0x01, 0x03}}},
    };
    for (const Conversion& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a coder, so a sequence left open by one case can't swallow or
        // refuse the payloads of the next.
        coder.reset();
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            EXPECT_EQ(convert(c.payloads[i]), c.lanMessages[i]) << "payload " << i;
        }
    }
}

TEST_F(Layer5CoderTest, FragmentsInOrder) {
    CSTA3Layer5Coder joining;
    const Bytes payloads[] = {fragment(2, 0x12), fragment(1, 0x11), layer5(0x00, {0x10, 0x0f})};
    // The first two fragments have 250 bytes each and report 251; the last one reports its real
    // size, 3 + 2 = 5. The joined length is 247 + 247 + 2 = 496, or 0x1f0, hence 0x81, 0xf0 in the
    // header.
    const std::uint32_t results[] = {251, 251, 5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(take(joining, payloads[i]), results[i]) << "fragment " << i;
    }
    EXPECT_EQ(bytesOf(joining.outLan()),
              concat({{0x26, 0x81, 0xf0}, Bytes(247, 0x12), Bytes(247, 0x11), {0x10, 0x0f}}));
    EXPECT_TRUE(globalLog->lines.empty());
}

TEST_F(Layer5CoderTest, FragmentOutOfOrderLeavesTheSequenceOpen) {
    CSTA3Layer5Coder joining;
    EXPECT_EQ(take(joining, fragment(2, 0x22)), 251u);
    EXPECT_EQ(take(joining, layer5(0x00, {0x01})), 0u);
    EXPECT_EQ(globalLog->lines, std::vector<std::string>{gotFragment(0, 1)});
    // The fill differs from that of the fragment 2 already taken. With the same 0x22 it would be a
    // repeated copy, which gets another log line, and not a fragment out of order.
    EXPECT_EQ(take(joining, fragment(2, 0x23)), 0u);
    EXPECT_TRUE(globalLog->contains(gotFragment(2, 1)));
    EXPECT_EQ(joining.outLan(), nullptr);

    // Index 1 is still the expected one after two refusals, so the sequence goes on from where it
    // stood. The result holds 0x22 data and none of the refused 0x23: 247 + 247 + 1 = 495, or
    // 0x1ef.
    EXPECT_EQ(take(joining, fragment(1, 0x21)), 251u);
    EXPECT_EQ(take(joining, layer5(0x00, {0x01})), 4u);
    EXPECT_EQ(bytesOf(joining.outLan()),
              concat({{0x26, 0x81, 0xef}, Bytes(247, 0x22), Bytes(247, 0x21), {0x01}}));
}

TEST_F(Layer5CoderTest, TakingTheLanMessageLeavesTheCoderEmpty) {
    CSTA3Layer5Coder joining;
    EXPECT_EQ(take(joining, fragment(1, 0x31)), 251u);
    EXPECT_EQ(take(joining, layer5(0x00, {0x30})), 4u);
    // outLan leaves the message in place, so takeLan can return the same bytes on the next line.
    // Only after takeLan is the coder empty and ready for another message.
    EXPECT_EQ(bytesOf(joining.outLan()), concat({{0x26, 0x80, 0xf8}, Bytes(247, 0x31), {0x30}}));
    EXPECT_EQ(bytesOf(joining.takeLan()), concat({{0x26, 0x80, 0xf8}, Bytes(247, 0x31), {0x30}}));
    EXPECT_EQ(joining.outLan(), nullptr);
    EXPECT_EQ(take(joining, whole({0x41})), 4u);
    EXPECT_EQ(bytesOf(joining.takeLan()), (Bytes{0x26, 0x80, 0x01, 0x41}));
    // The single line comes from the outLan call on the emptied coder. Its being alone also shows
    // that neither takeLan nor the following whole message logged anything.
    EXPECT_EQ(globalLog->lines, std::vector<std::string>{"CSTA3Layer5Coder::outLan Not Initialised\n."});
}

// The coder refills the raw and the joined messages it gave last when nobody holds them: a reader
// that kept one, by a reference or in the pool, still reads what it was given, a short one after a
// long one and the other way round.
TEST_F(Layer5CoderTest, AMessageKeptByAReaderStaysAsItWas) {
    const Bytes tail = {0x0a, 0x0b};
    struct Message {
        std::vector<Bytes> payloads;
        Bytes lanMessage;
    };
    // Raw, joined and single whole messages alternate, short after long and long after short, so a
    // reused buffer that kept an old length or old bytes would show up in the comparison.
    const Message messages[] = {
        {{{0x01, 0x02}}, {0x00, 0x02, 0x01, 0x02}},
        {{fragment(2, 0x32), fragment(1, 0x31), layer5(0x00, tail)},
         concat({{0x26, 0x81, 0xf0}, Bytes(247, 0x32), Bytes(247, 0x31), tail})},
        {{Bytes(255, 0x03)}, concat({{0x00, 0xff}, Bytes(255, 0x03)})},
        {{layer5(0x85, {0x41})}, {0x26, 0x80, 0x01, 0x41}},
        {{{0x04}}, {0x00, 0x01, 0x04}},
        {{fragment(1, 0x21), layer5(0x00, Bytes(255, 0x20))},
         concat({{0x26, 0x81, 0xf6}, Bytes(247, 0x21), Bytes(255, 0x20)})},
        {{fragment(1, 0x11), layer5(0x00, tail)}, concat({{0x26, 0x80, 0xf9}, Bytes(247, 0x11), tail})},
        {{Bytes(200, 0x05)}, concat({{0x00, 0xc8}, Bytes(200, 0x05)})},
        {{layer5(0x81, {0x42, 0x43})}, {0x26, 0x80, 0x02, 0x42, 0x43}},
        {{{0x06, 0x07}}, {0x00, 0x02, 0x06, 0x07}},
    };
    enum class Hold { none, reference, pool };
    // With none, the drain after each message lets go of it, so its buffer may be refilled. With
    // reference, a retained pointer outlives that drain. With pool, no drain happens until all
    // messages have been compared, so the pool alone keeps them alive.
    for (Hold hold : {Hold::none, Hold::reference, Hold::pool}) {
        SCOPED_TRACE("hold " + std::to_string(int(hold)));
        coder.reset();
        std::vector<FRef<FData>> references;
        std::vector<std::pair<FData*, Bytes>> kept; // valid while referenced or in the pool
        for (const Message& m : messages) {
            FData* message = nullptr;
            for (const Bytes& payload : m.payloads) {
                // Only the result of the last payload is kept; the fragments before it give null,
                // and the assertion below makes sure that the last one completed a message.
                message = lanMessageFromV24(dataOf(payload).get(), coder);
            }
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(bytesOf(message), m.lanMessage);
            EXPECT_EQ(text(message->className()), "FMutableData");
            if (hold == Hold::pool) {
                kept.emplace_back(message, m.lanMessage);
                continue;
            }
            if (hold == Hold::reference) {
                // The reference must be taken before the drain below, which could otherwise free
                // the message while kept still points to it.
                references.push_back(FRef<FData>::retain(message));
                kept.emplace_back(message, m.lanMessage);
            }
            FAutoreleasePool::currentPool()->drain();
        }
        // This second comparison comes after all later messages were made, so it fails if one of
        // them was written into a buffer that still had a holder.
        for (const auto& [message, expected] : kept) {
            EXPECT_EQ(bytesOf(message), expected);
        }
        FAutoreleasePool::currentPool()->drain();
    }
}

struct Rejection {
    const char* what;
    Bytes payload;
    const char* line;
};

// A payload that is no usable layer-5 message is refused with its line and changes nothing: a
// whole message taken afterwards comes out alone.
TEST_F(Layer5CoderTest, RejectedPayloadsLeaveTheStateAlone) {
    // The claimed length is compared with the payload size minus the 3 header bytes: 0x26, 0x80,
    // 0x05, 0x41 claims 5 and has 1. A fragment with an index other than 0 must also have exactly
    // 247 data bytes, so 246 is refused even though its length byte is right.
    const Rejection cases[] = {
        {"too short", {0x26, 0x80}, "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Data too short\n"},
        {"empty", {}, "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Data too short\n"},
        {"wrong system application",
         {0x27, 0x80, 0x00},
         "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Wrong system application: 27\n"},
        {"length claims more",
         {0x26, 0x80, 0x05, 0x41},
         "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Length not right. Claim: 5, Actual: 1\n"},
        {"longer than any length byte", concat({{0x26, 0x80, 0xff}, Bytes(256, 0)}),
         "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Length not right. Claim: 255, Actual: 256\n"},
        {"first fragment of 246 bytes", layer5(0x03, Bytes(246, 0)),
         "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Non-terminal fragment of len: 246.\n"},
    };
    for (const Rejection& c : cases) {
        SCOPED_TRACE(c.what);
        globalLog->lines.clear();
        CSTA3Layer5Coder joining;
        EXPECT_EQ(take(joining, c.payload), 0u);
        EXPECT_EQ(globalLog->lines, std::vector<std::string>{c.line});
        // The same coder is used again on purpose. A refused payload that had been stored as a
        // complete message would make this call return 0, since a finished message must be taken
        // first.
        EXPECT_EQ(take(joining, whole({0x33})), 4u);
        EXPECT_EQ(bytesOf(joining.outLan()), (Bytes{0x26, 0x80, 0x01, 0x33}));
    }
}

TEST_F(Layer5CoderTest, MiddleFragmentOfWrongLength) {
    CSTA3Layer5Coder joining;
    EXPECT_EQ(take(joining, fragment(2, 0x01)), 251u);
    EXPECT_EQ(take(joining, layer5(0x01, {0x02})), 0u);
    EXPECT_EQ(globalLog->lines,
              std::vector<std::string>{
                  "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Non-terminal fragment of len: 1.\n"});
    // The full-length fragment 1 is accepted right after the short one was refused, so the refusal
    // did not move the expected index on to 0.
    EXPECT_EQ(take(joining, fragment(1, 0x02)), 251u);
}

// A payload that is no layer-5 message and too long for the raw form's length byte is not sent
// with a wrong length: it is dropped with a line that names its length.
TEST_F(Layer5CoderTest, OverlongRawPayloadIsDropped) {
    // Opens a sequence that stays open through the next two payloads. Its null result means that
    // fragment 0 is awaited, while the null for the 300 bytes below means a drop, which the log
    // line confirms.
    EXPECT_EQ(convert(fragment(1, 0x44)), std::nullopt);
    EXPECT_EQ(convert(Bytes(300, 0x01)), std::nullopt);
    EXPECT_TRUE(
        globalLog->contains("(ASSERTION FAILED) Quennet::send_TCPMessage V24 payload of 300 bytes does not "
                            "fit a raw LAN message, dropping it\n"));
    // The longest payload that fits still goes raw, and the open sequence is intact.
    EXPECT_EQ(convert(Bytes(255, 0x02)), concat({{0x00, 0xff}, Bytes(255, 0x02)}));
    EXPECT_EQ(convert(layer5(0x00, {0x09})), concat({{0x26, 0x80, 0xf8}, Bytes(247, 0x44), {0x09}}));
}

struct FragmentCase {
    const char* what;
    std::vector<Bytes> payloads;
    std::vector<std::optional<Bytes>> lanMessages;
    std::vector<std::string> lines;
    double fragmentsDropped;
};

// The start of the log line; each case adds the number of data bytes, without the 3 header bytes,
// and the rest of the text.
const std::string kLoneLast = "CSTA3Layer5Coder::inV24 fragment 0 without the fragments before it dropped, ";

// A fragment 0 that begins no sequence is the tail of a message whose start is lost: it is dropped
// with its line and counted, never passed on as a whole message. A copy of the fragment taken last
// is dropped with its line, the sequence goes on; a fragment of that index with other data is out
// of order and goes raw.
TEST_F(Layer5CoderTest, LoneLastFragmentsAndRepeatsAreNotPassedOnAsData) {
    const Bytes y = concat({{0x26, 0x81, 0xef}, Bytes(247, 0x12), Bytes(247, 0x11), {0x10}});
    // A copy is recognised by its data as well as its index: a second fragment 2 filled with 0x12
    // is dropped, one filled with 0x13 goes raw with length 250, or 0xfa. Only lone last fragments
    // raise the counter; repeats and fragments out of order leave it at 0.
    const FragmentCase cases[] = {
        {"a lone fragment 0",
         {layer5(0x00, {0x01, 0x02}), whole({0x41})},
         {std::nullopt, Bytes{0x26, 0x80, 0x01, 0x41}},
         {kLoneLast + "2 bytes: the start of its message is lost\n"},
         1},
        {"fragment 0 sent again after its message",
         {fragment(1, 0x07), layer5(0x00, {0x08}), layer5(0x00, {0x08})},
         {std::nullopt, concat({{0x26, 0x80, 0xf8}, Bytes(247, 0x07), {0x08}}), std::nullopt},
         {kLoneLast + "1 bytes: the start of its message is lost\n"},
         1},
        {"a fragment repeated",
         {fragment(2, 0x12), fragment(2, 0x12), fragment(1, 0x11), fragment(1, 0x11), layer5(0x00, {0x10})},
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, y},
         {"CSTA3Layer5Coder::inV24 fragment 2 repeated, the copy is dropped\n",
          "CSTA3Layer5Coder::inV24 fragment 1 repeated, the copy is dropped\n"},
         0},
        {"the index repeated with other data",
         {fragment(2, 0x12), fragment(2, 0x13), fragment(1, 0x11), layer5(0x00, {0x10})},
         {std::nullopt, concat({{0x00, 0xfa}, fragment(2, 0x13)}), std::nullopt, y},
         {gotFragment(2, 1)},
         0},
    };
    for (const FragmentCase& c : cases) {
        SCOPED_TRACE(c.what);
        globalLog->lines.clear();
        // A new counter for each case, so the expected value is the count of that case alone and
        // not a running total.
        FMetric dropped("fragments_dropped_test", "test", MetricType::counter);
        coder.reset();
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            FData* message = lanMessageFromV24(dataOf(c.payloads[i]).get(), coder, &dropped);
            EXPECT_EQ(message == nullptr ? std::nullopt : std::optional<Bytes>(bytesOf(message)),
                      c.lanMessages[i])
                << "payload " << i;
        }
        EXPECT_EQ(globalLog->lines, c.lines);
        EXPECT_EQ(dropped.value(), c.fragmentsDropped);
    }
}

TEST_F(Layer5CoderTest, CompleteMessageMustBeTakenFirst) {
    CSTA3Layer5Coder joining;
    EXPECT_EQ(joining.outLan(), nullptr);
    EXPECT_EQ(globalLog->lines, std::vector<std::string>{"CSTA3Layer5Coder::outLan Not Initialised\n."});
    EXPECT_EQ(take(joining, whole({0x01})), 4u);
    // The first message has not been taken yet, so the second is refused and does not replace it,
    // as the last check shows.
    EXPECT_EQ(take(joining, whole({0x02})), 0u);
    EXPECT_TRUE(
        globalLog->contains("(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Reinitialisation not allowed\n"));
    EXPECT_EQ(bytesOf(joining.outLan()), (Bytes{0x26, 0x80, 0x01, 0x01}));
}

struct Cut {
    // Also the text expected at the end of the log line, so for the cut made by a payload it must
    // match the coder's own wording.
    const char* reason;
    // Cuts the sequence as the TCP link does, or with the payload that cuts it (none: the cut is
    // made with dropIncompleteLanMessage).
    std::vector<Bytes> payloads;
    std::vector<std::optional<Bytes>> lanMessages;
};

// Fragments 2 and 1 of a message, then a cut: nothing of them is joined to what comes after it,
// and a line gives the bytes dropped and the reason.
TEST_F(Layer5CoderTest, AnIncompleteSequenceIsDroppedAtACutWithItsLine) {
    const Bytes tailOfY = {0x59, 0x59};
    const Bytes y = concat({{0x26, 0x81, 0xf0}, Bytes(247, 0xb2), Bytes(247, 0xb1), tailOfY});
    const Cut cuts[] = {
        {"the PBX sent its setup frame", {}, {}},
        {"the links were reset", {}, {}},
        {"a whole message arrived while fragments were expected",
         {whole({0x5a})},
         {Bytes{0x26, 0x80, 0x01, 0x5a}}},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.reason);
        coder.reset();
        globalLog->lines.clear();
        EXPECT_EQ(convert(fragment(2, 0xa2)), std::nullopt);
        EXPECT_EQ(convert(fragment(1, 0xa1)), std::nullopt);
        // An empty payload list selects the explicit cut. In the third case the whole message
        // makes the cut itself and is still passed on.
        if (cut.payloads.empty()) {
            dropIncompleteLanMessage(coder, cut.reason);
        }
        for (std::size_t i = 0; i < cut.payloads.size(); ++i) {
            EXPECT_EQ(convert(cut.payloads[i]), cut.lanMessages[i]);
        }
        // 494 is 2 * 247, the data of fragments 2 and 1 without their headers.
        EXPECT_EQ(
            globalLog->lines,
            std::vector<std::string>{"CSTA3Layer5Coder: incomplete message from the PBX dropped, 494 bytes "
                                     "of its fragments (fragment 0 was expected next): " +
                                     std::string(cut.reason) + "\n"});
        // The next message uses the same indices with other fill bytes, so data left over from
        // before the cut would show in y, whose length is 247 + 247 + 2 = 496, or 0x1f0.
        EXPECT_EQ(convert(fragment(2, 0xb2)), std::nullopt);
        EXPECT_EQ(convert(fragment(1, 0xb1)), std::nullopt);
        EXPECT_EQ(convert(layer5(0x00, tailOfY)), y);
        EXPECT_EQ(convert(whole({0x5b})), (Bytes{0x26, 0x80, 0x01, 0x5b}));
    }
    // Without an open sequence a cut drops nothing and says nothing.
    globalLog->lines.clear();
    dropIncompleteLanMessage(coder, "the links were reset");
    CSTA3Layer5Coder idle;
    EXPECT_EQ(idle.dropIncompleteMessage("the links were reset"), 0u);
    EXPECT_TRUE(globalLog->lines.empty());
}

// The trace lines are written at debug level 9 and above only.
TEST_F(Layer5CoderTest, TraceLinesAtLevelNine) {
    // Each of the three payloads gives two lines, first a hex dump of the payload and then the
    // step taken with it. Levels 8, 9 and 10 show that the level is a threshold and not an exact
    // match.
    const std::vector<std::string> trace = {
        "CSTA3Layer5Coder::inV24 Data: \n<26800141>\n",
        "CSTA3Layer5Coder::inV24 Setting data of size 1\n",
        "CSTA3Layer5Coder::inV24 Data: \n" + text(dataOf(fragment(1, 0))->description()) + "\n",
        "CSTA3Layer5Coder::inV24 Setting first fragment\n",
        "CSTA3Layer5Coder::inV24 Data: \n<26000100>\n",
        "CSTA3Layer5Coder::inV24 Appending fragment index: 0\n.",
    };
    for (int level : {8, 9, 10}) {
        SCOPED_TRACE(level);
        globalLog->lines.clear();
        globalLog->setLevel(level);
        convert(whole({0x41}));
        convert(fragment(1, 0));
        // Completes the sequence, so the next level starts with none open and gives the same lines
        // again.
        convert(layer5(0x00, {0x00}));
        EXPECT_EQ(globalLog->lines, level >= 9 ? trace : std::vector<std::string>{});
    }
}

} // namespace
