#pragma once

#include <string>
#include <vector>

// The lines that dravel's tokenizers and layer-5 coder write to the link log while they judge
// bytes: while a TraceJudgement exists, the link log keeps them instead of writing them. Their
// plain-words forms are the faults of the trace.
class TraceJudgement {
public:
    TraceJudgement();
    ~TraceJudgement();
    TraceJudgement(const TraceJudgement&) = delete;
    TraceJudgement& operator=(const TraceJudgement&) = delete;

    // The lines kept since the last call, and forgets them.
    static std::vector<std::string> takeLines();
};

// The fault in plain words for a line of dravel's link log, or an empty text when the line tells
// no fault.
std::string faultOfLinkLogLine(const std::string& line);

// Whether a fault says that received bytes were dropped before any token was cut from them.
bool isDroppedBytesFault(const std::string& fault);

// The text after the first label in text, up to the next end character (or the end of text);
// empty when there is no label.
std::string textAfter(const std::string& text, const std::string& label, char end);
