#pragma once

// The lines of the CAPI layer. They go to standard output and are flushed at once, so that a
// supervisor reading a pipe (systemd's journal) has each one when it happens, not when kolmar
// ends. A line that tells of a failure also goes to Sys.log under its code, where an operator
// looks at any debugLevel.

// A line on standard output.
void capiLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What kind of failure a line tells of; each has its code in Sys.log.
enum class CapiFailure {
    Refused,    // (ERR0080) CAPI refused a request in its confirmation (a call, a clearing, a block)
    Fetch,      // (ERR0081) fetching messages from CAPI failed, or a message could not be read
    Connect,    // (ERR0082) a call could not be requested at all
    Unusable,   // (ERR0083) CAPI cannot be used: no driver, no controller, registration refused
    Unexpected, // (WRN0080) a message names no call of kolmar's, or kolmar does not handle it
};

// A failure: the line on standard output, then "<code>Kolmar: <the line>[; <detail>]" in Sys.log
// (the printed line's leading and trailing line ends left out). detail may be null.
void capiFailure(CapiFailure kind, const char* detail, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
