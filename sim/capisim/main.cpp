// capisim: a simulated ISDN controller and PBX, for trying Kolmar without ISDN hardware.
//
// Programs reach it through capisim's libcapi20.so.3 (put its directory in LD_LIBRARY_PATH, or
// name the file in Kolmar's capiLibrary) and the socket it prints first as "CAPISIM_SOCKET=<path>".
// It prints one line for every message it receives and sends, and takes commands on standard input.

#include "sim/HexText.h"
#include "sim/SimCommandLine.h"
#include "sim/capisim/CapiSim.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// The one thing the signal handler and the main loop share. `volatile std::sig_atomic_t` is a type
// a handler may write portably. The loop tests it before each poll, and a poll lasts at most 100
// ms, so a signal is noticed within about that time.
volatile std::sig_atomic_t gEndRequested = 0;

// Only sets the flag: locking, printing or joining a thread is not allowed inside a signal
// handler, so `main` does the stopping after its loop.
void requestEnd(int) {
    gEndRequested = 1;
}

// Handed as a callback to `simcli::helpStatus` and `simcli::refuse`, hence the signature. The text
// repeats defaults that are set elsewhere: 0x1001 in `parseOptions`, 3490 in `runCommand`, one
// controller and two channels in `CapiSim::Options`. Change them together.
void printUsage(std::FILE* stream, const char* program) {
    std::fprintf(stream,
                 "Usage: %s [--socket PATH] [--controllers N] [--channels N] [--not-installed]\n"
                 "       [--refuse-register [INFO]] [--echo] [--quiet] [--no-stdin]\n"
                 "  --socket PATH          where the library finds capisim (default: $CAPISIM_SOCKET, else\n"
                 "                         /tmp/capisim-<uid>.sock)\n"
                 "  --controllers N        installed controllers (0: none; default 1)\n"
                 "  --channels N           B channels of each controller (default 2)\n"
                 "  --not-installed        answer as a machine without CAPI driver (0x1009)\n"
                 "  --refuse-register INFO refuse every registration with this info (default 0x1001)\n"
                 "  --echo                 send every data block back\n"
                 "  --quiet                print only the CAPISIM_SOCKET line\n"
                 "  --no-stdin             take no commands: run in the background or under a service\n"
                 "                         manager until SIGTERM or SIGINT (without it the end of\n"
                 "                         standard input ends capisim, as quit does)\n"
                 "  -h, --help             this text\n"
                 "Commands on standard input (numbers in hex, HEX: bytes as hex digits, blanks allowed):\n"
                 "  data HEX           a data block from the PBX (DATA_B3_IND)\n"
                 "  datafail INFO [N]  the next N data blocks (default 1) are confirmed with this info\n"
                 "  delay MS           take and confirm each data block MS milliseconds after it came\n"
                 "                     (0: at once)\n"
                 "  hold               take no data block and confirm no block or clearing request ...\n"
                 "  release            ... until now; blocks of a B3 connection cleared meanwhile are lost\n"
                 "  discfail INFO      the next clearing request (DISCONNECT_B3_REQ or DISCONNECT_REQ) is\n"
                 "                     refused with this info\n"
                 "  refuse INFO        the next call is refused in CONNECT_CONF with this info\n"
                 "  drop REASON        the next call is accepted, then cleared with this reason\n"
                 "  clearb3 [REASON]   the PBX clears the B3 connection (DISCONNECT_B3_IND)\n"
                 "  clear [REASON]     the PBX clears the whole call (default reason 3490)\n"
                 "  b3                 the PBX sets the B3 connection up again\n"
                 "  blink MS           the PBX clears the B3 connection and sets it up again MS\n"
                 "                     milliseconds later\n"
                 "  call NUMBER [CALLER]  an incoming call (CONNECT_IND)\n"
                 "  raw HEX            any bytes as a message to the application\n"
                 "  quit\n",
                 program);
}

// Reads the whole text as a hex number of at most 16 bits, so "3490" gives 0x3490 and "10" gives
// 16. On failure `*value` keeps what it held, which callers with a preset default can rely on.
bool parseNumber(const std::string& text, std::uint16_t* value) {
    try {
        std::size_t used = 0;
        unsigned long parsed = std::stoul(text, &used, 16);
        // `stoul` stops quietly at the first character that is no hex digit: "12xy" parses as 0x12
        // with 2 of 4 characters used, and is refused here. The range is tested before the cast,
        // which would cut 12345 down to 0x2345.
        if (used != text.size() || parsed > 0xFFFF) {
            return false;
        }
        *value = static_cast<std::uint16_t>(parsed);
        return true;
    } catch (const std::exception&) {
        // `stoul` throws on text without digits and on values too large for it, so an empty
        // argument ends here as an ordinary refusal.
        return false;
    }
}

// A decimal number (a count, or milliseconds).
bool parseDecimal(const std::string& text, int* value) {
    // Seven digits give at most 9999999, which fits an `int`, so `stoi` below cannot throw.
    // Allowing digits only also rules out signs and blanks.
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *value = std::stoi(text);
    return true;
}

// "INFO [N]": a hex info value and a decimal count, 1 when left out.
bool parseInfoAndCount(const std::string& text, std::uint16_t* info, int* count) {
    std::istringstream words(text);
    std::string value;
    std::string number;
    // A missing word leaves its string empty: an empty `value` fails in `parseNumber`, an empty
    // `number` keeps the count of 1. Words after the second are ignored.
    words >> value >> number;
    *count = 1;
    // A count of 0 is refused, but both outputs have been written by then: "2007 0" returns false
    // with `*info` at 0x2007 and `*count` at 0. Use them only after true.
    return parseNumber(value, info) && (number.empty() || (parseDecimal(number, count) && *count > 0));
}

// Runs one command line; false for "quit".
bool runCommand(CapiSim& sim, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string rest;
    std::getline(words, rest);
    // Drops the blanks between command and argument. When nothing but blanks is left, the search
    // gives `npos` and the whole string is erased, so "hold " still counts as having no argument.
    rest.erase(0, rest.find_first_not_of(' '));
    std::uint16_t value = 0;
    int count = 0;
    capisim::Bytes bytes;
    if (command.empty()) {
        return true;
    }
    if (command == "quit") {
        return false;
    }
    // Each branch tests the command's name together with its argument, so a known command with a
    // bad argument matches none of them, does nothing to the simulator and reaches the message at
    // the end.
    if ((command == "data" || command == "raw") && parseHex(rest, &bytes) && !bytes.empty()) {
        if (command == "data") {
            sim.sendData(bytes);
        } else {
            sim.sendRaw(bytes);
        }
    } else if (command == "datafail" && parseInfoAndCount(rest, &value, &count)) {
        sim.failNextData(value, count);
    } else if (command == "discfail" && parseNumber(rest, &value)) {
        sim.failNextDisconnect(value);
    } else if ((command == "delay" || command == "blink") && parseDecimal(rest, &count)) {
        command == "delay" ? sim.delayDataConf(count) : sim.blinkB3(count);
    } else if ((command == "hold" || command == "release") && rest.empty()) {
        sim.holdConfirmations(command == "hold");
    } else if (command == "refuse" && parseNumber(rest, &value)) {
        sim.refuseNextConnect(value);
    } else if (command == "drop" && parseNumber(rest, &value)) {
        sim.dropNextConnect(value);
    } else if (command == "clearb3" && (rest.empty() || parseNumber(rest, &value))) {
        // Without an argument `value` is still 0, the same reason `clearB3` has as its default.
        sim.clearB3(value);
    } else if (command == "clear" && (rest.empty() || parseNumber(rest, &value))) {
        // The default has to be chosen here, because `value` is 0 both for a missing argument and
        // for "clear 0": the first clears with 0x3490, the second with 0.
        sim.clearCall(rest.empty() ? 0x3490 : value);
    } else if (command == "b3" && rest.empty()) {
        sim.connectB3();
    } else if (command == "call" && !rest.empty()) {
        std::istringstream numbers(rest);
        std::string called;
        std::string calling;
        // The caller's number may be left out; `calling` is then empty and the call is offered all
        // the same.
        numbers >> called >> calling;
        sim.offerCall(called, calling);
    } else {
        std::printf("unknown or incomplete command: %s (see --help)\n", line.c_str());
        std::fflush(stdout);
    }
    return true;
}

// What `parseOptions` fills in. `options` goes to the simulator, the two flags steer only `main`;
// the initial values are those of a start without arguments.
struct CommandLine {
    CapiSim::Options options;
    bool quiet = false;
    bool commands = true;
};

// -1 when capisim goes on; else the exit status.
int parseOptions(int argc, char** argv, CommandLine& line) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A negative status means that the argument is no request for help and parsing goes on.
        if (int status = simcli::helpStatus(arg, argv[0], printUsage); status >= 0) {
            return status;
        }
        // Checked before any branch steps to `argv[++i]`, so that an option standing last cannot
        // read past the arguments.
        bool takesValue = arg == "--socket" || arg == "--controllers" || arg == "--channels";
        if (takesValue && i + 1 >= argc) {
            return simcli::refuse(argv[0], "option " + arg + " needs a value", printUsage);
        }
        std::uint16_t value = 0;
        if (arg == "--socket") {
            line.options.socketPath = argv[++i];
        } else if (arg == "--controllers" || arg == "--channels") {
            int count = 0;
            bool controllers = arg == "--controllers";
            // CAPI numbers controllers 1 to 127; a primary rate line has 30 B channels.
            if (!simcli::parseCount(argv[++i], controllers ? 0 : 1, controllers ? 127 : 30, &count)) {
                // `i` has already moved on to the value, so `argv[i]` names the refused text while
                // `arg` still holds the option.
                return simcli::refuse(argv[0],
                                      "option " + arg + (controllers ? " takes 0 to 127" : " takes 1 to 30") +
                                          ", not " + argv[i],
                                      printUsage);
            }
            (arg == "--controllers" ? line.options.controllers : line.options.bChannels) = count;
        } else if (arg == "--not-installed") {
            line.options.installedInfo = 0x1009;
        } else if (arg == "--refuse-register") {
            // The value is optional: an argument starting with '-' is taken as the next option, so
            // "--refuse-register --echo" uses 0x1001 and still turns echo on.
            bool hasValue = i + 1 < argc && argv[i + 1][0] != '-';
            // `i` moves only when the number parses. With "--refuse-register xyz" the default is
            // set, and the next round refuses "xyz" as an unknown option.
            line.options.registerInfo = hasValue && parseNumber(argv[i + 1], &value) ? (++i, value) : 0x1001;
        } else if (arg == "--echo") {
            line.options.echo = true;
        } else if (arg == "--quiet") {
            line.quiet = true;
        } else if (arg == "--no-stdin") {
            line.commands = false;
        } else {
            return simcli::refuse(argv[0], "unknown option " + arg, printUsage);
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (int status = parseOptions(argc, argv, line); status >= 0) {
        return status;
    }
    CapiSim sim(line.options);
    // Trace lines can come from the simulator's own thread while `main` prints the socket line;
    // the mutex keeps the two from mixing.
    std::mutex printing;
    if (!line.quiet) {
        // Set before `start()`, so that the first messages are traced too. Each line is flushed
        // because standard output to a pipe or file is buffered in blocks, and a reader would see
        // it late.
        sim.setTracer([&printing](const std::string& line) {
            std::lock_guard<std::mutex> guard(printing);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        });
    }
    if (!sim.start()) {
        std::fprintf(stderr, "capisim: %s\n", sim.error().c_str());
        return 1;
    }
    {
        // Printed only once `start()` has succeeded, so a program that waits for this line can
        // connect at once. `--quiet` does not suppress it.
        std::lock_guard<std::mutex> guard(printing);
        std::printf("CAPISIM_SOCKET=%s\n", sim.socketPath().c_str());
        std::fflush(stdout);
    }
    std::signal(SIGINT, requestEnd);
    std::signal(SIGTERM, requestEnd);
    // Input that has no newline yet. A read may end inside a command: after "hold\nrel" the "rel"
    // waits here until "ease\n" arrives. A last line without a newline is not run.
    std::string pending;
    while (!gEndRequested) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        // Without commands only the signals end it; the poll just waits for them.
        if (::poll(&in, line.commands ? 1 : 0, 100) <= 0) {
            // Covers the timeout and a poll interrupted by a signal alike; both lead back to the
            // test of the flag.
            continue;
        }
        char chunk[512];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            break; // standard input closed: end as on quit
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        bool quit = false;
        // `quit` is tested first, so lines that came in the same read after "quit" are not run.
        while (!quit && (end = pending.find('\n')) != std::string::npos) {
            quit = !runCommand(sim, pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (quit) {
            break;
        }
    }
    // Reached by a signal, the end of input and "quit" alike, all with exit status 0.
    sim.stop();
    return 0;
}
