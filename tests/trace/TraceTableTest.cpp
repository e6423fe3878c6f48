// The trace's table of events: the time window, the cap and what it left out; and the tokens it
// tells for the serial log's reads, exactly those dravel's tokenizer cut from each read.

#include "dravel/trace/TraceTable.h"
#include "dravel/BSCTokenizer.h"
#include "dravel/trace/LinkTrace.h"
#include "dravel/trace/TraceJudgement.h"
#include "foundation/FObject.h"
#include "foundation/FString.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

TraceEvent eventAt(std::optional<std::int64_t> time, bool fault = false) {
    TraceEvent event;
    event.time = time;
    event.kind = "ACK0";
    if (fault) {
        event.faults.push_back("x");
    }
    return event;
}

TEST(TraceTable, KeepsTheWindowUpToItsCapacityAndCountsTheRest) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> from;
        std::optional<std::int64_t> to;
        std::size_t capacity;
        std::size_t kept;
        std::size_t leftOut;
        std::size_t leftOutWithFaults;
        std::optional<std::int64_t> first;
        std::optional<std::int64_t> last;
    };
    // Events at 10, 20, ..., 100, every third with a fault, and one without time at the end.
    const Case cases[] = {
        {"everything fits", {}, {}, 100, 11, 0, 0, {}, {}},
        {"window", 30, 60, 100, 5, 0, 0, {}, {}},
        {"cap", {}, {}, 4, 4, 7, 2, 50, 100},
        {"window and cap", 30, {}, 2, 2, 7, 2, 50, 100},
        {"cap of one", {}, 10, 1, 1, 1, 0, {}, {}},
    };
    for (const Case& c : cases) {
        TraceTable table(c.capacity);
        table.setWindow(c.from, c.to);
        for (int i = 1; i <= 10; ++i) {
            table.add(eventAt(i * 10, i % 3 == 0));
        }
        table.add(eventAt(std::nullopt));
        EXPECT_EQ(table.events().size(), c.kept) << c.name;
        EXPECT_EQ(table.leftOut().events, c.leftOut) << c.name;
        EXPECT_EQ(table.leftOut().withFaults, c.leftOutWithFaults) << c.name;
        EXPECT_EQ(table.leftOut().first, c.first) << c.name;
        EXPECT_EQ(table.leftOut().last, c.last) << c.name;
        for (const TraceEvent& event : table.events()) {
            EXPECT_TRUE(!event.time ||
                        ((!c.from || *event.time >= *c.from) && (!c.to || *event.time <= *c.to)))
                << c.name;
        }
    }
}

TEST(TraceTable, TakeEmptiesTheTable) {
    TraceTable table(2);
    table.add(eventAt(1));
    table.add(eventAt(2));
    EXPECT_EQ(table.take().size(), 2u);
    table.add(eventAt(3));
    EXPECT_EQ(table.events().size(), 1u);
    EXPECT_EQ(table.leftOut().events, 0u);
}

// ---- Reads of the serial log ----------------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

Bytes framed(const Bytes& payload, bool goodChecksum) {
    FRef<BSCTokenizer> tokenizer(new BSCTokenizer());
    FData* frame =
        tokenizer->frameMessage(FRef<FData>(new FData(payload.data(), std::uint32_t(payload.size()))).get());
    Bytes bytes(frame->bytes(), frame->bytes() + frame->length());
    if (!goodChecksum) {
        bytes.back() = std::uint8_t(bytes.back() + 1);
    }
    FAutoreleasePool::currentPool()->drain();
    return bytes;
}

Bytes filled(std::size_t count, std::uint8_t byte) {
    return Bytes(count, byte);
}

// What the PBX may put on the line, as parts of a stream: the long ones make open frames near
// 4096 bytes and past it.
struct Atom {
    const char* name;
    Bytes bytes;
};

std::vector<Atom> atoms() {
    Bytes acks;
    for (int i = 0; i < 127; ++i) {
        acks.insert(acks.end(), {0x10, 0x30});
    }
    Bytes open{0x10, 0x02};
    open.insert(open.end(), 100, 0x44);
    return {
        {"ACK0", {0x10, 0x30}},
        {"127 ACK0", acks},
        {"good", framed(filled(300, 0x55), true)},
        {"bad", framed(filled(120, 0x66), false)},
        {"noise", {0x41}},
        {"DLE-Z", {0x10, 0x5a}},
        {"DLE STX", open},
        {"4000 bytes", filled(4000, 0x44)},
        {"DLE ETX 00", {0x10, 0x03, 0x00}},
    };
}

// The tokens of a tokenizer fed each read whole, as dravel feeds it: type and payload.
std::vector<std::string> tokensOfWholeReads(const std::vector<Bytes>& reads) {
    std::vector<std::string> tokens;
    TraceJudgement quiet;
    FRef<BSCTokenizer> tokenizer(new BSCTokenizer());
    for (const Bytes& read : reads) {
        tokenizer->appendData(FRef<FData>(new FData(read.data(), std::uint32_t(read.size()))).get());
        for (int token = tokenizer->getNextToken(); token != BSCTokenizer::TT_PENDING;
             token = tokenizer->getNextToken()) {
            std::string text = tokenizer->tokenName(token)->cString();
            if (token == BSCTokenizer::TT_MESSAGE) {
                text += std::string(" ") + tokenizer->tokenMessage()->spacedHexDescription()->cString();
            }
            tokens.push_back(text);
        }
        TraceJudgement::takeLines();
        FAutoreleasePool::currentPool()->drain();
    }
    return tokens;
}

// The same tokens as the trace tells them, from "R:" lines of a serial log.
std::vector<std::string> tokensOfTrace(const std::vector<Bytes>& reads) {
    TraceTable table(1000000);
    {
        LinkTrace trace("hicom150", table, true);
        int millis = 0;
        for (const Bytes& read : reads) {
            FRef<FData> data(new FData(read.data(), std::uint32_t(read.size())));
            trace.readLogLine("819263038." + std::to_string(100 + millis++) +
                              "000: BSCTokenizer::appendData: R: " + data->spacedHexDescription()->cString());
        }
        trace.endOfLog();
    }
    FAutoreleasePool::currentPool()->drain();
    std::vector<std::string> tokens;
    for (const TraceEvent& event : table.events()) {
        if (event.from != Lane::pbx || event.kind.empty()) {
            continue;
        }
        if (event.kind == "data") {
            tokens.push_back("TT_NAKMESSAGE");
        } else if (event.kind.rfind("data/", 0) == 0 || event.kind == "setup frame") {
            tokens.push_back("TT_MESSAGE <" + (event.bytes.empty() ? "" : event.bytes + " ") + ">");
        } else {
            tokens.push_back("TT_" + event.kind);
        }
    }
    return tokens;
}

// Every stream of up to three atoms, cut into two reads at its start, inside and before its last
// byte: the trace tells the tokens the tokenizer cut from the reads, in their order, for every read
// dravel can make (up to 4096 bytes).
TEST(TraceReads, EveryStreamOfAtomsGivesTheTokensOfTheReads) {
    std::vector<Atom> all = atoms();
    std::size_t compared = 0;
    std::function<void(Bytes, std::string, int)> walk = [&](Bytes stream, std::string name, int depth) {
        std::vector<std::size_t> cuts;
        if (!stream.empty()) {
            cuts = {0, stream.size() / 3, stream.size() / 2, stream.size() - 1};
        }
        for (std::size_t cut : cuts) {
            std::vector<Bytes> reads{Bytes(stream.begin(), stream.begin() + std::ptrdiff_t(cut)),
                                     Bytes(stream.begin() + std::ptrdiff_t(cut), stream.end())};
            if (reads[0].size() > 4096 || reads[1].size() > 4096) {
                continue;
            }
            ++compared;
            ASSERT_EQ(tokensOfTrace(reads), tokensOfWholeReads(reads)) << name << " cut at " << cut;
        }
        if (depth == 3) {
            return;
        }
        for (const Atom& atom : all) {
            Bytes longer = stream;
            longer.insert(longer.end(), atom.bytes.begin(), atom.bytes.end());
            walk(longer, name + " " + atom.name, depth + 1);
        }
    };
    walk({}, "", 0);
    EXPECT_GT(compared, 2500u);
}

} // namespace
