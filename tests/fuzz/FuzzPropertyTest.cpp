// The properties the fuzz targets check, run on a fixed set of inputs in every test run: the
// examples kept in fuzz/corpus and inputs drawn from a seeded generator, so that a regression is
// caught without the fuzzer.

#include "fuzz/BSCTokenizerFuzz.h"
#include "fuzz/CapiMessageFuzz.h"
#include "fuzz/ConfigFuzz.h"
#include "fuzz/Layer5CoderFuzz.h"
#include "fuzz/TCPTokenizerFuzz.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

struct Property {
    const char* corpus; // folder under fuzz/corpus
    Target target;
};

void PrintTo(const Property& property, std::ostream* out) {
    *out << property.corpus;
}

std::vector<std::vector<std::uint8_t>> corpusInputs(const std::string& name) {
    std::vector<std::vector<std::uint8_t>> inputs;
    std::filesystem::path folder = std::filesystem::path(TELELINK_SOURCE_DIR) / "fuzz" / "corpus" / name;
    if (!std::filesystem::is_directory(folder)) {
        return inputs;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return inputs;
}

class FuzzProperty : public testing::TestWithParam<Property> {};

TEST_P(FuzzProperty, HoldsForTheKeptExamples) {
    for (const auto& input : corpusInputs(GetParam().corpus)) {
        GetParam().target(input.data(), input.size());
    }
}

// Short inputs in every mode a target has (the first byte), of lengths up to a few frames; every
// other one made of the bytes that mean something to the parsers.
TEST_P(FuzzProperty, HoldsForSeededInputs) {
    static const std::uint8_t meaningful[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x10, 0x11, 0x13, 0x15,
                                              0x26, 0x30, 0x31, 0x41, 0x43, 0x80, 0xF7, 0xFF, ' ',
                                              '\t', '=',  '#',  '"',  '\n', '\r', 'k',  'v'};
    std::mt19937 random(41);
    for (int run = 0; run < 4000; ++run) {
        std::vector<std::uint8_t> input(random() % 700);
        for (auto& byte : input) {
            byte = run % 2 == 0 ? std::uint8_t(random()) : meaningful[random() % std::size(meaningful)];
        }
        GetParam().target(input.data(), input.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parsers, FuzzProperty,
    testing::Values(Property{"bsc_tokenizer", tokenizer_fuzz::fuzzBSCTokenizer<BSCTokenizer>},
                    Property{"a6_bsc_tokenizer", tokenizer_fuzz::fuzzBSCTokenizer<A6BSCTokenizer>},
                    Property{"tcp_tokenizer", tokenizer_fuzz::fuzzTCPTokenizer},
                    Property{"layer5_coder", tokenizer_fuzz::fuzzLayer5Coder},
                    Property{"capi_decoder", tokenizer_fuzz::fuzzCapiMessage},
                    Property{"config_parser", tokenizer_fuzz::fuzzConfig}),
    [](const testing::TestParamInfo<Property>& info) { return std::string(info.param.corpus); });

} // namespace
