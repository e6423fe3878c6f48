#pragma once
#include <string>
#include <string_view>
#include <vector>

// One "line%d" value of the provider key: "<not used>:<name>:<type>", further text after a third ':'
// ignored. Name and type arrive URL-encoded.
struct LineEntry {
    std::string name;
    std::string type;
};

std::string urlDecode(std::string_view text);
LineEntry parseLineEntry(std::string_view text);

// Only lines of exactly this type are opened as ACD proxy.
inline constexpr std::string_view agentLineType = "agent";

// The items of Agentor's command line: comma-separated, at most five. An empty item ends the list; an
// item with a blank matches no option and nothing after it is read.
std::vector<std::string> commandLineItems(std::string_view text);
