/*
 * Formats trace lines and hands each to three places: the log view, the trace file while one is
 * open, and the debugger. DebugPrint drops lines above the configured level, and writeLine
 * distributes the rest.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shlwapi.h>

#include <cstdarg>
#include <cstdio>

#include "agentor/Agentor.h"
#include "agentor/LogText.h"

namespace {

// Windows' formatting functions stop at 1024 characters; one trace line never exceeds that.
constexpr int maxTraceLine = 1024;
constexpr const char* traceFileName = "ACDLog.txt";

FILE* traceFile = nullptr;
LogText logText;

void writeLine(const char* line) {
    // The length before adding tells showLogText which tail is new; 0 makes it replace the whole
    // text.
    const size_t before = logText.text().size();
    const bool appended = logText.add(line);
    showLogText(logText.text(), appended ? before : 0);
    if (traceFile) {
        fputs(line, traceFile);
        fflush(traceFile);
    }
    OutputDebugStringA(line);
}

} // namespace

void DebugPrint(DWORD level, const char* format, ...) {
    if (level > readDebugLevel())
        return;
    // At most 1023 characters are formatted, so "\n" lands at index 1023 at the latest and the
    // terminator at 1024.
    char line[maxTraceLine + 1];
    int length = wsprintfA(line, "%s: %lu:%lu ", "Agentor", GetCurrentProcessId(), GetCurrentThreadId());
    va_list arguments;
    va_start(arguments, format);
    // Room is kept for the final "\n".
    wvnsprintfA(line + length, maxTraceLine - length, format, arguments);
    va_end(arguments);
    length = lstrlenA(line);
    line[length] = '\n';
    line[length + 1] = '\0';
    writeLine(line);
}

void openTraceFile() {
    traceFile = fopen(traceFileName, "wb");
    if (!traceFile) {
        DebugPrint(1, "WinMain: unable to open DebugFile: %s", traceFileName);
        return;
    }
    fputs("Starting ACD Debug Session \n \n", traceFile);
    fflush(traceFile);
}

void closeTraceFile() {
    if (traceFile)
        fclose(traceFile);
    traceFile = nullptr;
}
