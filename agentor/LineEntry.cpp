/*
 * Parses the two texts that configure Agentor: a line's registry value and the command line. An
 * entry is split at its colons first and decoded afterwards, so "%3A" can put a colon into a name.
 */
#include "agentor/LineEntry.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The index counts from 0; a text with too few colons gives an empty field.
std::string_view field(std::string_view text, int index) {
    for (int i = 0; i < index; ++i) {
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return {};
        text.remove_prefix(colon + 1);
    }
    return text.substr(0, text.find(':'));
}

} // namespace

std::string urlDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present: "%41" becomes 4 * 16 + 1 = 65, "A", while "%4" stays as it
        // is.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

LineEntry parseLineEntry(std::string_view text) {
    return {urlDecode(field(text, 1)), urlDecode(field(text, 2))};
}

std::vector<std::string> commandLineItems(std::string_view text) {
    constexpr size_t maxItems = 5;
    std::vector<std::string> items;
    while (items.size() < maxItems) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // "a,b c,d" yields "a" and "b c"; "a,,b" yields only "a".
        if (item.empty())
            break;
        items.emplace_back(item);
        if (item.find(' ') != std::string_view::npos || comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return items;
}
