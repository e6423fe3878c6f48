#include "app/DottedAddress.h"

#include <cctype>

namespace {

constexpr int kAddressParts = 4;
constexpr int kPartDigits = 3;
constexpr std::uint32_t kHighestPart = 255;

bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

bool parseDottedAddress(std::string_view text, std::uint32_t* address) {
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (int part = 0; part < kAddressParts; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') {
                return false;
            }
            ++at;
        }
        std::size_t start = at;
        std::uint32_t number = 0;
        while (at < text.size() && isDigit(text[at]) && at - start < kPartDigits) {
            number = number * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++at;
        }
        if (at == start || number > kHighestPart) {
            return false;
        }
        value = value << 8 | number;
    }
    *address = value;
    return at == text.size();
}

bool isDottedAddress(const char* text) {
    std::uint32_t address = 0;
    return text != nullptr && parseDottedAddress(text, &address);
}
