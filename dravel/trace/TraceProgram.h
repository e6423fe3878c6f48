#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// telelink-trace: reads the log files of dravel and kolmar and dravel's record file, and tells
// what happened on the link one event a line, optionally as a sequence picture in HTML.
// Answers the exit status: 0 done, 1 an input could not be read or the picture not written,
// 2 the command line is wrong.
int runTrace(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
