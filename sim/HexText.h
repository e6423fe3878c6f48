#pragma once

// Bytes typed as hex digits on a simulator's command line ("10 02 ab"), blanks allowed.

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

// Appends the bytes; false for any other character or an odd number of digits.
inline bool parseHex(const std::string& text, std::vector<std::uint8_t>* bytes) {
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    if (digits.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes->push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}
