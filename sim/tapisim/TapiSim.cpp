// The line functions of tapisim: devices of the Ostra provider, opened as ACD proxy, with the
// provider's replies and events played on the test's command.
#include <tapi.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "sim/tapisim/ControlChannel.h"

using ControlChannel::report;

namespace {

constexpr HLINEAPP applicationHandle = 0x51;

// What an open line needs for its callbacks: the instance is the value the application gave to
// lineOpenA and gets back with messages for that line.
struct OpenLine {
    DWORD device;
    DWORD_PTR instance;
};

LINECALLBACK callback = nullptr;
// lineShutdown clears this flag but leaves callback set, so deliver has to check both.
bool initialised = false;
std::map<HLINE, OpenLine> openLines;
// Handles count up and are not reset by lineShutdown, so the handle of a closed line is not given
// to a later one.
HLINE nextLine = 101;
// A request that the test issued and TAPI still owns: its number and the line it was handed over on,
// the only line on which it can be answered.
struct ProxyRequest {
    unsigned number;
    HLINE line;
};
// Keyed by the address handed to the application. An entry owns its memory until lineProxyResponse
// accepts the answer and frees it.
std::map<LPLINEPROXYREQUEST, ProxyRequest> proxyRequests;
// Starts at 1 because proxyRequestNumber returns 0 for a pointer that is no outstanding request.
unsigned nextProxyRequest = 1;
LONG nextRequestID = 1000;
// What the next lineDevSpecificFeature returns instead of a request ID (0: accept).
LONG refusal = 0;

// Base 0 accepts decimal, hexadecimal and octal: "0x10" is 16. The fallback is for an unset
// variable only; a text that is no number gives 0.
DWORD numberFromEnvironment(const char* name, DWORD fallback) {
    const char* value = getenv(name);
    return value ? strtoul(value, nullptr, 0) : fallback;
}

bool listedInEnvironment(const char* name, DWORD device) {
    const char* value = getenv(name);
    if (!value)
        return false;
    std::stringstream list(value);
    std::string item;
    while (std::getline(list, item, ',')) {
        // An empty item would be read as 0 and so list device 0. With "1,,3" only devices 1 and 3
        // are listed.
        if (!item.empty() && strtoul(item.c_str(), nullptr, 0) == device)
            return true;
    }
    return false;
}

DWORD deviceCount() {
    return numberFromEnvironment("TAPISIM_DEVICES", 8);
}

bool validDevice(DWORD device) {
    return initialised && device < deviceCount();
}

// The open line of a device, 0 when it has none.
HLINE lineOfDevice(DWORD device) {
    // The map is ordered by handle and handles count up, so a device opened more than once yields
    // its oldest open line.
    for (const auto& [line, open] : openLines) {
        if (open.device == device)
            return line;
    }
    return 0;
}

// The result for an unknown line is -1 and not 0, because 0 is a valid device number.
long deviceOfLine(HLINE line) {
    const auto found = openLines.find(line);
    return found == openLines.end() ? -1 : static_cast<long>(found->second.device);
}

// Only the address is compared and nothing is read through it, so lineDevSpecificFeature can ask
// about whatever parameter block it was given.
unsigned proxyRequestNumber(const void* request) {
    const auto found = proxyRequests.find(static_cast<LPLINEPROXYREQUEST>(const_cast<void*>(request)));
    return found == proxyRequests.end() ? 0 : found->second.number;
}

// The first argument depends on the message: a line handle, a call handle, or 0 for LINE_REPLY.
// The callback runs directly on this thread, so whatever it does, such as closing the line or
// answering a request, has happened before deliver returns.
void deliver(DWORD device, DWORD message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
    if (!initialised || !callback) {
        report("error no application for message %lu", message);
        return;
    }
    callback(device, message, instance, p1, p2, p3);
}

// "<command> <device> ...": the message on the device's open line.
bool deliverOnLine(DWORD device, DWORD message, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
    const HLINE line = lineOfDevice(device);
    if (line == 0) {
        report("error device %lu has no open line", device);
        return false;
    }
    deliver(line, message, openLines[line].instance, p1, p2, p3);
    return true;
}

void issueProxyRequest(DWORD device, DWORD type) {
    const HLINE line = lineOfDevice(device);
    if (line == 0) {
        report("error device %lu has no open line", device);
        return;
    }
    // Leaves 256 zeroed bytes of room behind the fixed structure; dwSize covers both.
    const DWORD size = sizeof(LINEPROXYREQUEST) + 256;
    auto* request = static_cast<LPLINEPROXYREQUEST>(calloc(1, size));
    request->dwSize = size;
    request->dwClientAppAPIVersion = 0x00020002;
    request->dwRequestType = type;
    const unsigned number = nextProxyRequest++;
    // Must be recorded before delivery, because the application may answer from within the
    // callback and lineProxyResponse looks the request up here. After deliver the memory may
    // already be freed, so request must not be used there.
    proxyRequests[request] = {number, line};
    report("proxyrequest %u device=%lu line=%lu type=%lu", number, device, line, type);
    deliver(line, LINE_PROXYREQUEST, openLines[line].instance, reinterpret_cast<DWORD_PTR>(request), 0, 0);
}

void closeByProvider(DWORD device) {
    const HLINE line = lineOfDevice(device);
    if (line == 0) {
        report("error device %lu has no open line", device);
        return;
    }
    // The instance is copied first because erasing the entry destroys it. The entry goes before
    // the callback, so the application finds the handle already invalid: a lineClose from there
    // returns LINEERR_INVALLINEHANDLE. Proxy requests of this line stay outstanding and can no
    // longer be answered.
    const DWORD_PTR instance = openLines[line].instance;
    openLines.erase(line);
    deliver(line, LINE_CLOSE, instance, 0, 0, 0);
}

// Runs one command line from the test. "done" is reported after the callback has returned, so the
// test can use it to wait for the effects of a command. It also follows a delivery that failed,
// after that delivery's own error line. "requests", "ping" and unknown commands give their own
// line instead.
void handleCommand(const std::string& text) {
    std::istringstream words(text);
    std::string command;
    words >> command;
    DWORD_PTR a = 0, b = 0, c = 0, d = 0;
    // A missing word leaves the value at 0: "devspecific 2 5 0x10" gives a=2, b=5, c=16, d=0.
    // Negative numbers wrap around here and come back with the cast to LONG, so "refuse -5" stores
    // -5.
    auto number = [&words](DWORD_PTR& value) {
        std::string word;
        if (words >> word)
            value = strtoull(word.c_str(), nullptr, 0);
    };
    number(a), number(b), number(c), number(d);
    if (command == "proxyrequest") { // device type
        issueProxyRequest(static_cast<DWORD>(a), static_cast<DWORD>(b));
    } else if (command == "reply") { // requestID result
        deliver(0, LINE_REPLY, 0, a, b, 0);
    } else if (command == "refuse") { // error of the next lineDevSpecificFeature
        refusal = static_cast<LONG>(a);
    } else if (command == "devspecific") { // device p1 p2 p3
        deliverOnLine(static_cast<DWORD>(a), LINE_DEVSPECIFICFEATURE, b, c, d);
    } else if (command == "devstate") { // device state
        deliverOnLine(static_cast<DWORD>(a), LINE_LINEDEVSTATE, b, 0, 0);
    } else if (command == "callstate") { // call state
        // Here a is a call handle and not a device, so no open line is looked up and the instance
        // is 0.
        deliver(static_cast<DWORD>(a), LINE_CALLSTATE, 0, b, 0, 0);
    } else if (command == "close") { // device
        closeByProvider(static_cast<DWORD>(a));
    } else if (command == "requests") { // how many requests wait for their answer
        report("requests outstanding=%u", static_cast<unsigned>(proxyRequests.size()));
        return;
    } else if (command == "ping") {
        report("pong");
        return;
    } else {
        report("error unknown command %s", text.c_str());
        return;
    }
    report("done %s", command.c_str());
}

void writeName(LPVOID structure, DWORD totalSize, DWORD& usedSize, DWORD& neededSize, DWORD& nameSize,
               DWORD& nameOffset, const std::string& name) {
    const DWORD size = static_cast<DWORD>(name.size() + 1);
    neededSize = usedSize + size;
    if (neededSize > totalSize)
        return;
    memcpy(static_cast<char*>(structure) + usedSize, name.c_str(), size);
    nameOffset = usedSize;
    nameSize = size;
    usedSize = neededSize;
}

// Lists the DWORDs that lie dwDevSpecificOffset bytes after the start of params. A size of 8
// holding 1 and 3 gives "1,3"; leftover bytes too few for a DWORD are ignored.
std::string requestTypes(const LINECALLPARAMS* params) {
    std::string types;
    if (!params || params->dwDevSpecificOffset == 0)
        return types;
    const auto* type =
        reinterpret_cast<const DWORD*>(reinterpret_cast<const char*>(params) + params->dwDevSpecificOffset);
    for (DWORD i = 0; i < params->dwDevSpecificSize / sizeof(DWORD); ++i) {
        types += (i ? "," : "") + std::to_string(type[i]);
    }
    return types;
}

} // namespace

LONG WINAPI lineInitializeExA(LPHLINEAPP application, HINSTANCE, LINECALLBACK lineCallback, LPCSTR name,
                              LPDWORD numDevices, LPDWORD apiVersion, LPLINEINITIALIZEEXPARAMS params) {
    // Comes before the parameter check, so the channel exists even when this call is refused. The
    // hidden window belongs to the calling thread, which must therefore run a message loop to get
    // its callbacks.
    ControlChannel::start(handleCommand);
    if (!params || params->dwOptions != LINEINITIALIZEEXOPTION_USEHIDDENWINDOW)
        return LINEERR_INVALPARAM;
    callback = lineCallback;
    initialised = true;
    *application = applicationHandle;
    *numDevices = deviceCount();
    report("lineInitializeExA name=%s version=0x%lx options=%lu devices=%lu", name, *apiVersion,
           params->dwOptions, *numDevices);
    return 0;
}

LONG WINAPI lineShutdown(HLINEAPP application) {
    // Reported before the check, so the test also sees a shutdown that is refused.
    report("lineShutdown app=%lu initialised=%d", application, initialised ? 1 : 0);
    if (!initialised || application != applicationHandle)
        return LINEERR_INVALAPPHANDLE;
    initialised = false;
    openLines.clear();
    return 0;
}

LONG WINAPI lineNegotiateAPIVersion(HLINEAPP, DWORD device, DWORD low, DWORD high, LPDWORD version,
                                    LPLINEEXTENSIONID extension) {
    if (!validDevice(device))
        return LINEERR_BADDEVICEID;
    // Versions 1.4 to 2.2 are offered, and the highest one common to both ranges is chosen.
    // 0x00010004 to 0x00030000 gives 0x00020002, a high of 0x00020000 gives that value, and a low
    // of 0x00030000 is refused.
    if (low > 0x00020002 || high < 0x00010004)
        return LINEERR_INCOMPATIBLEAPIVERSION;
    *version = high < 0x00020002 ? high : 0x00020002;
    if (extension)
        memset(extension, 0, sizeof *extension);
    return 0;
}

LONG WINAPI lineGetDevCapsA(HLINEAPP, DWORD device, DWORD, DWORD, LPLINEDEVCAPS caps) {
    if (!validDevice(device))
        return LINEERR_BADDEVICEID;
    // The caller's buffer size has to survive the memset. The whole fixed structure is cleared, so
    // the buffer must be at least that large.
    const DWORD total = caps->dwTotalSize;
    memset(caps, 0, sizeof *caps);
    caps->dwTotalSize = total;
    caps->dwUsedSize = sizeof *caps;
    caps->dwNumAddresses = 1;
    // dwUsedSize starts at the size of the fixed structure, so the name is placed directly behind
    // it.
    writeName(caps, total, caps->dwUsedSize, caps->dwNeededSize, caps->dwLineNameSize, caps->dwLineNameOffset,
              "Ostra Line " + std::to_string(device));
    return 0;
}

LONG WINAPI lineGetAddressCapsA(HLINEAPP, DWORD device, DWORD address, DWORD, DWORD, LPLINEADDRESSCAPS caps) {
    if (!validDevice(device) || address != 0)
        return LINEERR_BADDEVICEID;
    const DWORD total = caps->dwTotalSize;
    memset(caps, 0, sizeof *caps);
    caps->dwTotalSize = total;
    caps->dwUsedSize = sizeof *caps;
    caps->dwLineDeviceID = device;
    // A listed device succeeds with address size and offset 0. Otherwise the address is 100 plus
    // the device number, such as "103" for device 3.
    if (!listedInEnvironment("TAPISIM_NO_ADDRESS", device)) {
        writeName(caps, total, caps->dwUsedSize, caps->dwNeededSize, caps->dwAddressSize,
                  caps->dwAddressOffset, std::to_string(100 + device));
    }
    return 0;
}

LONG WINAPI lineOpenA(HLINEAPP, DWORD device, LPHLINE line, DWORD version, DWORD, DWORD_PTR instance,
                      DWORD privileges, DWORD mediaModes, LPLINECALLPARAMS const params) {
    if (!validDevice(device))
        return LINEERR_BADDEVICEID;
    // A listed device fails after passing the device check. The failed attempt is still reported,
    // with line=0, and the caller's handle is left untouched.
    const LONG result = listedInEnvironment("TAPISIM_OPEN_FAILS", device) ? LINEERR_OPERATIONFAILED : 0;
    if (result == 0) {
        *line = nextLine++;
        openLines[*line] = {device, instance};
    }
    report("lineOpenA device=%lu line=%lu version=0x%lx privileges=0x%lx media=0x%lx params=%lu "
           "devspecific=%lu@%lu "
           "types=%s result=0x%lx",
           device, result == 0 ? *line : 0, version, privileges, mediaModes, params ? params->dwTotalSize : 0,
           params ? params->dwDevSpecificSize : 0, params ? params->dwDevSpecificOffset : 0,
           requestTypes(params).c_str(), static_cast<DWORD>(result));
    return result;
}

LONG WINAPI lineSetStatusMessages(HLINE line, DWORD lineStates, DWORD addressStates) {
    // An unknown line is reported too, with device=-1, before the call is refused.
    report("lineSetStatusMessages line=%lu device=%ld states=0x%lx addressstates=0x%lx", line,
           deviceOfLine(line), lineStates, addressStates);
    return deviceOfLine(line) < 0 ? LINEERR_INVALLINEHANDLE : 0;
}

LONG WINAPI lineClose(HLINE line) {
    // Looked up before the entry is erased, because the report still names the device. Erasing an
    // unknown handle does nothing.
    const long device = deviceOfLine(line);
    const LONG result = device < 0 ? LINEERR_INVALLINEHANDLE : 0;
    openLines.erase(line);
    report("lineClose line=%lu device=%ld result=0x%lx", line, device, static_cast<DWORD>(result));
    return result;
}

LONG WINAPI lineDevSpecificFeature(HLINE line, DWORD feature, LPVOID params, DWORD size) {
    const long device = deviceOfLine(line);
    // A refusal is used up by this call even if the line turns out to be invalid, and the invalid
    // line then decides the result. After "refuse -5" a first call on an open line returns -5 and
    // the next one a request ID, starting at 1000. The positive ID only accepts the request; its
    // LINE_REPLY comes when the test sends "reply".
    LONG result = refusal;
    refusal = 0;
    if (device < 0)
        result = LINEERR_INVALLINEHANDLE;
    if (result == 0)
        result = nextRequestID++;
    // Reads the first DWORD of the block whatever size says, so non-null params must hold at least
    // four bytes. For a proxy request it is dwSize.
    const DWORD declared = params ? *static_cast<const DWORD*>(params) : 0;
    report(
        "lineDevSpecificFeature line=%lu device=%ld feature=%lu request=%u size=%lu declared=%lu result=%ld",
        line, device, feature, proxyRequestNumber(params), size, declared, result);
    return result;
}

// A request is answered once, on the open line it came on; otherwise TAPI keeps it.
LONG WINAPI lineProxyResponse(HLINE line, LPLINEPROXYREQUEST request, DWORD result) {
    const auto found = proxyRequests.find(request);
    LONG error = 0;
    if (found == proxyRequests.end())
        error = LINEERR_INVALPOINTER;
    else if (deviceOfLine(line) < 0 || found->second.line != line)
        error = LINEERR_INVALLINEHANDLE;
    // Reported while the entry still exists, because proxyRequestNumber would give 0 after the
    // erase.
    report("lineProxyResponse line=%lu device=%ld request=%u result=0x%lx return=0x%lx", line,
           deviceOfLine(line), proxyRequestNumber(request), result, static_cast<DWORD>(error));
    if (error != 0)
        return error;
    // From here on the application must not touch the request. After an error it stays valid and
    // can still be answered on the right line.
    proxyRequests.erase(found);
    free(request);
    return 0;
}

LONG WINAPI lineProxyMessage(HLINE line, HCALL call, DWORD message, DWORD p1, DWORD p2, DWORD p3) {
    report("lineProxyMessage line=%lu device=%ld call=%lu message=%lu params=%lu,%lu,%lu", line,
           deviceOfLine(line), call, message, p1, p2, p3);
    return deviceOfLine(line) < 0 ? LINEERR_INVALLINEHANDLE : 0;
}

// Calls are not tracked, so every handle is accepted and just reported.
LONG WINAPI lineSetCallPrivilege(HCALL call, DWORD privilege) {
    report("lineSetCallPrivilege call=%lu privilege=%lu", call, privilege);
    return 0;
}

LONG WINAPI lineDeallocateCall(HCALL call) {
    report("lineDeallocateCall call=%lu", call);
    return 0;
}
