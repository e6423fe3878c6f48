/*
 * Turns an event into one line of text with padded columns and any faults at the end. traceLine
 * joins the parts the other functions make and escapes the whole line last, so a newline inside a
 * field cannot split it.
 */
#include "dravel/trace/TraceText.h"

#include "dravel/trace/LogTime.h"

#include <cstdio>

namespace {

// The text padded with blanks to width (longer text stays whole), then two blanks.
std::string column(const std::string& text, std::size_t width) {
    std::string padded = text.empty() ? "-" : text;
    if (padded.size() < width) {
        padded.append(width - padded.size(), ' ');
    }
    return padded + "  ";
}

} // namespace

const char* laneName(Lane lane, const std::string& linkName) {
    switch (lane) {
    case Lane::client:
        return "client";
    case Lane::pbx:
        return "PBX";
    default:
        // The pointer refers into linkName, so it holds only while the caller's string lives and
        // stays unchanged.
        return linkName.c_str();
    }
}

std::string eventTimeText(const TraceEvent& event) {
    return event.time ? isoTimeText(*event.time) : "-";
}

std::string directionText(const TraceEvent& event, const std::string& linkName) {
    if (event.from == event.to) {
        return laneName(event.from, linkName);
    }
    return std::string(laneName(event.from, linkName)) + " -> " + laneName(event.to, linkName);
}

std::string faultText(const TraceEvent& event) {
    std::string text;
    for (const std::string& fault : event.faults) {
        text += (text.empty() ? "" : "; ") + fault;
    }
    return text;
}

std::string visibleText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so that a literal \x0a in the text becomes \x5cx0a and
        // differs from an escaped newline.
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out += c;
            continue;
        }
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(byte));
        out += escape;
    }
    return out;
}

std::string traceLine(const TraceEvent& event, const std::string& linkName) {
    // The direction column fits "client -> dravel": 6 + 4 + 6 = 16 characters. A longer link name
    // shifts the columns after it.
    std::string line = column(eventTimeText(event), 24) + column(directionText(event, linkName), 16) +
                       column(event.kind, 11) + column(event.layer5, 17) +
                       (event.bytes.empty() ? "-" : event.bytes);
    if (!event.faults.empty()) {
        line += "  FAULT: " + faultText(event);
    }
    return visibleText(line);
}
