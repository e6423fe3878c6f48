/*
 * Runs the command line program: parses the options, reads the files, has one LinkTrace make
 * events of them, sorts and filters these, and writes the optional HTML page and then one line for
 * each event. Two exception types carry failures up to runTrace, which turns them into exit
 * status: UsageError gives 2, ReadError gives 1. The steps depend on their order, since the files
 * are read completely before the trace begins and the page is written before the first event line.
 */
#include "dravel/trace/TraceProgram.h"

#include "dravel/trace/LinkTrace.h"
#include "dravel/trace/LogTime.h"
#include "dravel/trace/TraceHtml.h"
#include "dravel/trace/TraceText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

namespace {

constexpr const char* kName = "telelink-trace";

constexpr const char* kUsage =
    "Usage: telelink-trace [options] FILE...\n"
    "Tells what happened on a dravel or kolmar link, one event a line: dravel's SerialTokenizer.log,\n"
    "TCPTokenizer.log and Link.log, kolmar's Link.log (debugLevel 4) and dravel's record.txt.\n"
    "  --html FILE        also draw the events as a sequence picture in FILE (one HTML file)\n"
    "  --from TIME        only events at or after TIME, ISO 8601: 2026-12-18T10:42:00Z,\n"
    "                     2026-12-18T11:42:00+01:00 (without an offset the time is UTC)\n"
    "  --to TIME          only events at or before TIME\n"
    "  --linked-pbx NAME  the link variant, as dravel's linkedPbx: hicom150 or another value\n"
    "                     (default: told by dravel's setup frame, else hicom150)\n"
    "  --help             this text\n"
    "Exit status: 0 done, 1 a file cannot be read or written, 2 wrong command line.\n";

// An empty html means no picture, and an empty linkedPbx leaves the choice of the variant to
// LinkTrace. A missing from or to leaves that end of the window open.
struct Options {
    std::vector<std::string> files;
    std::string html;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    std::string linkedPbx;
    bool help = false;
};

struct UsageError {
    std::string message;
};

// The value of an option: after '=' in the same argument, or the next argument.
std::string optionValue(const std::vector<std::string>& arguments, std::size_t& at, const std::string& name,
                        const std::optional<std::string>& inline_, const char* what) {
    // A value after '=' must not be empty: "--html=" is refused rather than taking the next
    // argument.
    if (inline_) {
        if (inline_->empty()) {
            throw UsageError{name + " needs " + what};
        }
        return *inline_;
    }
    if (at + 1 >= arguments.size() || arguments[at + 1].empty()) {
        throw UsageError{name + " needs " + what};
    }
    // Moves at onto the value, so that the loop in parseOptions does not take it for a file.
    return arguments[++at];
}

std::int64_t timeOption(const std::string& name, const std::string& value) {
    std::optional<std::int64_t> time = parseIsoTime(value);
    if (!time) {
        throw UsageError{name + ": \"" + value + "\" is no ISO 8601 time (for example 2026-12-18T10:42:00Z)"};
    }
    return *time;
}

// Throws UsageError at the first argument it cannot use. When an option is given twice, the later
// value replaces the earlier one.
Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool onlyFiles = false;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        if (onlyFiles || argument.rfind("--", 0) != 0 || argument == "--") {
            // The first "--" ends the options and is no file itself; what follows is a file name
            // even with a dash in front, as in "-- -x.log".
            if (argument == "--" && !onlyFiles) {
                onlyFiles = true;
            } else if (!argument.empty() && argument[0] == '-' && argument.size() > 1 && !onlyFiles) {
                throw UsageError{"unknown option " + argument};
            } else {
                options.files.push_back(argument);
            }
            continue;
        }
        std::size_t equals = argument.find('=');
        // Without '=' the position is npos and the name is the whole argument.
        std::string name = argument.substr(0, equals);
        std::optional<std::string> inline_;
        if (equals != std::string::npos) {
            inline_ = argument.substr(equals + 1);
        }
        // "--help=x" does not match here and ends as an unknown option.
        if (name == "--help" && !inline_) {
            options.help = true;
        } else if (name == "--html") {
            options.html = optionValue(arguments, at, name, inline_, "a file name");
        } else if (name == "--from") {
            options.from = timeOption(name, optionValue(arguments, at, name, inline_, "a time"));
        } else if (name == "--to") {
            options.to = timeOption(name, optionValue(arguments, at, name, inline_, "a time"));
        } else if (name == "--linked-pbx") {
            options.linkedPbx = optionValue(arguments, at, name, inline_, "a name");
        } else {
            throw UsageError{"unknown option " + argument};
        }
    }
    // Comes before the checks below, so --help works without a file. An unknown option still wins
    // over it, because the loop has thrown by then.
    if (options.help) {
        return options;
    }
    if (options.files.empty()) {
        throw UsageError{"no file to read"};
    }
    // Equal times are allowed and choose the events of that one millisecond.
    if (options.from && options.to && *options.from > *options.to) {
        throw UsageError{"--from is after --to"};
    }
    return options;
}

// Also thrown by writeHtml when the page cannot be written, as both cases end with status 1.
struct ReadError {
    std::string message;
};

std::string readFile(const std::string& path) {
    std::error_code error;
    // Opening a directory as a stream succeeds on some platforms, so it is refused by name first.
    // With the error argument the check does not throw; a missing file passes it and fails at the
    // open below.
    if (std::filesystem::is_directory(path, error)) {
        throw ReadError{"cannot read " + path + ": it is a directory"};
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw ReadError{"cannot read " + path + ": " + std::strerror(errno)};
    }
    std::ostringstream text;
    // An empty file sets the fail state of text, not of file, so it is returned as an empty string
    // and not as an error.
    text << file.rdbuf();
    if (file.bad()) {
        throw ReadError{"cannot read " + path + ": " + std::strerror(errno)};
    }
    return text.str();
}

// The events of every file: those with a time in time order, then the record file's, in the
// order of its lines.
TraceEvents traceOf(const std::vector<std::string>& texts, const std::string& linkedPbx,
                    std::string& linkName) {
    // Found out over the whole set before the first log is read, so the order of the files on the
    // command line does not decide whether frame faults are told twice.
    bool serialLogRead = std::any_of(texts.begin(), texts.end(), LinkTrace::isSerialLog);
    LinkTrace trace(linkedPbx);
    // The client's messages first: within one millisecond they come before the frames they cause.
    for (bool clientLogs : {true, false}) {
        for (const std::string& text : texts) {
            if (!LinkTrace::isRecord(text) && LinkTrace::isClientLog(text) == clientLogs) {
                trace.readLog(text, serialLogRead);
            }
        }
    }
    for (const std::string& text : texts) {
        if (LinkTrace::isRecord(text)) {
            trace.readRecord(text);
        }
    }
    linkName = trace.linkName();
    TraceEvents events = trace.events();
    // Events with a time come before those without, and two without count as equal. The sort must
    // be stable to keep the reading order among equals: times 5, none, 3, none become 3, 5, none,
    // none, with the two untimed ones in their old order.
    std::stable_sort(events.begin(), events.end(), [](const TraceEvent& a, const TraceEvent& b) {
        return a.time && (!b.time || *a.time < *b.time);
    });
    return events;
}

// The record file's events have no time and stay in any window.
TraceEvents inWindow(const TraceEvents& events, const Options& options) {
    TraceEvents chosen;
    std::copy_if(events.begin(), events.end(), std::back_inserter(chosen), [&](const TraceEvent& event) {
        // Both ends of the window belong to it.
        return !event.time || ((!options.from || *event.time >= *options.from) &&
                               (!options.to || *event.time <= *options.to));
    });
    return chosen;
}

void writeHtml(const Options& options, const TraceEvents& events, const std::string& linkName) {
    std::string title = std::string(kName) + ":";
    for (const std::string& file : options.files) {
        // Takes the file names without their directories, for a title like "telelink-trace:
        // Link.log record.txt".
        title += " " + std::filesystem::path(file).filename().string();
    }
    std::ofstream page(options.html, std::ios::binary | std::ios::trunc);
    if (page) {
        page << traceHtml(events, linkName, title);
        // Flushes before the check, so that an error that shows up when the buffer is written out,
        // such as a full disk, is noticed too.
        page.flush();
    }
    if (!page) {
        throw ReadError{"cannot write " + options.html + ": " + std::strerror(errno)};
    }
}

} // namespace

// Events and the help text go to out, messages to err, so the event lines can be piped on without
// messages among them.
int runTrace(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    Options options;
    try {
        options = parseOptions(arguments);
    } catch (const UsageError& error) {
        err << kName << ": " << error.message << " (see " << kName << " --help)\n";
        return 2;
    }
    if (options.help) {
        out << kUsage;
        return 0;
    }
    try {
        std::vector<std::string> texts;
        // One file that cannot be read ends the run here, before anything is written to out.
        for (const std::string& file : options.files) {
            texts.push_back(readFile(file));
        }
        std::string linkName;
        TraceEvents events = inWindow(traceOf(texts, options.linkedPbx, linkName), options);
        // The picture first: a file that cannot be written ends the run before any line.
        if (!options.html.empty()) {
            writeHtml(options, events, linkName);
        }
        for (const TraceEvent& event : events) {
            out << traceLine(event, linkName) << '\n';
        }
        // Finding no events is no failure: the hint goes to err and the status stays 0. An HTML
        // page asked for has been written by then, with empty lanes.
        if (events.empty()) {
            err << kName << ": no events in the files"
                << (options.from || options.to ? " within the time window" : "")
                << " (dravel writes frames to SerialTokenizer.log with serialLogEnabled 1; kolmar "
                   "writes its data to Link.log with debugLevel 4)\n";
        }
    } catch (const ReadError& error) {
        err << kName << ": " << error.message << '\n';
        return 1;
    }
    return 0;
}
