#include <cstring>
#include <list>
#include <optional>
#include <vector>

#include "agentor/Agentor.h"

bool acdEnabled = false;

namespace {

constexpr DWORD tapiVersion = 0x00020002;
constexpr DWORD lineVersion = 0x00020000;

HLINEAPP lineApplication = 0;
DWORD numDevices = 0;
// Handles of the lines this proxy opened; absent while no openLine ran since the last closeLine.
std::optional<std::vector<HLINE>> openedLines;

// The proxy call parameters: the request types this proxy handles, in the device-specific part.
constexpr DWORD proxyRequestTypes[] = {
    LINEPROXYREQUEST_SETAGENTGROUP,  LINEPROXYREQUEST_SETAGENTSTATE,    LINEPROXYREQUEST_SETAGENTACTIVITY,
    LINEPROXYREQUEST_GETAGENTSTATUS, LINEPROXYREQUEST_GETAGENTCAPS,     LINEPROXYREQUEST_GETAGENTACTIVITYLIST,
    LINEPROXYREQUEST_AGENTSPECIFIC,  LINEPROXYREQUEST_GETAGENTGROUPLIST};

// TAPI 2.x call parameters (176 bytes, before later versions' additions) followed by the request
// types.
constexpr DWORD callParamsSize = 176;
constexpr DWORD proxyCallParamsSize = callParamsSize + sizeof proxyRequestTypes;

struct ProxyCallParams {
    alignas(LINECALLPARAMS) BYTE bytes[proxyCallParamsSize];
    LINECALLPARAMS* params() { return reinterpret_cast<LINECALLPARAMS*>(bytes); }
};
static_assert(sizeof(LINECALLPARAMS) <= proxyCallParamsSize && proxyCallParamsSize == 208);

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

class RequestList {
public:
    RequestList() { InitializeCriticalSection(&_lock); }
    void append(const ProxyRequestRecord& record) {
        EnterCriticalSection(&_lock);
        _records.push_back(record);
        LeaveCriticalSection(&_lock);
    }
    // Removes the record of requestID into found; false when there is none.
    bool take(LONG requestID, ProxyRequestRecord& found) {
        EnterCriticalSection(&_lock);
        bool taken = false;
        for (auto it = _records.begin(); it != _records.end(); ++it) {
            if (it->requestID == requestID) {
                found = *it;
                _records.erase(it);
                taken = true;
                break;
            }
        }
        LeaveCriticalSection(&_lock);
        return taken;
    }
    size_t count() {
        EnterCriticalSection(&_lock);
        const size_t n = _records.size();
        LeaveCriticalSection(&_lock);
        return n;
    }

private:
    CRITICAL_SECTION _lock;
    std::list<ProxyRequestRecord> _records;
};

RequestList requestList;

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
    lineGetAddressCapsA(lineApplication, device, 0, lineVersion, 0, caps);
    return caps->dwAddressOffset != 0;
}

void waitWhileRasStarting() {
    while (CheckRasStarting() == 1)
        Sleep(500);
}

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

void answerReply(DWORD_PTR requestID, DWORD_PTR result) {
    ProxyRequestRecord record;
    if (requestList.take(static_cast<LONG>(requestID), record)) {
        lineProxyResponse(record.line, record.request, static_cast<DWORD>(result));
    } else {
        DebugPrint(1, "ATTENTION Unknown REQUEST!!");
    }
    DebugPrint(1, "Actual RequestListLength: %d", static_cast<int>(requestList.count()));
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

int openLine() {
    ProxyCallParams callParams = buildProxyCallParams();
    openedLines.emplace();
    const DWORD base = readBaseDeviceID();
    const DWORD count = readNumLines();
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
            if (CheckRasStarting() == 1)
                return 0;
            showLineOpenError(name);
            continue;
        }
        DebugPrint(3, "openLine:Line %d for device %s is open", static_cast<int>(line), name);
        openedLines->push_back(line);
        lineSetStatusMessages(line, LINEDEVSTATE_REINIT | LINEDEVSTATE_OUTOFSERVICE,
                              LINEADDRESSSTATE_DEVSPECIFIC);
    }
    return 1;
}

int closeLine() {
    if (openedLines) {
        for (size_t i = 0; i < openedLines->size(); ++i) {
            const HLINE line = (*openedLines)[i];
            if (line == 0)
                continue;
            lineClose(line);
            DebugPrint(3, "closeLine:Line %d and %d has been closed", static_cast<int>(i),
                       static_cast<int>(line));
        }
        openedLines.reset();
    }
    acdEnabled = false;
    return 0;
}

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
    acdEnabled = false;
    closeLine();
    PostMessageA(mainWindow, RestartMessage, 0, 0);
    DebugPrint(8, "ShutdownNow: RestartMessage Posted!!");
}

void CALLBACK LineCallback(DWORD device, DWORD message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR param2,
                           DWORD_PTR param3) {
    DebugPrint(9, "LineCallback: Entering with Msgtype: %d", static_cast<int>(message));
    const int p1 = static_cast<int>(param1), p2 = static_cast<int>(param2), p3 = static_cast<int>(param3);
    switch (message) {
    case LINE_CALLSTATE:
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
        answerReply(param1, param2);
        break;
    case LINE_PROXYREQUEST: {
        DebugPrint(8, "LineCallback: Incoming LINE_PROXYREQUEST for Device %d Param1 %d Param2 %d Param3 %d",
                   static_cast<int>(device), p1, p2, p3);
        auto* block = new ProxyRequestBlock{device, reinterpret_cast<LPLINEPROXYREQUEST>(param1)};
        PostMessageA(mainWindow, ProxyRequestMessage, reinterpret_cast<WPARAM>(block), 0);
        break;
    }
    default:
        break;
    }
}

void HandleLineProxyRequest(ProxyRequestBlock* block) {
    ProxyRequestRecord record{block->request, 0, block->line};
    delete block;
    const DWORD type = record.request->dwRequestType;
    DebugPrint(8, "HandleLineProxyRequest: Performing HandleLineProxyRequest function: %s",
               requestTypeName(type));
    if (type < 1 || type > 8) {
        DebugPrint(8, "HandleLineProxyRequest: Unknown LINEPROXYREQUEST: %x", type);
        // The client would otherwise wait for ever: answer at once.
        lineProxyResponse(record.line, record.request, LINEERR_OPERATIONUNAVAIL);
        return;
    }
    record.requestID = lineDevSpecificFeature(record.line, type, record.request, record.request->dwSize);
    if (record.requestID < 0) {
        DebugPrint(1, "HandleLineProxyRequest: refused by the provider with errorCode: %x, answered at once",
                   static_cast<DWORD>(record.requestID));
        lineProxyResponse(record.line, record.request, static_cast<DWORD>(record.requestID));
        return;
    }
    requestList.append(record);
}

int CheckRasStarting() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
        DebugPrint(1, "Checking RAS State delivered: RAS Not Running!");
        return 0;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
    if (!manager) {
        DebugPrint(1, "Checking RAS State delivered: OpenSCManager failed!");
        return 0;
    }
    SC_HANDLE service = OpenServiceA(manager, "RasMan", SERVICE_QUERY_STATUS);
    if (!service) {
        DebugPrint(1, "Checking RAS State delivered: OpenService(scm,\"RasMan\",READ_CONTROL) failed!");
        CloseServiceHandle(manager);
        return 0;
    }
    SERVICE_STATUS status = {};
    int starting = 0;
    if (QueryServiceStatus(service, &status)) {
        if (status.dwCurrentState == SERVICE_START_PENDING) {
            DebugPrint(1, "Checking RAS State delivered: RAS Launching!");
            starting = 1;
        } else {
            DebugPrint(1, "Checking RAS State delivered: RAS Not Running %d!",
                       static_cast<int>(status.dwCurrentState));
        }
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return starting;
}
