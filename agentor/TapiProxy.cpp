/*
 * Registers with TAPI as agent proxy for the configured lines and carries requests between TAPI
 * clients and the provider. LineCallback receives a request and queues it to the window,
 * HandleLineProxyRequest forwards it to the provider, and the later LINE_REPLY is matched by its
 * request ID and answered through respond. requestList keeps the waiting requests, so that
 * closeLine can answer them before their lines go. When TAPI closes a line, asks for a new
 * initialisation or reports a line out of service, ShutdownNow closes everything and posts a
 * restart, which ends the TAPI session and runs StartAcd again.
 */
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "agentor/Agentor.h"
#include "agentor/Win32Handles.h"

bool acdEnabled = false;

namespace {

constexpr DWORD tapiVersion = 0x00020002;
constexpr DWORD lineVersion = 0x00020000;

// A line this proxy opened; closed when it goes, unless closed before.
class TapiLine {
public:
    explicit TapiLine(HLINE line) : _line(line) {}
    // The source is left with 0, so its destructor does not close the handle that moved on.
    // openedLines relies on this when the vector grows and moves its elements.
    TapiLine(TapiLine&& other) noexcept : _line(std::exchange(other._line, 0)) {}
    TapiLine& operator=(TapiLine&& other) noexcept {
        if (this != &other) {
            // The line held so far would otherwise lose its last handle and stay open.
            close();
            _line = std::exchange(other._line, 0);
        }
        return *this;
    }
    ~TapiLine() { close(); }
    TapiLine(const TapiLine&) = delete;
    TapiLine& operator=(const TapiLine&) = delete;

    HLINE get() const { return _line; }
    void close() {
        if (_line)
            lineClose(_line);
        _line = 0;
    }

private:
    HLINE _line;
};

// 0 while there is no TAPI session; shutdownTapi uses that to do its work only once.
HLINEAPP lineApplication = 0;
DWORD numDevices = 0;
// The lines this proxy opened; absent while no openLine ran since the last closeLine.
std::optional<std::vector<TapiLine>> openedLines;

// The proxy call parameters: the request types this proxy handles, in the device-specific part.
constexpr DWORD proxyRequestTypes[] = {
    LINEPROXYREQUEST_SETAGENTGROUP,  LINEPROXYREQUEST_SETAGENTSTATE,    LINEPROXYREQUEST_SETAGENTACTIVITY,
    LINEPROXYREQUEST_GETAGENTSTATUS, LINEPROXYREQUEST_GETAGENTCAPS,     LINEPROXYREQUEST_GETAGENTACTIVITYLIST,
    LINEPROXYREQUEST_AGENTSPECIFIC,  LINEPROXYREQUEST_GETAGENTGROUPLIST};

// TAPI 2.x call parameters (176 bytes, before later versions' additions) followed by the request
// types.
constexpr DWORD callParamsSize = 176;
// Eight request types of 4 bytes each: 176 + 32 = 208.
constexpr DWORD proxyCallParamsSize = callParamsSize + sizeof proxyRequestTypes;

struct ProxyCallParams {
    alignas(LINECALLPARAMS) BYTE bytes[proxyCallParamsSize];
    LINECALLPARAMS* params() { return reinterpret_cast<LINECALLPARAMS*>(bytes); }
};
// The first condition keeps every field reached through params() inside bytes; the second catches
// a change to the list of types that would alter the size.
static_assert(sizeof(LINECALLPARAMS) <= proxyCallParamsSize && proxyCallParamsSize == 208);

// Fields not set here stay zero. The device-specific offset counts from the start of the
// structure, so the request types begin at byte 176, directly behind the fixed part.
ProxyCallParams buildProxyCallParams() {
    ProxyCallParams built = {};
    built.params()->dwTotalSize = proxyCallParamsSize;
    built.params()->dwDevSpecificSize = sizeof proxyRequestTypes;
    built.params()->dwDevSpecificOffset = callParamsSize;
    memcpy(built.bytes + callParamsSize, proxyRequestTypes, sizeof proxyRequestTypes);
    return built;
}

// A request forwarded to the provider and waiting for its LINE_REPLY. TAPI owns the request until
// lineProxyResponse.
struct ProxyRequestRecord {
    LPLINEPROXYREQUEST request;
    LONG requestID;
    HLINE line;
};

// Every request TAPI handed this proxy that is not answered yet: the forwarded ones waiting for the
// provider's reply (the list proper, in arrival order, which its length counts), and those whose
// ProxyRequestMessage is still queued.
class RequestList {
public:
    // Must run before the message is posted, since HandleLineProxyRequest ignores a block that is
    // not in this set.
    void queue(ProxyRequestBlock* block) {
        std::lock_guard guard(_lock);
        _queued.insert(block);
    }
    // False when the block's request was answered while its message was queued.
    bool unqueue(ProxyRequestBlock* block) {
        std::lock_guard guard(_lock);
        return _queued.erase(block) > 0;
    }
    void append(const ProxyRequestRecord& record) {
        std::lock_guard guard(_lock);
        _records.push_back(record);
    }
    // Removes the record of requestID into found; false when there is none.
    bool take(LONG requestID, ProxyRequestRecord& found) {
        std::lock_guard guard(_lock);
        for (auto it = _records.begin(); it != _records.end(); ++it) {
            if (it->requestID == requestID) {
                found = *it;
                _records.erase(it);
                return true;
            }
        }
        return false;
    }
    // Every request still waiting, forwarded or queued; nothing waits afterwards.
    std::vector<ProxyRequestRecord> takeAll() {
        std::lock_guard guard(_lock);
        std::vector<ProxyRequestRecord> all(_records.begin(), _records.end());
        // The blocks themselves are not freed here: their messages are still in the queue and
        // carry the pointers. HandleLineProxyRequest frees each block when its message arrives and
        // finds that it is no longer queued. The ID 0 is only a filler, as these requests were
        // never forwarded.
        for (const ProxyRequestBlock* block : _queued)
            all.push_back({block->request, 0, block->line});
        _records.clear();
        _queued.clear();
        return all;
    }
    size_t count() {
        std::lock_guard guard(_lock);
        return _records.size();
    }

private:
    CriticalSection _lock;
    std::list<ProxyRequestRecord> _records;
    std::set<ProxyRequestBlock*> _queued;
};

RequestList requestList;

// The table follows the numeric order of TAPI's constants, which start at 1: type 4 gives
// names[3], LINEPROXYREQUEST_GETAGENTCAPS. The order in proxyRequestTypes is a different one.
const char* requestTypeName(DWORD type) {
    static const char* const names[] = {
        "LINEPROXYREQUEST_SETAGENTGROUP",        "LINEPROXYREQUEST_SETAGENTSTATE",
        "LINEPROXYREQUEST_SETAGENTACTIVITY",     "LINEPROXYREQUEST_GETAGENTCAPS",
        "LINEPROXYREQUEST_GETAGENTSTATUS",       "LINEPROXYREQUEST_AGENTSPECIFIC",
        "LINEPROXYREQUEST_GETAGENTACTIVITYLIST", "LINEPROXYREQUEST_GETAGENTGROUPLIST"};
    return type >= 1 && type <= 8 ? names[type - 1] : "Unknown Request";
}

// True when the provider's address capabilities of device name an address.
bool hasAddress(DWORD device, const char* name) {
    DebugPrint(9, "openline: Trying to geht the addresscaps for: %s", name);
    std::vector<BYTE> buffer(1000);
    auto* caps = reinterpret_cast<LPLINEADDRESSCAPS>(buffer.data());
    caps->dwTotalSize = static_cast<DWORD>(buffer.size());
    // The result is not looked at. The buffer starts zeroed, so the offset stays 0, and the answer
    // false, unless TAPI fills it in.
    lineGetAddressCapsA(lineApplication, device, 0, lineVersion, 0, caps);
    return caps->dwAddressOffset != 0;
}

// Blocks the calling thread, checking twice a second, until the service has left its starting
// state.
void waitWhileRasStarting() {
    while (CheckRasStarting() == 1)
        Sleep(500);
}

// Tells TAPI's clients of an agent change reported by the provider. param3 says what changed and
// param1 carries the new value; for the four kinds listed they become the last two parameters of
// LINE_AGENTSTATUS. Any other kind goes out as a plain LINE_AGENTSPECIFIC without values.
void forwardAgentStatus(DWORD device, DWORD_PTR param1, DWORD_PTR param3) {
    switch (param3) {
    case LINEAGENTSTATUS_GROUP:
    case LINEAGENTSTATUS_STATE:
    case LINEAGENTSTATUS_NEXTSTATE:
    case LINEAGENTSTATUS_ACTIVITY:
        lineProxyMessage(device, 0, LINE_AGENTSTATUS, 0, static_cast<DWORD>(param3),
                         static_cast<DWORD>(param1));
        break;
    default:
        lineProxyMessage(device, 0, LINE_AGENTSPECIFIC, 0, 0, 0);
    }
}

// Answers the TAPI client of the request; TAPI takes the request back.
void respond(const ProxyRequestRecord& record, DWORD result) {
    // After a successful call the request belongs to TAPI again, so only the error branch still
    // reads it.
    const LONG error = lineProxyResponse(record.line, record.request, result);
    if (error < 0) {
        DebugPrint(1, "lineProxyResponse: the answer to %s on line %d failed with errorCode: %x",
                   requestTypeName(record.request->dwRequestType), static_cast<int>(record.line),
                   static_cast<unsigned>(error));
    }
}

void traceRequestListLength() {
    DebugPrint(1, "Actual RequestListLength: %d", static_cast<int>(requestList.count()));
}

// The reply carries only the ID that lineDevSpecificFeature returned, and the record found under
// it supplies the line and the request. Taking the record out of the list also keeps a second
// reply with the same ID from answering twice.
void answerReply(DWORD_PTR requestID, DWORD_PTR result) {
    ProxyRequestRecord record;
    if (requestList.take(static_cast<LONG>(requestID), record)) {
        respond(record, static_cast<DWORD>(result));
    } else {
        DebugPrint(1, "ATTENTION Unknown REQUEST!!");
    }
    traceRequestListLength();
}

// No reply reaches a request once its line is closed, and no answer either: every request still
// waiting is answered now, while its line is open.
void answerWaitingRequests() {
    // The list is emptied before the first answer, so neither a late LINE_REPLY nor a
    // ProxyRequestMessage still in the queue can answer one of these requests again.
    const std::vector<ProxyRequestRecord> waiting = requestList.takeAll();
    for (const ProxyRequestRecord& record : waiting) {
        // Traced before respond, because the request type may not be read once TAPI has the
        // request back.
        DebugPrint(1, "closeLine: %s on line %d answered with LINEERR_OPERATIONFAILED, its line closes",
                   requestTypeName(record.request->dwRequestType), static_cast<int>(record.line));
        respond(record, LINEERR_OPERATIONFAILED);
    }
    if (!waiting.empty())
        traceRequestListLength();
}

// The request of a LINE_PROXYREQUEST goes to the message loop; when it cannot, it is answered at once.
void queueProxyRequest(HLINE line, LPLINEPROXYREQUEST request) {
    // Once posted, the block belongs to the message and HandleLineProxyRequest frees it; if
    // posting fails it is freed here.
    auto* block = new ProxyRequestBlock{line, request};
    requestList.queue(block);
    if (PostMessageA(mainWindow, ProxyRequestMessage, reinterpret_cast<WPARAM>(block), 0))
        return;
    // Read at once, before another Windows call can replace the error code.
    const DWORD error = GetLastError();
    requestList.unqueue(block);
    delete block;
    DebugPrint(1,
               "LineCallback: %s on line %d could not be queued (error %lu), answered with "
               "LINEERR_OPERATIONFAILED",
               requestTypeName(request->dwRequestType), static_cast<int>(line), error);
    respond({request, 0, line}, LINEERR_OPERATIONFAILED);
}

} // namespace

HLINEAPP tapiApplication() {
    return lineApplication;
}

void shutdownTapi() {
    if (lineApplication == 0)
        return;
    lineShutdown(lineApplication);
    lineApplication = 0;
}

// Returns 1 only when TAPI started and has at least one device; with none, the session is ended
// again so that lineApplication returns to 0. With the hidden-window option TAPI delivers its
// events through the message queue, so LineCallback runs when this thread dispatches messages.
int InitializeTapi() {
    LINEINITIALIZEEXPARAMS options = {};
    options.dwTotalSize = sizeof options;
    options.dwOptions = LINEINITIALIZEEXOPTION_USEHIDDENWINDOW;
    DWORD version = tapiVersion;
    const LONG result = lineInitializeExA(&lineApplication, GetModuleHandleA(nullptr), LineCallback,
                                          "SZAPPNAME", &numDevices, &version, &options);
    if (result < 0) {
        lineApplication = 0;
        DebugPrint(3, "The initialization of TAPI failed with errorCode: %d", static_cast<int>(result));
        return 0;
    }
    DebugPrint(3, "The initialization of TAPI was successful");
    if (numDevices > 0)
        return 1;
    DebugPrint(3, "InitializeTapi: No TAPI devices installed");
    shutdownTapi();
    DebugPrint(3, "InitializeTapi: TAPI application terminated");
    return 0;
}

// Opens the configured lines whose type is exactly "agent". A line that cannot be opened is
// reported in a box and skipped, and the rest are still tried. The result is 0 only if an open
// failed while the RAS service was starting; lines opened before that stay in openedLines, and the
// caller has to close them.
int openLine() {
    ProxyCallParams callParams = buildProxyCallParams();
    // Replacing the vector also closes lines left in it by an earlier call.
    openedLines.emplace();
    const DWORD base = readBaseDeviceID();
    const DWORD count = readNumLines();
    // The unsigned difference is also the index of the registry entry: with base 10 and count 3,
    // devices 10, 11 and 12 read line0, line1 and line2.
    for (DWORD device = base; device - base < count; ++device) {
        const LineEntry entry = readLineEntry(device - base);
        if (entry.type != agentLineType)
            continue;
        const char* name = entry.name.c_str();
        if (!hasAddress(device, name)) {
            showLineOpenError(name);
            continue;
        }
        DebugPrint(9, "openline: addresscaps ok. opening line: %s", name);
        waitWhileRasStarting();
        HLINE line = 0;
        const LONG result = lineOpenA(lineApplication, device, &line, lineVersion, 0, 0,
                                      LINECALLPRIVILEGE_NONE | LINEOPENOPTION_PROXY,
                                      LINEMEDIAMODE_INTERACTIVEVOICE, callParams.params());
        if (result != 0) {
            DebugPrint(3, "openLine: Failed for %s", name);
            // The service may have begun to start after the wait above, so the state is checked
            // again before the failure is blamed on the line.
            if (CheckRasStarting() == 1)
                return 0;
            showLineOpenError(name);
            continue;
        }
        DebugPrint(3, "openLine:Line %d for device %s is open", static_cast<int>(line), name);
        // From here on the vector owns the handle and closes it.
        openedLines->emplace_back(line);
        // Asks TAPI for the two device states on which LineCallback restarts the proxy.
        lineSetStatusMessages(line, LINEDEVSTATE_REINIT | LINEDEVSTATE_OUTOFSERVICE,
                              LINEADDRESSSTATE_DEVSPECIFIC);
    }
    return 1;
}

// Answers the waiting requests first, then closes the lines and drops the vector. Calling it with
// no lines open is allowed: it then only clears acdEnabled. The result is 0 in every case.
int closeLine() {
    answerWaitingRequests();
    if (openedLines) {
        for (size_t i = 0; i < openedLines->size(); ++i) {
            TapiLine& line = (*openedLines)[i];
            const HLINE handle = line.get();
            if (handle == 0)
                continue;
            line.close();
            DebugPrint(3, "closeLine:Line %d and %d has been closed", static_cast<int>(i),
                       static_cast<int>(handle));
        }
        openedLines.reset();
    }
    acdEnabled = false;
    return 0;
}

// Starts a TAPI session and opens the lines, with one further attempt if RAS got in the way; that
// attempt waits in openLine until the service has finished starting. Any earlier session must have
// been shut down before, because InitializeTapi overwrites lineApplication.
void StartAcd() {
    InitializeTapi();
    FillLineList();
    if (openLine() == 0) {
        DebugPrint(1, "Obviously the RAS Service is starting.");
        DebugPrint(1, "Close all lines and try again");
        closeLine();
        openLine();
    }
    acdEnabled = true;
    setAcdState(true);
    markWindowHidden();
}

void ShutdownNow() {
    if (!acdEnabled)
        return;
    // Cleared before anything else, so that when several lines report the same outage only the
    // first report closes the lines and posts a restart. StartAcd sets it again.
    acdEnabled = false;
    closeLine();
    // Posted, so that lineShutdown runs later from the window procedure and not inside the TAPI
    // callback that led here.
    PostMessageA(mainWindow, RestartMessage, 0, 0);
    DebugPrint(8, "ShutdownNow: RestartMessage Posted!!");
}

// What device holds depends on the message: a call handle for LINE_CALLSTATE, a line handle for
// the proxy requests and the agent status. Requests are only queued here, and the call to the
// provider is made from the window procedure.
void CALLBACK LineCallback(DWORD device, DWORD message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR param2,
                           DWORD_PTR param3) {
    DebugPrint(9, "LineCallback: Entering with Msgtype: %d", static_cast<int>(message));
    const int p1 = static_cast<int>(param1), p2 = static_cast<int>(param2), p3 = static_cast<int>(param3);
    switch (message) {
    case LINE_CALLSTATE:
        // An idle call is finished, and its handle stays allocated until it is released. Owner
        // privilege is requested first, as the lines are opened with LINECALLPRIVILEGE_NONE.
        if (param1 == LINECALLSTATE_IDLE) {
            lineSetCallPrivilege(device, LINECALLPRIVILEGE_OWNER);
            lineDeallocateCall(device);
        }
        break;
    case LINE_CLOSE:
        DebugPrint(3, "Got a LINE_CLOSE Event ");
        ShutdownNow();
        break;
    case LINE_DEVSPECIFICFEATURE:
        DebugPrint(
            8,
            "LineCallback: Incoming LINE_DEVSPECIFICFEATURE (AgentState) for Device %d Param1 %d Param2 %d "
            "Param3 %d",
            static_cast<int>(device), p1, p2, p3);
        forwardAgentStatus(device, param1, param3);
        break;
    case LINE_LINEDEVSTATE:
        DebugPrint(8, "LineCallback: Incoming LINE_LINEDEVSTATE for Device %d Param1 %d Param2 %d Param3 %d",
                   static_cast<int>(device), p1, p2, p3);
        if (param1 == LINEDEVSTATE_REINIT) {
            ShutdownNow();
        } else if (param1 == LINEDEVSTATE_OUTOFSERVICE) {
            showServerDown();
            ShutdownNow();
        }
        break;
    case LINE_REPLY:
        // param1 is the request ID and param2 the result, 0 or a LINEERR code, which is passed on
        // to the client unchanged.
        answerReply(param1, param2);
        break;
    case LINE_PROXYREQUEST: {
        DebugPrint(8, "LineCallback: Incoming LINE_PROXYREQUEST for Device %d Param1 %d Param2 %d Param3 %d",
                   static_cast<int>(device), p1, p2, p3);
        queueProxyRequest(device, reinterpret_cast<LPLINEPROXYREQUEST>(param1));
        break;
    }
    default:
        break;
    }
}

// Ends in one of three ways for a request still waiting: an unknown type or a refusal is answered
// here, and a forwarded request is put on the list until its reply comes.
void HandleLineProxyRequest(ProxyRequestBlock* block) {
    // Takes ownership first, so the block is freed on each return below.
    const std::unique_ptr<ProxyRequestBlock> owned(block);
    // Answered already: its line closed while the message was queued.
    if (!requestList.unqueue(block))
        return;
    ProxyRequestRecord record{block->request, 0, block->line};
    const DWORD type = record.request->dwRequestType;
    DebugPrint(8, "HandleLineProxyRequest: Performing HandleLineProxyRequest function: %s",
               requestTypeName(type));
    if (type < 1 || type > 8) {
        DebugPrint(8, "HandleLineProxyRequest: Unknown LINEPROXYREQUEST: %x", static_cast<unsigned>(type));
        // The client would otherwise wait for ever: answer at once.
        respond(record, LINEERR_OPERATIONUNAVAIL);
        return;
    }
    // Asynchronous: a negative result is an error and no LINE_REPLY will follow, while a positive
    // one is the ID that the reply will carry.
    record.requestID = lineDevSpecificFeature(record.line, type, record.request, record.request->dwSize);
    if (record.requestID < 0) {
        DebugPrint(1, "HandleLineProxyRequest: refused by the provider with errorCode: %x, answered at once",
                   static_cast<unsigned>(record.requestID));
        respond(record, static_cast<DWORD>(record.requestID));
        return;
    }
    // Adding the record after the call is early enough, because the reply reaches LineCallback
    // through this thread's message queue and no message is fetched in between.
    requestList.append(record);
}

// Returns 1 only while the RasMan service is in the state SERVICE_START_PENDING. If the service
// manager or the service cannot be opened or queried the result is 0, so openLine does not wait
// for a service that is absent.
int CheckRasStarting() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
        DebugPrint(1, "Checking RAS State delivered: RAS Not Running!");
        return 0;
    }
    const ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, GENERIC_READ));
    if (!manager) {
        DebugPrint(1, "Checking RAS State delivered: OpenSCManager failed!");
        return 0;
    }
    const ServiceHandle service(OpenServiceA(manager.get(), "RasMan", SERVICE_QUERY_STATUS));
    if (!service) {
        DebugPrint(1, "Checking RAS State delivered: OpenService(scm,\"RasMan\",READ_CONTROL) failed!");
        return 0;
    }
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service.get(), &status))
        return 0;
    if (status.dwCurrentState == SERVICE_START_PENDING) {
        DebugPrint(1, "Checking RAS State delivered: RAS Launching!");
        return 1;
    }
    // All other states arrive here, a running service included; the trace shows the state's
    // number, for example 4 for SERVICE_RUNNING.
    DebugPrint(1, "Checking RAS State delivered: RAS Not Running %d!",
               static_cast<int>(status.dwCurrentState));
    return 0;
}
