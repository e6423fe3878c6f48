/*
 * Writes a trace as one self-contained HTML page: a sequence picture in inline SVG, with a
 * summary, a legend and an index of the faults before it. Everything goes straight to the output
 * stream in page order, so the index links ahead to rows that are written later. Those links hold
 * because the index and the picture form their anchors from the same position in the event list
 * and cut that list into parts by the same arithmetic. An event's row is placed by numbers alone:
 * its lanes give the x positions, its place within the part gives y. The helpers keep no state
 * between calls, and the events are only read, so their order is the order on the page.
 */
#include "dravel/trace/TraceHtml.h"

#include "dravel/trace/TraceText.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <string>

namespace {

constexpr int kWidth = 1120;
constexpr int kTop = 70;   // below the lane names
constexpr int kRow = 44;   // height of one event
constexpr int kTimeX = 12; // the time column
// The longest label of an arrow in characters: 46 * 7 px = 322 px, which fits the 340 px between
// neighbouring lanes.
constexpr std::size_t kLabelChars = 46;
constexpr int kCharWidth = 7; // of the 11-pixel monospace font, rounded up
constexpr const char* kFaultColour = "#c62828";
// A long day is drawn in parts that a browser scrolls and prints well (250 events: 11,000 px).
constexpr std::size_t kEventsPerPart = 250;
// The index lists this many faults one by one; the kinds of fault are counted in full.
constexpr std::size_t kListedFaults = 1000;
// Upper limit for the rows of the fault table, and so for the map behind it, however many
// different texts the faults have.
constexpr std::size_t kFaultKinds = 40;

// The x of a lane's vertical line. The client's head box begins at 250 - 70 = 180, just right of
// the time column: a full date and time has 23 characters, 12 + 23 * 7 = 173. Moving a lane means
// checking this and the label width again.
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
    // The characters are replaced in a single pass, so the ampersand of an entity just written is
    // not escaped again. Quotes are replaced too, which makes the result fit for attribute values
    // as well as for text. Call it once per text: a second call would show the entities
    // themselves.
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

// The label of an arrow: kind, layer-5 form and as many whole bytes as fit, then how many there
// are in all; the row's tooltip has every byte.
std::string label(const TraceEvent& event) {
    std::string text = event.kind;
    if (!event.layer5.empty()) {
        text += " [" + event.layer5 + "]";
    }
    if (event.bytes.empty()) {
        return text;
    }
    if (text.size() + 1 + event.bytes.size() <= kLabelChars) {
        return text + " " + event.bytes;
    }
    // Spaced hex takes three characters a byte less the last blank, so 59 characters are (59 + 1)
    // / 3 = 20 bytes. With "data/0 [whole]" (14) and " ... (20 bytes)" (15), 30 characters are
    // used, 16 are left, and (16 + 1) / 3 = 5 bytes are shown in 14 characters: 44 in all.
    std::size_t count = (event.bytes.size() + 1) / 3;
    std::string rest = " ... (" + std::to_string(count) + " bytes)";
    std::size_t used = text.size() + 1 + rest.size();
    // The sizes are unsigned, so a long kind or layer-5 form must be caught here; the plain
    // subtraction would wrap to a huge room.
    std::size_t room = kLabelChars > used ? kLabelChars - used : 0;
    std::size_t shown = (room + 1) / 3; // "xx" and a blank before each one after the first
    return shown == 0 ? text + rest : text + " " + event.bytes.substr(0, shown * 3 - 1) + rest;
}

// "2026-12-18 05:11:10.182", or "-" for an event without time.
std::string dateAndTime(const TraceEvent& event) {
    std::string text = eventTimeText(event);
    // Tells a real time stamp from the short "-", which has no position 10 to overwrite and must
    // stay as it is.
    if (text.size() > 11) {
        text[10] = ' ';
        text.pop_back(); // the Z: the page says the times are UTC
    }
    return text;
}

// The date alone, for telling where a new day begins. Events without time all give the empty
// string, so a run of them counts as one day.
std::string dateOf(const TraceEvent& event) {
    return event.time ? eventTimeText(event).substr(0, 10) : "";
}

// Drops the ten characters of the date and the blank after them; the "-" of an event without time
// passes unchanged.
std::string timeOfDay(const TraceEvent& event) {
    std::string text = dateAndTime(event);
    return text.size() > 11 ? text.substr(11) : text;
}

// One SVG text element, with y as the baseline. The content is escaped here, so callers pass it
// raw; anchor and style go into the attributes as they are and must be plain words.
std::string text(int x, int y, const std::string& anchor, const std::string& style,
                 const std::string& content) {
    return "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" text-anchor=\"" + anchor +
           "\" class=\"" + style + "\">" + escaped(content) + "</text>\n";
}

// The anchor of an event's row, counted from 1. The index is the position in the whole list, not
// in the part, so that anchors stay unique over the page and the fault index can link to them.
std::string eventId(std::size_t index) {
    return "e" + std::to_string(index + 1);
}

// showDate: the time column gives the date as well (first row of a part, a new day).
std::string eventRow(const TraceEvent& event, std::size_t index, const std::string& linkName, int y,
                     bool showDate) {
    bool fault = !event.faults.empty();
    // The tooltip holds the whole event, including the bytes that the label cuts. The rectangle
    // comes before the other shapes because SVG paints in document order: it lies behind them when
    // the row is highlighted as a link's target. Its transparent fill still takes the pointer, so
    // the tooltip appears anywhere in the row. Here y is the middle of the row.
    std::string row =
        "<g id=\"" + eventId(index) + "\"><title>" +
        escaped(eventTimeText(event) + "  " + directionText(event, linkName) + "  " + event.kind + "  " +
                event.layer5 + "  " + event.bytes + (fault ? "  FAULT: " + faultText(event) : "")) +
        "</title>\n<rect class=\"row\" x=\"0\" y=\"" + std::to_string(y - kRow / 2) + "\" width=\"" +
        std::to_string(kWidth) + "\" height=\"" + std::to_string(kRow) + "\"/>\n";
    row += text(kTimeX, y + 4, "start", "time", showDate ? dateAndTime(event) : timeOfDay(event));
    int from = laneX(event.from);
    int to = laneX(event.to);
    std::string colour = fault ? kFaultColour : "#1f2933";
    // A fault's text starts just right of the leftmost lane the arrow touches, whichever way the
    // arrow points.
    int faultX = std::min(from, to) + 12;
    if (from == to) {
        row += "<circle cx=\"" + std::to_string(from) + "\" cy=\"" + std::to_string(y) +
               "\" r=\"6\" fill=\"" + colour + "\"/>\n";
        faultX = from + 14;
        // An event that is a fault alone has no kind; it gets the dot and the fault text, without
        // a label.
        if (!event.kind.empty()) {
            row += text(from + 14, y - 6, "start", "label", label(event));
        }
    } else {
        // The line stops 3 px before the lane. The marker's reference point is 1 px behind its
        // tip, so the tip ends 2 px short of the lane line: for an arrow from 250 to 590, x2 is
        // 587 and the tip is at 588.
        row += "<line x1=\"" + std::to_string(from) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" +
               std::to_string(to + (to > from ? -3 : 3)) + "\" y2=\"" + std::to_string(y) + "\" stroke=\"" +
               colour + "\" stroke-width=\"" + (fault ? "2.5" : "1.5") + "\" marker-end=\"url(#" +
               (fault ? "arrow-fault" : "arrow") + ")\"/>\n";
        row += text((from + to) / 2, y - 6, "middle", fault ? "label fault" : "label", label(event));
    }
    if (fault) {
        // A long text starts further left rather than run out of the picture.
        std::string faults = faultText(event);
        // The room is counted in characters up to 10 px from the right edge: from x = 262 it is
        // 848 / 7 = 121. A text of 130 characters is then moved to 1110 - 910 = 200. The size is
        // cast to int so that a very long text gives a negative start, which the lower limit of
        // 182 raises to just beside the time column.
        int room = (kWidth - 10 - faultX) / kCharWidth;
        if (int(faults.size()) > room) {
            faultX = std::max(kTimeX + 170, kWidth - 10 - int(faults.size()) * kCharWidth);
        }
        row += text(faultX, y + 16, "start", "fault", faults);
    }
    return row + "</g>\n";
}

// The heads and dashed lines of the lanes, and the heading of the time column. They must be
// written before the rows, so that arrows and dots are painted over the lane lines.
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

// An arrow head. It has its own fill because a marker does not take the colour of the line that
// uses it, hence one marker for each colour. User space units keep the head at 10 px although
// faulty lines are thicker, and the automatic orientation lets one marker serve arrows to the left
// and to the right.
std::string marker(const std::string& id, const std::string& colour) {
    return "<marker id=\"" + id +
           "\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerUnits=\"userSpaceOnUse\" markerWidth=\"10\" "
           "markerHeight=\"10\" orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"" +
           colour + "\"/></marker>\n";
}

// Counts events with at least one fault, not the faults, from first up to but not including end.
std::size_t faultCount(const TraceEvents& events, std::size_t first, std::size_t end) {
    return std::size_t(std::count_if(events.begin() + std::ptrdiff_t(first),
                                     events.begin() + std::ptrdiff_t(end),
                                     [](const TraceEvent& e) { return !e.faults.empty(); }));
}

// "2026-12-18 05:11:10.182 to 2026-12-18 05:11:38.500" for the events with time among them.
std::string span(const TraceEvents& events, std::size_t first, std::size_t end) {
    auto timed = [](const TraceEvent& e) { return e.time.has_value(); };
    auto begin = events.begin() + std::ptrdiff_t(first);
    auto stop = events.begin() + std::ptrdiff_t(end);
    auto earliest = std::find_if(begin, stop, timed);
    if (earliest == stop) {
        return "no time (record file)";
    }
    // Searched from the back, so that events without time at the end are passed over. This search
    // needs no check of its own, since the one above has found an event with time. Both ends are
    // taken by position, not by comparing times: the text is right only when the events are in
    // order of time.
    auto latest = std::find_if(std::make_reverse_iterator(stop), std::make_reverse_iterator(begin), timed);
    return dateAndTime(*earliest) + " to " + dateAndTime(*latest);
}

// Leaves the body element open for the sections that follow; writeTraceHtml closes it. The class
// names in the style sheet must match those the other functions write. The g:target rule is what
// marks a row when a link of the fault index leads to it.
void writeHead(std::ostream& out, const std::string& title) {
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << escaped(title)
        << "</title>\n<style>\n"
           "body { font-family: sans-serif; margin: 16px; color: #1f2933; background: #fff; }\n"
           "h1 { font-size: 18px; margin: 0 0 4px 0; }\n"
           "h2 { font-size: 15px; margin: 18px 0 6px 0; }\n"
           "p, li, td, th, dt, dd { font-size: 13px; }\n"
           "p { margin: 0 0 8px 0; }\n"
           ".fault-text, p.left-out { color: "
        << kFaultColour
        << "; }\n"
           "table { border-collapse: collapse; }\n"
           "td, th { padding: 2px 10px 2px 0; text-align: left; vertical-align: top; }\n"
           "td.count { text-align: right; }\n"
           "code, td.time, li.listed { font-family: monospace; }\n"
           "dl.legend { display: grid; grid-template-columns: max-content auto; gap: 2px 14px; margin: 0; }\n"
           "dl.legend dt { font-family: monospace; font-weight: bold; }\n"
           "dl.legend dd { margin: 0; }\n"
           "svg { display: block; }\n"
           "svg text { font-family: monospace; font-size: 11px; }\n"
           "svg text.lane { font-family: sans-serif; font-size: 14px; font-weight: bold; }\n"
           "svg text.time { fill: #52606d; }\n"
           "svg text.fault { fill: "
        << kFaultColour
        << "; font-weight: bold; }\n"
           "svg .lane-head { fill: #e4e7eb; stroke: #9aa5b1; }\n"
           "svg .lane-line { stroke: #9aa5b1; stroke-dasharray: 4 4; }\n"
           "svg rect.row { fill: transparent; }\n"
           "svg g:target rect.row { fill: #fff3bf; }\n"
           "</style>\n</head>\n<body>\n";
}

void writeLegend(std::ostream& out, const std::string& linkName) {
    struct Entry {
        const char* term;
        // A string, unlike the term, because some meanings are put together with the name of the
        // link program.
        std::string meaning;
    };
    const Entry entries[] = {
        {"data/0, data/1", "a data frame, and the acknowledgement (ACK0, ACK1) that answers it"},
        {"setup frame", "the data frame with an empty payload that starts a link"},
        {"ACK0, ACK1, NAK, ENQ", "the control frames: acknowledged, damaged (send again), asked to answer"},
        {"message",
         "a message of the client, or for it: the PBX's fragments joined as " + linkName + " joins them"},
        {"data block, connect, close", "kolmar: a B3 data block, the client connecting and leaving"},
        {"[whole]", "a whole layer-5 message"},
        {"[fragment n]", "one fragment of a longer message, falling to [fragment 0 (last)]"},
        {"[raw]", "bytes without a layer-5 header"},
        {"... (n bytes)", "the label is cut after whole bytes; the row's tooltip shows all of them"},
        {"red", "an event with a fault, told in words below its arrow; a dot: inside " + linkName},
    };
    out << "<h2 id=\"legend\">Legend</h2>\n<dl class=\"legend\">\n";
    for (const Entry& entry : entries) {
        out << "<dt>" << escaped(entry.term) << "</dt><dd>" << escaped(entry.meaning) << "</dd>\n";
    }
    out << "</dl>\n";
}

// The kind of a fault: its words before any detail ("bad checksum", "repeated frame").
std::string faultKind(const std::string& fault) {
    // A separator that does not occur gives npos, the largest value, so the smallest result is the
    // first separator present. Without any of them the minimum is npos, and substr answers the
    // whole text.
    return fault.substr(0, std::min({fault.find(" ("), fault.find(':'), fault.find(';'), fault.find(',')}));
}

void writeFaultIndex(std::ostream& out, const TraceEvents& events, const std::string& linkName) {
    struct Kind {
        std::size_t count = 0;
        std::size_t first = 0;
        std::size_t last = 0;
    };
    std::map<std::string, Kind> kinds;
    std::size_t otherKinds = 0;
    std::size_t faulty = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Counts the event once however many faults it has, while the table counts every fault: an
        // event with two faults adds 1 here and 2 there.
        faulty += events[i].faults.empty() ? 0 : 1;
        for (const std::string& fault : events[i].faults) {
            std::string kind = faultKind(fault);
            auto known = kinds.find(kind);
            // With 40 kinds known, a fault of a new kind is only added to otherKinds, which
            // therefore counts faults and not kinds. Kinds already in the map are still counted.
            // The lookup uses find because operator[] would insert the new kind before the limit
            // is tested.
            if (known == kinds.end() && kinds.size() == kFaultKinds) {
                ++otherKinds;
                continue;
            }
            Kind& counted = kinds[kind];
            // Must come before the count is raised: a count of 0 marks the first time this kind is
            // seen.
            counted.first = counted.count == 0 ? i : counted.first;
            counted.last = i;
            ++counted.count;
        }
    }
    out << "<h2 id=\"faults\">Faults</h2>\n";
    if (faulty == 0) {
        out << "<p>No event with a fault.</p>\n";
        return;
    }
    out << "<table "
           "class=\"fault-kinds\">\n<tr><th>fault</th><th>times</th><th>first</th><th>last</th></tr>\n";
    for (const auto& [kind, counted] : kinds) {
        out << "<tr><td class=\"fault-text\">" << escaped(kind) << "</td><td class=\"count\">"
            << counted.count << "</td><td class=\"time\"><a href=\"#" << eventId(counted.first) << "\">"
            << escaped(dateAndTime(events[counted.first])) << "</a></td><td class=\"time\"><a href=\"#"
            << eventId(counted.last) << "\">" << escaped(dateAndTime(events[counted.last]))
            << "</a></td></tr>\n";
    }
    out << "</table>\n";
    if (otherKinds > 0) {
        out << "<p>" << otherKinds
            << " faults of further kinds are listed below and drawn in the picture.</p>\n";
    }
    out << "<ol class=\"faults\">\n";
    std::size_t listed = 0;
    // The limit applies to events, each listed once with its faults together. With 1,200 faulty
    // events the loop ends after 1,000, and the closing line tells of 200 more.
    for (std::size_t i = 0; i < events.size() && listed < kListedFaults; ++i) {
        if (events[i].faults.empty()) {
            continue;
        }
        ++listed;
        const TraceEvent& event = events[i];
        out << "<li class=\"listed\"><a href=\"#" << eventId(i) << "\">" << escaped(dateAndTime(event))
            << "</a> " << escaped(directionText(event, linkName)) << " "
            << escaped(event.kind.empty() ? "-" : event.kind) << ": <span class=\"fault-text\">"
            << escaped(faultText(event)) << "</span></li>\n";
    }
    out << "</ol>\n";
    if (faulty > listed) {
        out << "<p>" << faulty - listed
            << " more events with faults are not listed; the picture shows them.</p>\n";
    }
}

// Rounds up, so a last part may be shorter: 250 events make 1 part, 251 make 2, and none make 0.
// The part index and the picture both loop to this count, which gives each link its part.
std::size_t partCount(const TraceEvents& events) {
    return (events.size() + kEventsPerPart - 1) / kEventsPerPart;
}

void writePartIndex(std::ostream& out, const TraceEvents& events) {
    out << "<h2 id=\"parts\">Picture</h2>\n<ul class=\"parts\">\n";
    for (std::size_t part = 0; part < partCount(events); ++part) {
        std::size_t first = part * kEventsPerPart;
        // The end is exclusive and counted from 0, which equals the last event counted from 1. For
        // 600 events the third part has first = 500 and end = 600 and is told as "501 to 600".
        // writePart computes the same range and has to stay in step.
        std::size_t end = std::min(events.size(), first + kEventsPerPart);
        out << "<li><a href=\"#part" << part + 1 << "\">part " << part + 1 << "</a>: events " << first + 1
            << " to " << end << ", " << escaped(span(events, first, end)) << ", "
            << faultCount(events, first, end) << " with faults</li>\n";
    }
    out << "</ul>\n";
}

// Draws one part as an SVG of its own. The part must be below partCount; beyond it, end would be
// smaller than first and the unsigned difference would wrap.
void writePart(std::ostream& out, const TraceEvents& events, std::size_t part, const std::string& linkName) {
    std::size_t first = part * kEventsPerPart;
    std::size_t end = std::min(events.size(), first + kEventsPerPart);
    // The space above, the rows and 30 px below: 70 + 44 * 250 + 30 = 11,100 px for a full part.
    int height = kTop + kRow * int(end - first) + 30;
    out << "<h2 id=\"part" << part + 1 << "\">Part " << part + 1 << ": events " << first + 1 << " to " << end
        << ", " << escaped(span(events, first, end)) << " UTC</h2>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << kWidth << " " << height << "\" role=\"img\">\n<defs>\n"
        << marker("arrow", "#1f2933") << marker("arrow-fault", kFaultColour) << "</defs>\n"
        << lanes(linkName, height);
    int y = kTop + kRow / 2;
    for (std::size_t i = first; i < end; ++i) {
        // The test for the first row comes first, so that events[i - 1] is not read at i = 0. It
        // also gives each part a full date at its top, so that a part can be read without the one
        // before.
        bool newDay = i == first || dateOf(events[i]) != dateOf(events[i - 1]);
        out << eventRow(events[i], i, linkName, y, newDay);
        y += kRow;
    }
    out << "</svg>\n";
}

} // namespace

void writeTraceHtml(std::ostream& out, const TraceEvents& events, const TracePage& page) {
    writeHead(out, page.title);
    out << "<h1>" << escaped(page.title) << "</h1>\n<p class=\"summary\">" << events.size() << " events, "
        << faultCount(events, 0, events.size()) << " with faults (in red)";
    // For an empty list, span would answer that the events come from a record file, so the time
    // range is left out.
    if (!events.empty()) {
        out << ", " << escaped(span(events, 0, events.size()));
    }
    out << ". Times in UTC.</p>\n";
    if (!page.leftOut.empty()) {
        out << "<p class=\"left-out\">" << escaped(page.leftOut) << "</p>\n";
    }
    writeLegend(out, page.linkName);
    writeFaultIndex(out, events, page.linkName);
    writePartIndex(out, events);
    for (std::size_t part = 0; part < partCount(events); ++part) {
        writePart(out, events, part, page.linkName);
    }
    out << "</body>\n</html>\n";
}
