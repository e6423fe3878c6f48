#pragma once

#include <cstdint>

// The hex text of bytes as FData shows them: two lower-case digits a byte, "<" and ">" around them
// when bracketed, a blank after every blankEvery-th byte (0: none).

// The characters the text takes.
std::uint32_t hexTextLength(std::uint32_t length, bool bracketed, std::uint32_t blankEvery);

// Writes the text to out, which has room for hexTextLength characters; answers the end.
char* writeHexText(char* out, const std::uint8_t* bytes, std::uint32_t length, bool bracketed,
                   std::uint32_t blankEvery);
