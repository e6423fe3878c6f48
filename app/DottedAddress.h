#pragma once

#include <cstdint>
#include <string_view>

// A dotted IPv4 address ("10.1.2.3"): four decimal parts of up to three digits, each 0-255. The
// address in host order into address; false for anything else.
bool parseDottedAddress(std::string_view text, std::uint32_t* address);

// Whether text is such an address; false for null.
bool isDottedAddress(const char* text);
