/*
 * Plays a CAPI 2.0 driver and its network for one application at a time, over a Unix stream
 * socket. A background thread polls the socket, answers the library's requests and passes CAPI
 * messages through a format check to the request and response handlers, which move a single call
 * through its states. Other threads steer the same call and arm failures through the public
 * methods. One recursive mutex guards this shared state: the steering methods take it, the
 * internal steps expect it to be held. Work for later waits in _deferred, which the thread looks
 * through on every pass.
 */
#include "sim/capisim/CapiSim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <utility>

namespace {

using Bytes = capisim::Bytes;

// These four must stay consecutive: nameOf subtracts kReq to index its suffixes.
constexpr std::uint8_t kReq = 0x80;
constexpr std::uint8_t kConf = 0x81;
constexpr std::uint8_t kInd = 0x82;
constexpr std::uint8_t kResp = 0x83;

// Commands and subcommands are separate bytes of the header, so kFacility may share the value 0x80
// with kReq.
constexpr std::uint8_t kAlert = 0x01;
constexpr std::uint8_t kConnect = 0x02;
constexpr std::uint8_t kConnectActive = 0x03;
constexpr std::uint8_t kDisconnect = 0x04;
constexpr std::uint8_t kListen = 0x05;
constexpr std::uint8_t kInfo = 0x08;
constexpr std::uint8_t kFacility = 0x80;
constexpr std::uint8_t kConnectB3 = 0x82;
constexpr std::uint8_t kConnectB3Active = 0x83;
constexpr std::uint8_t kDisconnectB3 = 0x84;
constexpr std::uint8_t kDataB3 = 0x86;

// Info values for confirmations. kIllegalController also answers a PLCI or NCCI that does not
// belong to the current call.
constexpr std::uint16_t kMessageNotSupportedInState = 0x2001;
constexpr std::uint16_t kIllegalController = 0x2002;
constexpr std::uint16_t kOutOfPlci = 0x2003;
constexpr std::uint16_t kIllegalParameterCoding = 0x2007;
constexpr std::uint16_t kFacilityNotSupported = 0x300B;
constexpr std::uint16_t kDataLengthNotSupported = 0x300C;

// The parameters after the address, one letter each: w word, d dword, s struct, B B protocol,
// A Additional Info, q an optional trailing qword (Data64).
struct Format {
    // Command and subcommand together are the key that handleMessage searches for.
    std::uint8_t command;
    std::uint8_t subcommand;
    const char* params;
};

// What the application may send. A pair that is not listed is treated as malformed, so a new
// message needs an entry here as well as a case in its handler. The order of the letters fixes the
// indexes used with Message::word: in "dwwwq" the Data Length is word 1 and the Data Handle word
// 2.
const Format kFormats[] = {
    {kAlert, kReq, "A"},         {kConnect, kReq, "wssssBsssA"},
    {kConnect, kResp, "wBsssA"}, {kConnectActive, kResp, ""},
    {kDisconnect, kReq, "A"},    {kDisconnect, kResp, ""},
    {kListen, kReq, "dddss"},    {kInfo, kReq, "sA"},
    {kInfo, kResp, ""},          {kConnectB3, kReq, "s"},
    {kConnectB3, kResp, "ws"},   {kConnectB3Active, kResp, ""},
    {kDisconnectB3, kReq, "s"},  {kDisconnectB3, kResp, ""},
    {kDataB3, kReq, "dwwwq"},    {kDataB3, kResp, "w"},
    {kFacility, kReq, "ws"},     {kFacility, kResp, "ws"},
};

const char* commandName(std::uint8_t command) {
    switch (command) {
    case kAlert:
        return "ALERT";
    case kConnect:
        return "CONNECT";
    case kConnectActive:
        return "CONNECT_ACTIVE";
    case kDisconnect:
        return "DISCONNECT";
    case kListen:
        return "LISTEN";
    case kInfo:
        return "INFO";
    case kFacility:
        return "FACILITY";
    case kConnectB3:
        return "CONNECT_B3";
    case kConnectB3Active:
        return "CONNECT_B3_ACTIVE";
    case kDisconnectB3:
        return "DISCONNECT_B3";
    case kDataB3:
        return "DATA_B3";
    default:
        return "UNKNOWN";
    }
}

std::string nameOf(std::uint8_t command, std::uint8_t subcommand) {
    // Indexed by subcommand - kReq: 0x82 - 0x80 = 2 gives "_IND". A value outside the four gets
    // "_?" instead of reading past the array.
    static const char* const suffixes[] = {"_REQ", "_CONF", "_IND", "_RESP"};
    std::string name = commandName(command);
    return name + (subcommand >= kReq && subcommand <= kResp ? suffixes[subcommand - kReq] : "_?");
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    // Room for a blank, two digits and the terminating zero.
    char digits[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += digits;
    }
    return text;
}

// Appends the low byte first, as CAPI messages are laid out: 0x2007 becomes 07 20.
void putU16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// A struct holding the digits behind the leading bytes.
Bytes numberStruct(const std::string& digits, std::initializer_list<std::uint8_t> leading) {
    // The length byte counts the leading bytes and the digits: "123" behind 0x81 becomes 04 81 31
    // 32 33. One byte holds the length, so the content must stay below 255, the value that marks
    // the longer form.
    Bytes number{static_cast<std::uint8_t>(leading.size() + digits.size())};
    number.insert(number.end(), leading);
    number.insert(number.end(), digits.begin(), digits.end());
    return number;
}

} // namespace

// A received message as the simulator reads it.
struct CapiSim::Message {
    std::uint16_t applId = 0;
    std::uint8_t command = 0;
    std::uint8_t subcommand = 0;
    std::uint16_t number = 0;
    std::uint32_t adr = 0;
    // Only 'w' and 'd' add an entry; structs and the trailing Data64 do not shift the indexes.
    std::vector<std::uint64_t> values; // words and double words in order
    std::vector<Bytes> structs;        // struct contents in order

    // Answers 0 for a parameter that was not read. confirm relies on this when it answers a
    // request whose parameters broke off early.
    std::uint16_t word(std::size_t index) const {
        return index < values.size() ? static_cast<std::uint16_t>(values[index]) : 0;
    }

    // Reads the parameters by `format` within [position, end); false when they do not fit.
    bool read(const char* format, const std::uint8_t* bytes, std::size_t position, std::size_t end) {
        for (const char* p = format; *p != '\0'; ++p) {
            // Needs position <= end, since the difference is unsigned. Every step below checks its
            // size against this before it moves position, which keeps that true.
            std::size_t left = end - position;
            switch (*p) {
            case 'w':
            case 'd': {
                std::size_t size = *p == 'w' ? 2 : 4;
                if (left < size) {
                    return false;
                }
                values.push_back(size == 2 ? capisim::getU16(bytes + position)
                                           : capisim::getU32(bytes + position));
                position += size;
                break;
            }
            // Optional: with fewer than 8 bytes left it is skipped without failing, so DATA_B3_REQ
            // is accepted with and without Data64.
            case 'q':
                if (left >= 8) {
                    position += 8; // Data64: an address of the sender's, of no use here
                }
                break;
            default: {
                if (left < 1) {
                    return false;
                }
                // A struct starts with one length byte; 0xFF there means that a 16-bit length
                // follows. FF 2C 01 gives a header of 3 and a length of 300.
                std::size_t header = 1;
                std::size_t length = bytes[position];
                if (length == 0xFF) {
                    if (left < 3) {
                        return false;
                    }
                    header = 3;
                    length = capisim::getU16(bytes + position + 1);
                }
                if (left < header + length) {
                    return false;
                }
                std::size_t content = position + header;
                structs.emplace_back(bytes + content, bytes + content + length);
                // An empty composed struct stands for defaults and needs no look inside. A filled
                // one is checked part by part; the part formats hold only 'w' and 's', so this
                // goes no deeper than one level.
                if (length > 0 && (*p == 'B' || *p == 'A') &&
                    !composedFits(*p, bytes, content, content + length)) {
                    return false;
                }
                position = content + length;
            }
            }
        }
        // Bytes left over after the last parameter are no error here; composedFits is the one that
        // insists on an exact fit.
        return true;
    }

    // The parts of a composed struct fill it exactly, in the older or the newer form.
    static bool composedFits(char kind, const std::uint8_t* bytes, std::size_t begin, std::size_t end) {
        const char* older = kind == 'B' ? "wwwsss" : "ssss";
        const char* newer = kind == 'B' ? "wwwssss" : "sssss";
        // read alone would accept the older form for a newer struct, because it ignores leftovers;
        // the comparison with end tells them apart. A B protocol of three words and four empty
        // structs has 10 bytes: the older form takes 6 + 3 = 9 and is passed over, the newer takes
        // 6 + 4 = 10. The parts go into a throwaway Message, so they do not disturb the indexes of
        // the outer one.
        for (const char* format : {older, newer}) {
            Message parts;
            if (parts.read(format, bytes, begin, end) && consumed(format, bytes, begin) == end) {
                return true;
            }
        }
        return false;
    }

    // Bytes the parts of `format` take from `begin` (they are known to fit).
    static std::size_t consumed(const char* format, const std::uint8_t* bytes, std::size_t position) {
        // Checks no bounds itself, so it may run only after read has accepted the same format at
        // the same place.
        for (const char* p = format; *p != '\0'; ++p) {
            if (*p == 'w') {
                position += 2;
            } else if (*p == 'd') {
                position += 4;
            } else {
                position +=
                    bytes[position] == 0xFF ? 3 + capisim::getU16(bytes + position + 1) : 1 + bytes[position];
            }
        }
        return position;
    }
};

CapiSim::CapiSim(Options options) : _options(std::move(options)) {
    // An empty path in the options selects the library's own default.
    _path = _options.socketPath.empty() ? capisim::socketPath() : _options.socketPath;
}

CapiSim::~CapiSim() {
    stop();
}

bool CapiSim::start() {
    _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so one that fills sun_path exactly is refused
    // too.
    if (_path.size() >= sizeof(address.sun_path)) {
        _error = "socket path too long: " + _path;
        return false;
    }
    // The name is unlinked before bind, which fails when the path already exists, for instance as
    // a socket left by an earlier run.
    std::strncpy(address.sun_path, _path.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(_path.c_str());
    if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listener, 4) != 0) {
        _error = "cannot listen on " + _path + ": " + std::strerror(errno);
        return false;
    }
    // Must be set before the thread starts: serve runs only while it is true and would otherwise
    // return at once.
    _running = true;
    _thread = std::thread([this] { serve(); });
    return true;
}

void CapiSim::stop() {
    // The exchange lets stop run again, as the destructor does after an explicit stop, without
    // joining twice. The join comes before the descriptors are closed because serve still uses
    // them; its poll waits at most 10 ms, so it soon sees the flag.
    if (_running.exchange(false)) {
        _thread.join();
    }
    for (int* fd : {&_client, &_listener}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    ::unlink(_path.c_str());
}

void CapiSim::setTracer(std::function<void(const std::string&)> tracer) {
    // The tracer is called with this lock held. The mutex is recursive, so it may call back into
    // the simulator from the same thread, but a slow tracer holds up everything else.
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _tracer = std::move(tracer);
}

// Needs the lock held, as the trace is read from other threads.
void CapiSim::note(const std::string& line) {
    _trace.push_back(line);
    if (_tracer) {
        _tracer(line);
    }
}

void CapiSim::serve() {
    while (_running) {
        // The client's entry is polled only when there is a client. Its revents start at 0, so a
        // client accepted in this pass is not read before the next one.
        pollfd fds[2] = {{_listener, POLLIN, 0}, {_client, POLLIN, 0}};
        // The timeout also sets how late a deferred action can be: it runs up to about 10 ms after
        // it is due when the socket is quiet.
        int ready = ::poll(fds, _client >= 0 ? 2 : 1, 10);
        {
            std::lock_guard<std::recursive_mutex> guard(_lock);
            runDeferred(false);
        }
        if (ready <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            acceptClient();
        }
        if (_client >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char kind = 0;
            Bytes payload;
            std::lock_guard<std::recursive_mutex> guard(_lock);
            // A failed read ends the application's session. Its id, call and deferred work go with
            // it, so the next application starts without them; received blocks, the trace and
            // armed failures stay.
            if (!capisim::readFrame(_client, kind, payload)) {
                ::close(_client);
                _client = -1;
                _applId = 0;
                _call = Call{};
                _deferred.clear();
                note("application gone");
                continue;
            }
            handleFrame(kind, payload);
        }
    }
}

void CapiSim::acceptClient() {
    int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // A second connection is accepted and closed at once. Left in the queue, it would keep the
    // listener readable and poll would return without waiting.
    if (_client >= 0) {
        ::close(client); // one application at a time
        note("second application refused");
        return;
    }
    _client = client;
}

// Called by serve with the lock held. Requests of the library get one answer frame of the same
// kind; a CAPI message gets none here, as its confirmation travels as a message of its own.
void CapiSim::handleFrame(char kind, const Bytes& payload) {
    Bytes answer;
    switch (kind) {
    case capisim::kInstalled:
        capisim::putU32(answer, _options.installedInfo);
        break;
    case capisim::kProfile: {
        // The answer is an Info word of 0 and a 64-byte profile, 68 bytes in all. The controller
        // count is filled in for any controller asked for, the B channels only for one that
        // exists; controller 0 therefore gets the count alone.
        capisim::putU32(answer, 0);
        Bytes profile(64, 0);
        profile[0] = static_cast<std::uint8_t>(_options.controllers);
        std::uint32_t controller = payload.size() >= 4 ? capisim::getU32(payload.data()) : 0;
        if (controller >= 1 && controller <= static_cast<std::uint32_t>(_options.controllers)) {
            profile[2] = static_cast<std::uint8_t>(_options.bChannels);
        }
        answer.insert(answer.end(), profile.begin(), profile.end());
        break;
    }
    case capisim::kRegister:
        // The one application gets id 1. A refused registration leaves 0, which registered()
        // reports as not registered.
        _applId = _options.registerInfo == 0 ? 1 : 0;
        if (payload.size() >= 12) {
            // Kept as the limit that takeData applies to each block.
            _maxDataLength = capisim::getU32(payload.data() + 8);
        }
        capisim::putU32(answer, _options.registerInfo);
        capisim::putU32(answer, _applId);
        note(_applId != 0 ? "registered application 1" : "registration refused");
        break;
    case capisim::kMessage:
        handleMessage(payload);
        return;
    default:
        note("unknown request from the library");
        return;
    }
    capisim::writeFrame(_client, kind, answer);
}

void CapiSim::handleMessage(const Bytes& payload) {
    // The length in the header covers header and parameters only. What follows it in the frame is
    // the block of a DATA_B3_REQ: with a length of 30 and a payload of 190, data holds 160 bytes.
    std::size_t length = capisim::getU16(payload.data());
    Message message;
    message.applId = capisim::getU16(&payload[2]);
    message.command = payload[4];
    message.subcommand = payload[5];
    message.number = capisim::getU16(&payload[6]);
    message.adr = capisim::getU32(&payload[8]);
    Bytes data(payload.begin() + static_cast<std::ptrdiff_t>(length), payload.end());
    std::string line = "recv " + nameOf(message.command, message.subcommand);
    char head[40];
    std::snprintf(head, sizeof head, " adr 0x%08X num %u", message.adr, message.number);
    line += head;
    if (length > 12) {
        line += " params " + hex(&payload[12], length - 12);
    }
    if (!data.empty()) {
        line += " data " + hex(data.data(), data.size());
    }
    note(line);
    // Checked after the trace line is written, so that ignored messages still show up in the
    // trace.
    if (message.applId != _applId) {
        note("message of another application ignored");
        return;
    }
    const Format* format = nullptr;
    for (const Format& f : kFormats) {
        if (f.command == message.command && f.subcommand == message.subcommand) {
            format = &f;
        }
    }
    bool wellFormed = format != nullptr && message.read(format->params, payload.data(), 12, length);
    if (!wellFormed) {
        note("malformed " + nameOf(message.command, message.subcommand));
        // Only a request is owed a confirmation; a malformed response is just noted.
        if (message.subcommand == kReq) {
            confirm(message, kIllegalParameterCoding);
        }
        return;
    }
    if (message.subcommand == kReq) {
        handleRequest(message, data);
    } else {
        handleResponse(message);
    }
}

// Sends an indication with a message number of the simulator's own. Confirmations do not come this
// way, since they must repeat the request's number.
void CapiSim::send(std::uint8_t command, std::uint8_t subcommand, std::uint32_t adr, const Bytes& params,
                   const Bytes& data) {
    Bytes message;
    // The block is left out of the length, as on the receiving side: the 18 parameter bytes of a
    // DATA_B3_IND give 30, however long the block is.
    putU16(message, static_cast<std::uint16_t>(12 + params.size()));
    putU16(message, _applId);
    message.push_back(command);
    message.push_back(subcommand);
    putU16(message, _messageNumber++);
    capisim::putU32(message, adr);
    message.insert(message.end(), params.begin(), params.end());
    char head[40];
    std::snprintf(head, sizeof head, " adr 0x%08X", adr);
    std::string line = "send " + nameOf(command, subcommand) + head;
    if (!params.empty()) {
        line += " params " + hex(params.data(), params.size());
    }
    if (!data.empty()) {
        line += " data " + hex(data.data(), data.size());
    }
    note(line);
    message.insert(message.end(), data.begin(), data.end());
    // Without a client the message is only traced.
    if (_client >= 0) {
        capisim::writeFrame(_client, capisim::kMessage, message);
    }
}

// Answers a request with its own number, so the application can match the two. Info 0 means
// accepted.
void CapiSim::confirm(const Message& message, std::uint16_t info) {
    Bytes params;
    if (message.command == kDataB3) {
        putU16(params, message.word(2)); // the request's Data Handle (after Data and Data Length)
        putU16(params, info);
    } else {
        putU16(params, info);
        // FACILITY_CONF repeats the selector and ends with an empty struct.
        if (message.command == kFacility) {
            putU16(params, message.word(0));
            params.push_back(0);
        }
    }
    Bytes answer;
    putU16(answer, static_cast<std::uint16_t>(12 + params.size()));
    putU16(answer, _applId);
    answer.push_back(message.command);
    answer.push_back(kConf);
    putU16(answer, message.number);
    std::uint32_t adr = message.adr;
    // The request carried only a controller; the confirmation is where the application learns its
    // PLCI. connectRequested therefore fills in _call before it confirms.
    if (message.command == kConnect && info == 0) {
        adr = _call.plci;
    }
    capisim::putU32(answer, adr);
    answer.insert(answer.end(), params.begin(), params.end());
    char line[80];
    std::snprintf(line, sizeof line, "send %s adr 0x%08X Info 0x%04X", nameOf(message.command, kConf).c_str(),
                  adr, info);
    note(line);
    capisim::writeFrame(_client, capisim::kMessage, answer);
}

void CapiSim::handleRequest(const Message& message, const Bytes& data) {
    switch (message.command) {
    case kConnect:
        connectRequested(message);
        return;
    case kDataB3:
        dataRequested(message, data);
        return;
    case kDisconnectB3:
    case kDisconnect:
        // Goes through the queue so that holdConfirmations can keep it back; when nothing is held,
        // defer runs it before it returns. NCCI 0 keeps it from being dropped by disconnectB3
        // along with the waiting blocks.
        defer(_holding, 0, 0, [this, message] { disconnectRequested(message); });
        return;
    case kAlert:
    case kListen:
    case kInfo:
        confirm(message, 0);
        return;
    // The simulator opens the B3 connection itself, in startB3, so a request for one is turned
    // down.
    case kConnectB3:
        confirm(message, kMessageNotSupportedInState);
        return;
    default:
        confirm(message, kFacilityNotSupported);
        return;
    }
}

void CapiSim::disconnectRequested(const Message& message) {
    bool b3 = message.command == kDisconnectB3;
    // The extra test for NCCI 0 is needed because a request with address 0 would otherwise match a
    // call that has no B3 connection.
    if (!_call.exists || message.adr != (b3 ? _call.ncci : _call.plci) || (b3 && _call.ncci == 0)) {
        confirm(message, kIllegalController);
        return;
    }
    if (_disconnectFailInfo != 0) {
        // The exchange disarms the failure, so the next attempt goes through. It is used up only
        // by a request whose address is right.
        confirm(message, std::exchange(_disconnectFailInfo, 0));
        return;
    }
    confirm(message, 0);
    b3 ? disconnectB3(0) : disconnectCall(0);
}

void CapiSim::connectRequested(const Message& message) {
    // The low seven bits of the address hold the controller.
    std::uint32_t controller = message.adr & 0x7F;
    if (controller < 1 || controller > static_cast<std::uint32_t>(_options.controllers)) {
        confirm(message, kIllegalController);
        return;
    }
    // Comes after the controller check and before the busy check: a request for a wrong controller
    // leaves the armed refusal in place, while one during a call uses it up.
    if (_refuseInfo != 0) {
        confirm(message, std::exchange(_refuseInfo, 0));
        return;
    }
    if (_call.exists) {
        confirm(message, kOutOfPlci);
        return;
    }
    // The PLCI is a running number in the second byte above the controller: number 3 on controller
    // 1 gives 0x0301. The number is cut to 8 bits and wraps after 255. NCCI 0 means no B3
    // connection yet.
    _call = Call{true, true, (_nextPlci++ & 0xFF) << 8 | controller, 0, false};
    confirm(message, 0);
    if (_dropReason != 0) {
        // The connect is confirmed first and then cleared with the armed reason, as when the far
        // end does not take the call. _call stays in place until the application's
        // DISCONNECT_RESP.
        disconnectCall(std::exchange(_dropReason, 0));
        return;
    }
    // The call counts as answered at once; the three zeros are empty structs. The application's
    // response makes handleResponse start B3.
    send(kConnectActive, kInd, _call.plci, {0, 0, 0});
}

void CapiSim::dataRequested(const Message& message, const Bytes& data) {
    if (_holding || _dataDelayMillis > 0) {
        // The message and its block are copied into the action, since both are gone by the time it
        // runs. The NCCI goes along so that disconnectB3 can find the blocks still waiting.
        defer(_holding, _dataDelayMillis, message.adr, [this, message, data] { takeData(message, data); });
        return;
    }
    takeData(message, data);
}

// Decides on a block only when its turn comes, so a delayed or held block is judged by the state
// of the call at that moment.
void CapiSim::takeData(const Message& message, const Bytes& data) {
    // The armed failure comes before all other checks. When mayRefuse says no, the count is left
    // as it is and the block is handled normally.
    if (_dataFailCount > 0 && mayRefuse(data)) {
        --_dataFailCount;
        confirm(message, _dataFailInfo);
        return;
    }
    if (!_call.b3Up || message.adr != _call.ncci) {
        confirm(message, kIllegalController);
        return;
    }
    // word(1) is the Data Length of the request, which must match the bytes that came behind the
    // message.
    if (data.size() != message.word(1)) {
        confirm(message, kIllegalParameterCoding);
        return;
    }
    // Longer than the application registered for: no controller takes it.
    if (data.size() > _maxDataLength) {
        confirm(message, kDataLengthNotSupported);
        return;
    }
    _received.push_back(data);
    // An accepted block ends the run of refusals, so the same content sent again later is counted
    // afresh.
    _lastRefused.clear();
    confirm(message, 0);
    if (_options.echo) {
        // The echo follows the confirmation of the block.
        sendData(data);
    }
}

// A held action waits for its release whatever its time; one that is not held and has 0 ms runs
// before this returns. Needs the lock held.
void CapiSim::defer(bool held, int millis, std::uint32_t ncci, std::function<void()> action) {
    _deferred.push_back({Clock::now() + std::chrono::milliseconds(millis), held, ncci, std::move(action)});
    runDeferred(false);
}

void CapiSim::runDeferred(bool released) {
    // An action may defer another: take the due ones out first.
    std::vector<Deferred> due;
    auto now = Clock::now();
    for (auto it = _deferred.begin(); it != _deferred.end();) {
        // Releasing lifts the hold but not the delay: a block held for 20 ms with a delay of 100
        // ms still waits for the other 80.
        if (released) {
            it->held = false;
        }
        if (!it->held && it->due <= now) {
            due.push_back(std::move(*it));
            it = _deferred.erase(it);
        } else {
            ++it;
        }
    }
    // The actions run in the order in which they were deferred. One taken out here can no longer
    // be dropped by disconnectB3: a block behind a released DISCONNECT_B3_REQ still runs and is
    // confirmed with kIllegalController.
    for (Deferred& deferred : due) {
        deferred.action();
    }
}

void CapiSim::handleResponse(const Message& message) {
    switch (message.command) {
    case kConnectActive:
        // Only an outgoing call goes on to B3 by itself; for an offered call connectB3 has to be
        // called.
        if (_call.exists && _call.outgoing && message.adr == _call.plci) {
            startB3();
        }
        return;
    case kConnectB3:
        if (_call.ncci != 0 && message.adr == _call.ncci) {
            // Word 0 is the application's answer to the offer: 0 accepts, any other value rejects.
            if (message.word(0) == 0) {
                send(kConnectB3Active, kInd, _call.ncci, {0});
            } else {
                disconnectB3(0);
            }
        }
        return;
    case kConnectB3Active:
        if (_call.ncci != 0 && message.adr == _call.ncci) {
            // Data flows only from here on. Until this response, takeData and sendData both refuse
            // blocks although the NCCI is already assigned.
            _call.b3Up = true;
            note("B3 connection up");
        }
        return;
    case kDisconnect:
        if (_call.exists && message.adr == _call.plci) {
            // Only this response frees the simulator for another call; until then a connect gets
            // kOutOfPlci and offerCall reports busy.
            _call = Call{};
            note("call cleared");
        }
        return;
    case kConnect:
        if (_call.exists && !_call.outgoing && message.adr == _call.plci) {
            // A nonzero Reject ends the offered call; 0 takes it, and the simulator reports it
            // active.
            if (message.word(0) != 0) {
                disconnectCall(0);
            } else {
                send(kConnectActive, kInd, _call.plci, {0, 0, 0});
            }
        }
        return;
    default:
        return;
    }
}

void CapiSim::startB3() {
    // The NCCI has a running number in the upper 16 bits and the PLCI in the lower: number 2 on
    // PLCI 0x0301 gives 0x00020301. Each new B3 connection of a call thus gets an address of its
    // own.
    _call.ncci = (_nextNcci++ & 0xFFFF) << 16 | _call.plci;
    send(kConnectB3, kInd, _call.ncci, {0});
}

// Needs an NCCI other than 0, which all callers check: with 0 the erase below would drop the
// deferred actions that carry no NCCI, such as disconnect requests.
void CapiSim::disconnectB3(std::uint16_t reason) {
    Bytes params;
    putU16(params, reason);
    params.push_back(0);
    // Saved before it is cleared, as both the clean-up and the indication still need it.
    std::uint32_t ncci = _call.ncci;
    _call.ncci = 0;
    _call.b3Up = false;
    std::size_t before = _deferred.size();
    // Blocks still waiting on this connection are dropped and never confirmed.
    std::erase_if(_deferred, [ncci](const Deferred& deferred) { return deferred.ncci == ncci; });
    if (_deferred.size() != before) {
        note("blocks not taken are lost with the B3 connection: " +
             std::to_string(before - _deferred.size()));
    }
    send(kDisconnectB3, kInd, ncci, params);
}

// Takes B3 down before the call itself, so the application sees DISCONNECT_B3_IND and then
// DISCONNECT_IND. The reason goes into the latter only; B3 gets 0.
void CapiSim::disconnectCall(std::uint16_t reason) {
    if (_call.ncci != 0) {
        disconnectB3(0);
    }
    Bytes params;
    putU16(params, reason);
    send(kDisconnect, kInd, _call.plci, params);
}

bool CapiSim::sendData(const Bytes& data) {
    // Reached from other threads and, for the echo, from takeData with the lock already held,
    // which is why the mutex is recursive.
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_call.b3Up) {
        note("no B3 connection: data not sent");
        return false;
    }
    Bytes params(4, 0); // Data: the library puts the block's address in
    // Data Length, Data Handle and Flags. With the 4 bytes before and the 8 after them the
    // parameters take 18 bytes.
    putU16(params, static_cast<std::uint16_t>(data.size()));
    putU16(params, _dataHandle++);
    putU16(params, 0);
    params.insert(params.end(), 8, 0); // Data64
    send(kDataB3, kInd, _call.ncci, params, data);
    return true;
}

void CapiSim::clearB3(std::uint16_t reasonB3) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Tests the NCCI and not b3Up, so a connection that is still being set up can be cleared as
    // well.
    if (_call.ncci == 0) {
        note("no B3 connection to clear");
        return;
    }
    disconnectB3(reasonB3);
}

void CapiSim::clearCall(std::uint16_t reason) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_call.exists) {
        note("no call to clear");
        return;
    }
    disconnectCall(reason);
}

void CapiSim::connectB3() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Works for calls in either direction, also to bring B3 back after clearB3.
    if (!_call.exists || _call.ncci != 0) {
        note("no call without B3 connection");
        return;
    }
    startB3();
}

void CapiSim::blinkB3(int millis) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (_call.ncci == 0) {
        note("no B3 connection to clear");
        return;
    }
    disconnectB3(0);
    // Not marked as held, so holdConfirmations does not keep B3 down. The action looks at the call
    // again because it may have been cleared, or have a new B3 connection, in the meantime.
    defer(false, millis, 0, [this] {
        if (_call.exists && _call.ncci == 0) {
            startB3();
        }
    });
}

void CapiSim::offerCall(const std::string& called, const std::string& calling) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (_call.exists) {
        note("busy: no call offered");
        return;
    }
    // An offered call is on controller 1 and marked as not outgoing, which decides how the
    // application's responses are taken.
    _call = Call{true, false, (_nextPlci++ & 0xFF) << 8 | 1, 0, false};
    Bytes params;
    putU16(params, 2); // unrestricted digital information
    Bytes calledNumber = numberStruct(called, {0x81});
    // Without a calling number an empty struct keeps its place, so the parameters behind it do not
    // shift.
    Bytes callingNumber = calling.empty() ? Bytes{0} : numberStruct(calling, {0x00, 0x80});
    params.insert(params.end(), calledNumber.begin(), calledNumber.end());
    params.insert(params.end(), callingNumber.begin(), callingNumber.end());
    // Five empty structs, then an Additional Info of length 4 made up of four empty parts.
    params.insert(params.end(), {0, 0, 0, 0, 0, 4, 0, 0, 0, 0});
    send(kConnect, kInd, _call.plci, params);
}

// Sends the bytes as they are: no header is built, no message number is used up and the state of
// the call does not change. Suited to malformed or unexpected messages.
void CapiSim::sendRaw(const Bytes& message) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    note("send raw " + hex(message.data(), message.size()));
    if (_client >= 0) {
        capisim::writeFrame(_client, capisim::kMessage, message);
    }
}

void CapiSim::refuseNextConnect(std::uint16_t info) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Holds for one connect; 0 disarms it.
    _refuseInfo = info;
}

void CapiSim::dropNextConnect(std::uint16_t reason) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Waits for the next connect that is accepted; refused ones leave it armed. A reason of 0
    // means that nothing is dropped.
    _dropReason = reason;
}

void CapiSim::failNextData(std::uint16_t info, int count) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Replaces what was armed before; a count of 0 ends the failures.
    _dataFailInfo = info;
    _dataFailCount = count;
}

void CapiSim::limitRefusalsPerBlock(int most) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _refusalLimit = most;
}

// Counts how often the same content has been refused in a row and stops at the limit. With a limit
// of 2, a block sent three times is refused twice and let through the third time. A limit of 0 or
// less means no limit.
bool CapiSim::mayRefuse(const Bytes& data) {
    _lastRefusedTimes = data == _lastRefused ? _lastRefusedTimes + 1 : 1;
    if (_refusalLimit > 0 && _lastRefusedTimes > _refusalLimit) {
        return false;
    }
    _lastRefused = data;
    return true;
}

void CapiSim::failNextDisconnect(std::uint16_t info) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _disconnectFailInfo = info;
}

void CapiSim::delayDataConf(int millis) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Applies to blocks that arrive from now on; those already waiting keep their time.
    _dataDelayMillis = millis;
}

void CapiSim::holdConfirmations(bool hold) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Holds data blocks and disconnect requests only; other requests are confirmed at once. Set
    // before runDeferred, so that actions deferred during the release are not held again.
    _holding = hold;
    note(hold ? "confirmations held" : "confirmations released");
    if (!hold) {
        runDeferred(true);
    }
}

bool CapiSim::registered() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _applId != 0;
}

bool CapiSim::callUp() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Stays true after a disconnect indication until the application has responded to it.
    return _call.exists;
}

bool CapiSim::b3Up() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _call.b3Up;
}

std::vector<Bytes> CapiSim::receivedData() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Returns a copy and keeps the blocks, which pile up across calls and applications until
    // takeReceivedData empties the list.
    return _received;
}

std::vector<Bytes> CapiSim::takeReceivedData() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return std::exchange(_received, {});
}

std::vector<std::string> CapiSim::trace() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _trace;
}
