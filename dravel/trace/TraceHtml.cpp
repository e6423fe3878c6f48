#include "dravel/trace/TraceHtml.h"

#include "dravel/trace/TraceText.h"

#include <algorithm>
#include <ostream>
#include <string>

namespace {

constexpr int kWidth = 1120;
constexpr int kTop = 70;   // below the lane names
constexpr int kRow = 44;   // height of one event
constexpr int kTimeX = 12; // the time column
constexpr int kLabelChars = 46;
constexpr int kCharWidth = 7; // of the 11-pixel monospace font, rounded up
constexpr const char* kFaultColour = "#c62828";

int laneX(Lane lane) {
    switch (lane) {
    case Lane::client:
        return 250;
    case Lane::link:
        return 590;
    default:
        return 930;
    }
}

// Text for HTML: no markup, and no control character or byte that is no UTF-8 (the logs are ASCII).
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : visibleText(text)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The text shortened to count characters, the cut marked.
std::string shortened(const std::string& text, std::size_t count) {
    return text.size() <= count ? text : text.substr(0, count - 3) + "...";
}

std::string label(const TraceEvent& event) {
    std::string text = event.kind;
    if (!event.layer5.empty()) {
        text += " [" + event.layer5 + "]";
    }
    if (!event.bytes.empty()) {
        text += " " + event.bytes;
    }
    return shortened(text, kLabelChars);
}

// The time of day with milliseconds; the whole stamp is the row's tooltip.
std::string timeOfDay(const TraceEvent& event) {
    std::string text = eventTimeText(event);
    return text.size() > 11 ? text.substr(11) : text;
}

std::string text(int x, int y, const std::string& anchor, const std::string& style,
                 const std::string& content) {
    return "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" text-anchor=\"" + anchor +
           "\" class=\"" + style + "\">" + escaped(content) + "</text>\n";
}

std::string eventRow(const TraceEvent& event, const std::string& linkName, int y) {
    bool fault = !event.faults.empty();
    std::string row =
        "<g><title>" +
        escaped(eventTimeText(event) + "  " + directionText(event, linkName) + "  " + event.kind + "  " +
                event.layer5 + "  " + event.bytes + (fault ? "  FAULT: " + faultText(event) : "")) +
        "</title>\n";
    row += text(kTimeX, y + 4, "start", "time", timeOfDay(event));
    int from = laneX(event.from);
    int to = laneX(event.to);
    std::string colour = fault ? kFaultColour : "#1f2933";
    int faultX = std::min(from, to) + 12;
    if (from == to) {
        row += "<circle cx=\"" + std::to_string(from) + "\" cy=\"" + std::to_string(y) +
               "\" r=\"6\" fill=\"" + colour + "\"/>\n";
        faultX = from + 14;
        if (!event.kind.empty()) {
            row += text(from + 14, y - 6, "start", "label", label(event));
        }
    } else {
        row += "<line x1=\"" + std::to_string(from) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" +
               std::to_string(to + (to > from ? -3 : 3)) + "\" y2=\"" + std::to_string(y) + "\" stroke=\"" +
               colour + "\" stroke-width=\"" + (fault ? "2.5" : "1.5") + "\" marker-end=\"url(#" +
               (fault ? "arrow-fault" : "arrow") + ")\"/>\n";
        row += text((from + to) / 2, y - 6, "middle", fault ? "label fault" : "label", label(event));
    }
    if (fault) {
        // A long text starts further left rather than run out of the picture.
        std::string faults = faultText(event);
        int room = (kWidth - 10 - faultX) / kCharWidth;
        if (int(faults.size()) > room) {
            faultX = std::max(kTimeX + 100, kWidth - 10 - int(faults.size()) * kCharWidth);
        }
        row += text(faultX, y + 16, "start", "fault", faults);
    }
    return row + "</g>\n";
}

std::string lanes(const std::string& linkName, int height) {
    std::string out;
    for (Lane lane : {Lane::client, Lane::link, Lane::pbx}) {
        int x = laneX(lane);
        out += "<rect x=\"" + std::to_string(x - 70) +
               "\" y=\"14\" width=\"140\" height=\"30\" rx=\"6\" "
               "class=\"lane-head\"/>\n";
        out += text(x, 34, "middle", "lane", laneName(lane, linkName));
        out += "<line x1=\"" + std::to_string(x) + "\" y1=\"44\" x2=\"" + std::to_string(x) + "\" y2=\"" +
               std::to_string(height - 10) + "\" class=\"lane-line\"/>\n";
    }
    return out + text(kTimeX, 34, "start", "lane", "time (UTC)");
}

std::string marker(const std::string& id, const std::string& colour) {
    return "<marker id=\"" + id +
           "\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerUnits=\"userSpaceOnUse\" markerWidth=\"10\" "
           "markerHeight=\"10\" orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"" +
           colour + "\"/></marker>\n";
}

} // namespace

void writeTraceHtml(std::ostream& out, const TraceEvents& events, const TracePage& page) {
    int height = kTop + kRow * int(events.size()) + 30;
    std::size_t faults =
        std::count_if(events.begin(), events.end(), [](const TraceEvent& e) { return !e.faults.empty(); });
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>"
        << escaped(page.title)
        << "</title>\n<style>\n"
           "body { font-family: sans-serif; margin: 16px; color: #1f2933; background: #fff; }\n"
           "h1 { font-size: 18px; margin: 0 0 4px 0; }\n"
           "p.summary { font-size: 13px; margin: 0 0 10px 0; }\n"
           "p.left-out { font-size: 13px; margin: 0 0 10px 0; color: "
        << kFaultColour
        << "; }\n"
           "svg text { font-family: monospace; font-size: 11px; }\n"
           "svg text.lane { font-family: sans-serif; font-size: 14px; font-weight: bold; }\n"
           "svg text.time { fill: #52606d; }\n"
           "svg text.fault { fill: "
        << kFaultColour
        << "; font-weight: bold; }\n"
           "svg .lane-head { fill: #e4e7eb; stroke: #9aa5b1; }\n"
           "svg .lane-line { stroke: #9aa5b1; stroke-dasharray: 4 4; }\n"
           "</style>\n</head>\n<body>\n<h1>"
        << escaped(page.title) << "</h1>\n<p class=\"summary\">" << events.size() << " events, " << faults
        << " with faults (in red). Times in UTC.</p>\n";
    if (!page.leftOut.empty()) {
        out << "<p class=\"left-out\">" << escaped(page.leftOut) << "</p>\n";
    }
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << kWidth << " " << height << "\" role=\"img\">\n<defs>\n"
        << marker("arrow", "#1f2933") << marker("arrow-fault", kFaultColour) << "</defs>\n"
        << lanes(page.linkName, height);
    int y = kTop + kRow / 2;
    for (const TraceEvent& event : events) {
        out << eventRow(event, page.linkName, y);
        y += kRow;
    }
    out << "</svg>\n</body>\n</html>\n";
}
