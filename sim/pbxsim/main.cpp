// pbxsim: a PBX on a pseudo-terminal, for trying dravel without hardware.
//
// It prints "serialDevice <path>" first (the value for dravel's configuration), then one line for
// every token it receives and every frame it sends, and takes commands on standard input.

#include "foundation/FObject.h"
#include "sim/HexText.h"
#include "sim/SimCommandLine.h"
#include "sim/pbxsim/PbxSim.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Written by the signal handler, tested by main's loop and watched by the simulator through
// setInterruptFlag. volatile sig_atomic_t is the type the language lets a handler store to.
volatile std::sig_atomic_t gEndRequested = 0;

// Only sets the flag, since very little may be called inside a signal handler. The actual ending
// happens when main's loop next tests it.
void requestEnd(int) {
    gEndRequested = 1;
}

// Handed to the simcli helpers as a callback. The text is a printf format with one %s for the
// program name, so a literal percent sign added to it must be doubled.
void printUsage(std::FILE* stream, const char* program) {
    std::fprintf(stream,
                 "Usage: %s [--linked-pbx NAME] [--answer] [--quiet] [--stop-and-wait] [--ack-timeout MS]\n"
                 "       [--no-stdin]\n"
                 "  --linked-pbx NAME  link variant as dravel's linkedPbx: hicom150 (default), any other\n"
                 "                     value selects the A6 form\n"
                 "  --answer           answer every message with a layer-5 message carrying its data\n"
                 "  --quiet            print only the serialDevice line\n"
                 "  --stop-and-wait    send like a BSC station: one frame outstanding until acknowledged,\n"
                 "                     ENQ after the time-out (default: every frame goes out at once)\n"
                 "  --ack-timeout MS   the time-out of --stop-and-wait (default 1000)\n"
                 "  --no-stdin         take no commands: run in the background or under a service manager\n"
                 "                     until SIGTERM or SIGINT (the end of standard input alone never\n"
                 "                     ends pbxsim)\n"
                 "  -h, --help         this text\n"
                 "Commands on standard input (HEX: bytes as hex digits, blanks allowed):\n"
                 "  send HEX    one data frame with this payload\n"
                 "  l5 HEX      a layer-5 message with this data (fragmented above 255 bytes)\n"
                 "  frag HEX    the data as a sequence of fragments\n"
                 "  frags I,J,... HEX  only the fragments of the data with these indexes, in this order\n"
                 "              (frags 2,1 HEX: the first two of three, without the last)\n"
                 "  setup       the frame with an empty payload (the PBX starts its link anew)\n"
                 "  noise [HEX] line noise: DLE STX and the bytes (default 41 42 43), no end of frame\n"
                 "  bad HEX     a data frame with a spoilt checksum\n"
                 "  raw HEX     the bytes as they are\n"
                 "  ack0 | ack1 | enq | nak\n"
                 "  lose | wrong | nakframe | late   answer the next data frame so (late: its\n"
                 "              acknowledgement goes out after the PBX's next frame, in the same write)\n"
                 "  damage      with --stop-and-wait: the next frame first goes out with a bad checksum\n"
                 "  loseack     with --stop-and-wait: the link's next acknowledgement is lost\n"
                 "  silent on | silent off\n"
                 "  quit\n",
                 program);
}

// A layer-5 message's data ("26 80 n data"), else the payload as it is.
PbxSim::Bytes echoOf(const PbxSim::Bytes& payload) {
    // The third byte has to equal the count of bytes after the three-byte header: 26 80 02 41 42
    // has 5 bytes, 5 - 3 = 2, so 41 42 is returned. The size test comes first because it guards
    // both the indexing and the unsigned subtraction. The second byte is not checked.
    if (payload.size() >= 3 && payload[0] == 0x26 && payload[2] == payload.size() - 3) {
        return PbxSim::Bytes(payload.begin() + 3, payload.end());
    }
    return payload;
}

// "2,1,0" as indexes; false when it is not such a list.
bool parseIndexes(const std::string& text, std::vector<int>* indexes) {
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        // Digits only, three at most, keeps each index within 0 to 999, so atoi cannot overflow
        // and signs or blanks are refused. "2,,1" fails on its empty middle item. Indexes stored
        // before a failure stay in the vector, so the caller must not use it after false.
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 3) {
            return false;
        }
        indexes->push_back(std::atoi(item.c_str()));
    }
    // An empty text never enters the loop, so "frags" without a list is refused here.
    return !indexes->empty();
}

// Runs one command line; false for "quit".
bool runCommand(PbxSim& sim, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    // Extraction skips leading blanks. A blank line leaves command empty, which matches no branch
    // below and is ignored without a message.
    words >> command;
    std::vector<int> indexes;
    // The list has to be taken off before the rest of the line is read as data. "frags 2,1 41 42"
    // gives the list "2,1" and leaves " 41 42". The list ends at the first blank, so it cannot
    // contain any.
    if (command == "frags") {
        std::string list;
        words >> list;
        if (!parseIndexes(list, &indexes)) {
            std::printf("?? frags takes fragment indexes like 2,1 before the data: %s\n", list.c_str());
            return true;
        }
    }
    std::string rest;
    std::getline(words, rest);
    PbxSim::Bytes bytes;
    bool needsBytes = command == "send" || command == "l5" || command == "frag" || command == "frags" ||
                      command == "bad" || command == "raw" || command == "noise";
    // A refused line still returns true: a typing error ends the command, not the simulator.
    if (needsBytes && !parseHex(rest, &bytes)) {
        std::printf("?? not hex: %s\n", rest.c_str());
        return true;
    }
    if (command == "send") {
        sim.sendPayload(bytes);
    } else if (command == "l5") {
        sim.sendLayer5(bytes);
    } else if (command == "frag") {
        sim.sendFragments(bytes);
    } else if (command == "frags") {
        if (!sim.sendFragmentSequence(bytes, indexes)) {
            std::printf("?? the data has no fragment with one of these indexes\n");
        }
    } else if (command == "noise") {
        sim.sendNoise(bytes.empty() ? PbxSim::Bytes{0x41, 0x42, 0x43} : bytes);
    } else if (command == "bad") {
        sim.sendBadChecksum(bytes);
    } else if (command == "raw") {
        sim.sendRaw(bytes);
    } else if (command == "setup") {
        sim.sendSetupFrame();
    } else if (command == "ack0") {
        sim.sendAck0();
    } else if (command == "ack1") {
        sim.sendAck1();
    } else if (command == "enq") {
        sim.sendEnq();
    } else if (command == "nak") {
        sim.sendNak();
    } else if (command == "lose") {
        sim.answerNext(PbxSim::Answer::Lose);
    } else if (command == "wrong") {
        sim.answerNext(PbxSim::Answer::Wrong);
    } else if (command == "nakframe") {
        sim.answerNext(PbxSim::Answer::Nak);
    } else if (command == "late") {
        sim.answerNext(PbxSim::Answer::Late);
    } else if (command == "damage") {
        sim.damageNextFrame();
    } else if (command == "loseack") {
        sim.loseNextAcknowledgement();
    } else if (command == "silent") {
        std::string state;
        // rest still begins with the blank after the command word. Extracting a word drops it, so
        // "silent on" compares as "on" and not " on".
        std::istringstream(rest) >> state;
        if (state != "on" && state != "off") {
            std::printf("?? silent takes on or off\n");
            return true;
        }
        sim.setSilent(state == "on");
    } else if (command == "quit") {
        return false;
    } else if (!command.empty()) {
        std::printf("?? unknown command: %s\n", command.c_str());
    }
    return true;
}

// Takes the complete lines from what standard input delivered; false at "quit".
bool readCommands(PbxSim& sim, std::string* pending, bool* inputOpen) {
    char chunk[1024];
    ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    // End of input or a read error stops the watching of standard input. Otherwise poll would
    // report it again at once and the loop would spin. True is returned because the simulator goes
    // on without commands.
    if (got <= 0) {
        *inputOpen = false;
        return true;
    }
    pending->append(chunk, static_cast<std::size_t>(got));
    // A read can end in the middle of a line, so only text up to a newline is run. After
    // "ack0\nen" the command ack0 runs and "en" waits in pending until "q\n" arrives.
    for (std::size_t end = pending->find('\n'); end != std::string::npos; end = pending->find('\n')) {
        std::string line = pending->substr(0, end);
        // Removed before it runs, so each search starts at the next unread line.
        pending->erase(0, end + 1);
        if (!runCommand(sim, line)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Options are parsed completely before the pseudo-terminal is opened, so a wrong one ends the
// program before any device exists. The simulator is then configured and the handlers installed
// before the device path is announced.
int main(int argc, char** argv) {
    std::string linkedPbx = "hicom150";
    bool answer = false;
    bool quiet = false;
    bool stopAndWait = false;
    int ackTimeoutMs = 1000;
    bool commands = true;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // A negative status means the argument is no help request; any other value is the exit
        // code.
        if (int status = simcli::helpStatus(argument, argv[0], printUsage); status >= 0) {
            return status;
        }
        // Checked before the branches below step to the next argument, because argv[argc] is null
        // and cannot be made into a string.
        if ((argument == "--linked-pbx" || argument == "--ack-timeout") && i + 1 >= argc) {
            return simcli::refuse(argv[0], "option " + argument + " needs a value", printUsage);
        }
        if (argument == "--linked-pbx") {
            // The increment consumes the value, so it is not examined as an option, even when it
            // begins with dashes.
            linkedPbx = argv[++i];
        } else if (argument == "--stop-and-wait") {
            stopAndWait = true;
        } else if (argument == "--ack-timeout") {
            if (!simcli::parseCount(argv[++i], 1, 3600000, &ackTimeoutMs)) {
                return simcli::refuse(
                    argv[0],
                    std::string("option --ack-timeout takes milliseconds from 1 to 3600000, not ") + argv[i],
                    printUsage);
            }
        } else if (argument == "--answer") {
            answer = true;
        } else if (argument == "--quiet") {
            quiet = true;
        } else if (argument == "--no-stdin") {
            commands = false;
        } else {
            return simcli::refuse(argv[0], "unknown option " + argument, printUsage);
        }
    }

    PbxSim sim(PbxSim::variantForLinkedPbx(linkedPbx));
    if (!sim.isOpen()) {
        std::fprintf(stderr, "pbxsim: %s\n", sim.error().c_str());
        return 1;
    }
    if (answer) {
        sim.setAnswerer(echoOf);
    }
    sim.setStopAndWait(stopAndWait, ackTimeoutMs);
    // A write waiting for dravel to read gives up at SIGTERM, so the simulator always ends.
    sim.setInterruptFlag(&gEndRequested);
    if (!quiet) {
        sim.setTracer([](const std::string& text) { std::printf("%s\n", text.c_str()); });
    }
    struct sigaction action {};
    action.sa_handler = requestEnd;
    // Installed before the path is printed, so a parent that signals as soon as it has read that
    // line gets the orderly end.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Output to a pipe is normally fully buffered. A program waiting there for the path would not
    // see it while this one sits in poll.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("serialDevice %s\n", sim.devicePath().c_str());

    std::string pending;
    bool inputOpen = commands;
    while (gEndRequested == 0) {
        // Standard input comes second so that a count of 1 leaves it out once it has closed or
        // with --no-stdin. Its revents then stays 0.
        pollfd watches[2] = {{sim.descriptor(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(watches, inputOpen ? 2 : 1, sim.millisUntilTimeout()) < 0) {
            continue; // a signal: look at the flag
        }
        // Also after a time-out of the outstanding frame, which it chases with ENQ.
        sim.poll(0);
        // POLLHUP counts too, since a closed pipe may report it without POLLIN, and only the read
        // finds the end and clears inputOpen.
        if (inputOpen && (watches[1].revents & (POLLIN | POLLHUP)) != 0 &&
            !readCommands(sim, &pending, &inputOpen)) {
            break;
        }
        // Drained once a round, so that autoreleased objects do not pile up over a long run.
        FAutoreleasePool::currentPool()->drain();
    }
    return 0;
}
