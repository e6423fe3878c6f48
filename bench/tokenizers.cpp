// bench_tokenizers: what the link tokenizers cost per byte on the paths fuzzing and the programs
// share, with the logs off: a long frame arriving in small reads (the cost per byte must not grow
// with the frame: an open frame is scanned once, not once for every read), many control frames in
// one read (nor with the tokens behind the one cut), a payload framed (nor with its escapes), and
// a stream of short frames, control frames and LAN messages in reads of a TCP segment, and the
// PBX's messages joined from their fragments for the LAN.

#include "dravel/A6BSCTokenizer.h"
#include "dravel/BSCTokenizer.h"
#include "dravel/CSTA3Layer5Coder.h"
#include "dravel/TCPTokenizer.h"
#include "foundation/FObject.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

template <class Tokenizer> std::vector<std::uint8_t> frameOf(std::size_t payloadLength) {
    std::vector<std::uint8_t> payload(payloadLength);
    for (std::size_t i = 0; i < payloadLength; ++i) {
        payload[i] = std::uint8_t(i * 7);
    }
    FRef<Tokenizer> framer(new Tokenizer());
    FRef<FData> data(new FData(payload.data(), std::uint32_t(payload.size())));
    FData* frame = framer->frameMessage(data.get());
    std::vector<std::uint8_t> bytes(frame->bytes(), frame->bytes() + frame->length());
    FAutoreleasePool::currentPool()->drain();
    return bytes;
}

// Cuts the stream in reads of readLength bytes; answers the messages cut.
template <class Tokenizer>
std::size_t cutStream(Tokenizer* tokenizer, const std::vector<std::uint8_t>& stream, std::size_t readLength,
                      int messageType, int pendingType) {
    std::size_t messages = 0;
    FRef<FMutableData> read(new FMutableData());
    for (std::size_t at = 0; at < stream.size(); at += readLength) {
        std::size_t length = std::min(readLength, stream.size() - at);
        read->setLength(0);
        read->appendBytes(stream.data() + at, std::uint32_t(length));
        tokenizer->appendData(read.get());
        for (int token; (token = tokenizer->getNextToken()) != pendingType;) {
            messages += token == messageType ? 1 : 0;
        }
    }
    FAutoreleasePool::currentPool()->drain();
    return messages;
}

// Cuts the stream in every iteration, from a tokenizer reset as a link resets it.
template <class Tokenizer>
void measureStream(benchmark::State& state, const std::vector<std::uint8_t>& stream, std::size_t readLength) {
    FRef<Tokenizer> tokenizer(new Tokenizer());
    for (auto _ : state) {
        tokenizer->reset();
        benchmark::DoNotOptimize(
            cutStream(tokenizer.get(), stream, readLength, Tokenizer::TT_MESSAGE, Tokenizer::TT_PENDING));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(stream.size()));
}

// One frame of range(0) payload bytes in reads of 8 bytes.
template <class Tokenizer> void LongFrameInSmallReads(benchmark::State& state) {
    measureStream<Tokenizer>(state, frameOf<Tokenizer>(std::size_t(state.range(0))), 8);
}

// A thousand frames of 40 bytes, each followed by an ACK0, in reads of 1460 bytes.
template <class Tokenizer> void ShortFrames(benchmark::State& state) {
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 1000; ++i) {
        std::vector<std::uint8_t> frame = frameOf<Tokenizer>(40);
        stream.insert(stream.end(), frame.begin(), frame.end());
        stream.insert(stream.end(), {BSCTokenizer::DLE, BSCTokenizer::ACK0});
    }
    measureStream<Tokenizer>(state, stream, 1460);
}

// range(0) ACK0 control frames in one read: the cost per token must not grow with the tokens the
// read holds after it.
template <class Tokenizer> void ControlFramesInOneRead(benchmark::State& state) {
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < state.range(0); ++i) {
        stream.insert(stream.end(), {BSCTokenizer::DLE, BSCTokenizer::ACK0});
    }
    measureStream<Tokenizer>(state, stream, stream.size());
}

// A payload of range(0) bytes framed, every 8th byte one that goes escaped: the cost per byte must
// not grow with the escapes the payload holds after it.
template <class Tokenizer> void FrameWithEscapes(benchmark::State& state) {
    std::vector<std::uint8_t> payload(std::size_t(state.range(0)), 0x20);
    for (std::size_t i = 0; i < payload.size(); i += 8) {
        payload[i] = BSCTokenizer::DC1;
    }
    FRef<Tokenizer> framer(new Tokenizer());
    FRef<FData> data(new FData(payload.data(), std::uint32_t(payload.size())));
    for (auto _ : state) {
        benchmark::DoNotOptimize(framer->frameMessage(data.get()));
        FAutoreleasePool::currentPool()->drain();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(payload.size()));
}

// A thousand layer-5 messages of 40 data bytes in reads of 1460 bytes.
void LanMessages(benchmark::State& state) {
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 1000; ++i) {
        stream.insert(stream.end(), {TCPTokenizer::LAYER5_MESSAGE, 0x80, 40});
        stream.insert(stream.end(), 40, std::uint8_t(i));
    }
    measureStream<TCPTokenizer>(state, stream, 1460);
}

// A message of the given number of fragments from the PBX (the last one of 100 data bytes) and a
// whole message of 40, as the TCP link converts them for the client, over and over: the cost per
// byte must not grow with the message.
void JoinedMessages(benchmark::State& state) {
    auto count = std::size_t(state.range(0));
    std::vector<FRef<FData>> payloads;
    std::size_t bytes = 0;
    auto add = [&](std::uint8_t flag, std::size_t length) {
        std::vector<std::uint8_t> payload = {CSTA3Layer5Coder::SYSTEM_APPLICATION, flag,
                                             std::uint8_t(length)};
        payload.insert(payload.end(), length, flag);
        payloads.emplace_back(new FData(payload.data(), std::uint32_t(payload.size())));
        bytes += payload.size();
    };
    for (std::size_t index = count - 1; index > 0; --index) {
        add(std::uint8_t(index), CSTA3Layer5Coder::FRAGMENT_LENGTH);
    }
    add(0, 100);
    add(CSTA3Layer5Coder::WHOLE_MESSAGE, 40);
    std::unique_ptr<CSTA3Layer5Coder> coder;
    for (auto _ : state) {
        for (const FRef<FData>& payload : payloads) {
            benchmark::DoNotOptimize(lanMessageFromV24(payload.get(), coder));
        }
        FAutoreleasePool::currentPool()->drain();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

} // namespace

BENCHMARK_TEMPLATE(LongFrameInSmallReads, BSCTokenizer)->Arg(256)->Arg(1024)->Arg(4000);
BENCHMARK_TEMPLATE(LongFrameInSmallReads, A6BSCTokenizer)->Arg(256)->Arg(1024)->Arg(4000);
BENCHMARK_TEMPLATE(ShortFrames, BSCTokenizer);
BENCHMARK_TEMPLATE(ShortFrames, A6BSCTokenizer);
BENCHMARK_TEMPLATE(ControlFramesInOneRead, BSCTokenizer)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK_TEMPLATE(FrameWithEscapes, A6BSCTokenizer)->Arg(256)->Arg(4000);
BENCHMARK(LanMessages);
BENCHMARK(JoinedMessages)->Arg(2)->Arg(8)->Arg(128);
