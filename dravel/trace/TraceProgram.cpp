#include "dravel/trace/TraceProgram.h"

#include "dravel/trace/LinkTrace.h"
#include "dravel/trace/LogTime.h"
#include "dravel/trace/TraceHtml.h"
#include "dravel/trace/TraceTable.h"
#include "dravel/trace/TraceText.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <thread>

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
    "  --follow           read FILE on as it grows, as tail -f does, until it is rotated\n"
    "  --max-events N     keep at most N events (default 100000, about 300 bytes each); the\n"
    "                     others are left out, and a line says how many and when\n"
    "  --help             this text\n"
    "Exit status: 0 done, 1 a file cannot be read or written, 2 wrong command line.\n";

struct Options {
    std::vector<std::string> files;
    std::string html;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    std::string linkedPbx;
    std::size_t maxEvents = TraceTable::kDefaultCapacity;
    bool follow = false;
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

std::size_t countOption(const std::string& name, const std::string& value) {
    constexpr std::size_t kMost = 10000000;
    std::size_t count = 0;
    for (char c : value) {
        if (c < '0' || c > '9' || count > kMost) {
            count = 0;
            break;
        }
        count = count * 10 + std::size_t(c - '0');
    }
    if (count < 1 || count > kMost) {
        throw UsageError{name + ": \"" + value + "\" is no number from 1 to " + std::to_string(kMost)};
    }
    return count;
}

Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool onlyFiles = false;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        if (onlyFiles || argument.rfind("--", 0) != 0 || argument == "--") {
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
        std::string name = argument.substr(0, equals);
        std::optional<std::string> inline_;
        if (equals != std::string::npos) {
            inline_ = argument.substr(equals + 1);
        }
        if (name == "--help" && !inline_) {
            options.help = true;
        } else if (name == "--follow" && !inline_) {
            options.follow = true;
        } else if (name == "--html") {
            options.html = optionValue(arguments, at, name, inline_, "a file name");
        } else if (name == "--from") {
            options.from = timeOption(name, optionValue(arguments, at, name, inline_, "a time"));
        } else if (name == "--to") {
            options.to = timeOption(name, optionValue(arguments, at, name, inline_, "a time"));
        } else if (name == "--linked-pbx") {
            options.linkedPbx = optionValue(arguments, at, name, inline_, "a name");
        } else if (name == "--max-events") {
            options.maxEvents = countOption(name, optionValue(arguments, at, name, inline_, "a number"));
        } else {
            throw UsageError{"unknown option " + argument};
        }
    }
    if (options.help) {
        return options;
    }
    if (options.files.empty()) {
        throw UsageError{"no file to read"};
    }
    if (options.follow && options.files.size() != 1) {
        throw UsageError{"--follow reads one file"};
    }
    if (options.follow && !options.html.empty()) {
        throw UsageError{"--follow draws no picture: leave out --html"};
    }
    if (options.from && options.to && *options.from > *options.to) {
        throw UsageError{"--from is after --to"};
    }
    return options;
}

// Also thrown by writeHtml when the page cannot be written, as both cases end with status 1.
struct ReadError {
    std::string message;
};

// Gives take the lines of a file one after the other, while it answers true.
template <class Take> void forEachLine(const std::string& path, Take take) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw ReadError{"cannot read " + path + ": it is a directory"};
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw ReadError{"cannot read " + path + ": " + std::strerror(errno)};
    }
    std::string line;
    while (std::getline(file, line) && take(line)) {
    }
    if (file.bad()) {
        throw ReadError{"cannot read " + path + ": " + std::strerror(errno)};
    }
}

// A file to read and what it holds, told by its lines.
struct LogFile {
    std::string path;
    bool record = false;
    bool serial = false;
    bool client = false;
};

LogFile logFile(const std::string& path) {
    LogFile file{path};
    bool first = true;
    forEachLine(path, [&](const std::string& line) {
        file.record = first && LinkTrace::isRecordLine(line);
        first = false;
        file.serial = LinkTrace::isSerialLogLine(line);
        file.client = LinkTrace::isClientLogLine(line);
        return !file.record && !file.serial && !file.client;
    });
    return file;
}

// The events of every file within the window: those with a time in time order, then the record
// file's, in the order of its lines.
std::string traceOf(const std::vector<LogFile>& files, const Options& options, TraceTable& table) {
    table.setWindow(options.from, options.to);
    bool serialLogRead = std::any_of(files.begin(), files.end(), [](const LogFile& f) { return f.serial; });
    LinkTrace trace(options.linkedPbx, table, serialLogRead);
    // The client's messages first: within one millisecond they come before the frames they cause.
    for (bool clientLogs : {true, false}) {
        for (const LogFile& file : files) {
            if (!file.record && file.client == clientLogs) {
                forEachLine(file.path, [&](const std::string& line) {
                    trace.readLogLine(line);
                    return true;
                });
                trace.endOfLog();
            }
        }
    }
    for (const LogFile& file : files) {
        if (file.record) {
            forEachLine(file.path, [&](const std::string& line) {
                trace.readRecordLine(line);
                return true;
            });
        }
    }
    std::stable_sort(
        table.events().begin(), table.events().end(),
        [](const TraceEvent& a, const TraceEvent& b) { return a.time && (!b.time || *a.time < *b.time); });
    return trace.linkName();
}

// What the table left out, in one line; empty when nothing was.
std::string leftOutText(const TraceTable& table) {
    const TraceTable::LeftOut& left = table.leftOut();
    if (left.events == 0) {
        return {};
    }
    std::string when =
        left.first ? " from " + isoTimeText(*left.first) + " to " + isoTimeText(*left.last) : "";
    return std::to_string(left.events) + " events left out (" + std::to_string(left.withFaults) +
           " with faults)" + when + ": no more than " + std::to_string(table.capacity()) +
           " are kept; choose a shorter time with --from and --to, or more with --max-events";
}

void writeHtml(const Options& options, const TraceEvents& events, const TracePage& page) {
    std::ofstream file(options.html, std::ios::binary | std::ios::trunc);
    if (file) {
        writeTraceHtml(file, events, page);
        file.flush();
    }
    if (!file) {
        throw ReadError{"cannot write " + options.html + ": " + std::strerror(errno)};
    }
}

std::string pageTitle(const Options& options) {
    std::string title = std::string(kName) + ":";
    for (const std::string& file : options.files) {
        title += " " + std::filesystem::path(file).filename().string();
    }
    return title;
}

// How often a followed log is looked at once all of it is read.
constexpr std::chrono::milliseconds kFollowPoll{200};

void writeLines(std::ostream& out, const TraceEvents& events, const std::string& linkName) {
    for (const TraceEvent& event : events) {
        out << traceLine(event, linkName) << '\n';
    }
}

// Whether the log at path is no longer the file being read: a new file took its name (the old one
// became a backup) and holds less than was read, or no file has the name.
bool rotated(const std::string& path, std::uintmax_t read) {
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(path, error);
    return error || size < read;
}

// The name the log files give their first backup: "-last1" before the last dot of the path.
std::string firstBackup(const std::string& path) {
    std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path + "-last1" : path.substr(0, dot) + "-last1" + path.substr(dot);
}

// Reads the log as it grows, as tail -f does, telling every event as soon as its entry is whole;
// ends once the log was rotated and the old file read to its end. The file is open only while it
// is read, so that the program writing it can rename it at any time (Windows refuses to rename a
// file that another program holds open).
void followLog(const Options& options, std::ostream& out, std::ostream& err) {
    const std::string& path = options.files.front();
    LogFile file = logFile(path);
    TraceTable table(options.maxEvents);
    table.setWindow(options.from, options.to);
    LinkTrace trace(options.linkedPbx, table, false);
    std::string partial; // a last line whose newline has not been written yet
    std::uintmax_t read = 0;
    bool first = true;
    auto take = [&](const std::string& line) {
        file.record = file.record || (first && LinkTrace::isRecordLine(line));
        first = false;
        file.record ? trace.readRecordLine(line) : trace.readLogLine(line);
    };
    // The lines written to the file named from since the last call; false when there were none.
    auto readOn = [&](const std::string& from) {
        std::ifstream in(from, std::ios::binary);
        in.seekg(std::streamoff(read + partial.size()));
        bool grew = false;
        for (std::string line; in && std::getline(in, line);) {
            if (in.eof()) {
                partial += line;
                break;
            }
            read += partial.size() + line.size() + 1;
            line.insert(0, partial);
            partial.clear();
            take(line);
            writeLines(out, table.take(), trace.linkName());
            grew = true;
        }
        if (in.bad()) {
            throw ReadError{"cannot read " + from + ": " + std::strerror(errno)};
        }
        return grew;
    };
    for (;;) {
        if (readOn(path)) {
            out.flush();
            continue;
        }
        bool ended = rotated(path, read + partial.size());
        if (ended && !rotated(firstBackup(path), read + partial.size())) {
            // What was written before the file became the backup.
            readOn(firstBackup(path));
        }
        if (partial.empty() || ended) {
            // Each entry is written at once: when nothing more comes, the last one is whole.
            if (!partial.empty()) {
                take(std::exchange(partial, {}));
            }
            trace.endOfLog();
            writeLines(out, table.take(), trace.linkName());
            out.flush();
        }
        if (ended) {
            err << kName << ": " << path
                << " was rotated (another file took its name, or it was cut short); following ends after "
                   "its last line (start again to follow the new file)\n";
            return;
        }
        std::this_thread::sleep_for(kFollowPoll);
    }
}

} // namespace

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
        if (options.follow) {
            followLog(options, out, err);
            return 0;
        }
        std::vector<LogFile> files;
        for (const std::string& path : options.files) {
            files.push_back(logFile(path));
        }
        TraceTable table(options.maxEvents);
        TracePage page{traceOf(files, options, table), pageTitle(options), leftOutText(table)};
        const TraceEvents& events = table.events();
        // The picture first: a file that cannot be written ends the run before any line.
        if (!options.html.empty()) {
            writeHtml(options, events, page);
        }
        for (const TraceEvent& event : events) {
            out << traceLine(event, page.linkName) << '\n';
        }
        if (!page.leftOut.empty()) {
            err << kName << ": " << page.leftOut << '\n';
        }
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
