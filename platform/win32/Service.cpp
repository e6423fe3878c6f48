#include "platform/Service.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <windows.h>

// The host of a program run by the Service Control Manager: install and remove, the service's
// entry and control handler, status reports, and errors to the event log while no console is there.

namespace platform {

namespace {

// The C runtime buffers standard error when it is a file or a pipe; operators and supervisors
// read the programs' messages as they happen, as on POSIX.
const bool kStandardErrorUnbuffered = std::setvbuf(stderr, nullptr, _IONBF, 0) == 0;

constexpr DWORD kStartWaitHint = 3000;
constexpr DWORD kStopWaitHint = 30000;
// How long the service still reports running after its server ended.
constexpr DWORD kStopGraceMillis = 2000;

ServiceIdentity gService{};
ServiceCallbacks gCallbacks{};
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{};
DWORD gCheckPoint = 1;
DWORD gSavedError = 0;
char gErrorText[256];

// The system's text for the last error, "%s (0x%x)"; empty when there is none or it does not fit.
const char* lastErrorText(char* buffer, std::size_t size) {
    DWORD code = GetLastError();
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  nullptr, code, LANG_NEUTRAL, reinterpret_cast<char*>(&text), 0, nullptr);
    buffer[0] = '\0';
    if (length != 0 && text != nullptr && size >= length + 14) {
        if (length >= 2) {
            text[length - 2] = '\0';
        }
        std::snprintf(buffer, size, "%s (0x%lx)", text, static_cast<unsigned long>(code));
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    return buffer;
}

const char* lastErrorText() {
    return lastErrorText(gErrorText, sizeof gErrorText);
}

void reportEventLogError(const char* text) {
    gSavedError = GetLastError();
    HANDLE source = RegisterEventSourceA(nullptr, gService.name);
    if (source == nullptr) {
        return;
    }
    char first[256];
    std::snprintf(first, sizeof first, "%s error: %lu", gService.name,
                  static_cast<unsigned long>(gSavedError));
    const char* strings[] = {first, text};
    ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr);
    DeregisterEventSource(source);
}

bool setStatus() {
    if (SetServiceStatus(gStatusHandle, &gStatus)) {
        return true;
    }
    reportEventLogError("SetServiceStatus");
    return false;
}

bool reportServiceStatus(DWORD state, DWORD exitCode, DWORD waitHint) {
    gStatus.dwCurrentState = state;
    gStatus.dwWin32ExitCode = exitCode;
    gStatus.dwWaitHint = waitHint;
    gStatus.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    bool settled = state == SERVICE_RUNNING || state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING;
    gStatus.dwCheckPoint = settled ? 0 : gCheckPoint++;
    return setStatus();
}

DWORD WINAPI serverThread(void*) {
    return static_cast<DWORD>(gCallbacks.run());
}

void serviceStart() {
    if (!reportServiceStatus(SERVICE_START_PENDING, NO_ERROR, kStartWaitHint)) {
        return;
    }
    HANDLE thread = CreateThread(nullptr, 0, serverThread, nullptr, 0, nullptr);
    if (thread == nullptr) {
        return;
    }
    SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL);
    if (reportServiceStatus(SERVICE_RUNNING, NO_ERROR, 0)) {
        WaitForSingleObject(thread, INFINITE);
        Sleep(kStopGraceMillis);
        reportServiceStatus(SERVICE_STOPPED, NO_ERROR, 0);
    }
    CloseHandle(thread);
}

void WINAPI serviceControlHandler(DWORD code) {
    if (code == SERVICE_CONTROL_STOP) {
        gStatus.dwCurrentState = SERVICE_STOP_PENDING;
        reportServiceStatus(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHint);
        gCallbacks.stop();
    }
    reportServiceStatus(gStatus.dwCurrentState, NO_ERROR, 0);
}

void WINAPI serviceMain(DWORD, char**) {
    gStatusHandle = RegisterServiceCtrlHandlerA(gService.name, serviceControlHandler);
    if (gStatusHandle == nullptr) {
        return;
    }
    gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    gStatus.dwServiceSpecificExitCode = 0;
    gStatus.dwCurrentState = SERVICE_START_PENDING;
    gStatus.dwWin32ExitCode = NO_ERROR;
    gStatus.dwControlsAccepted = 0;
    gStatus.dwWaitHint = kStartWaitHint;
    gStatus.dwCheckPoint = gCheckPoint++;
    if (setStatus()) {
        serviceStart();
    }
    gStatus.dwCurrentState = SERVICE_STOPPED;
    gStatus.dwWin32ExitCode = gSavedError;
    gStatus.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    gStatus.dwCheckPoint = 0;
    gStatus.dwWaitHint = 0;
    setStatus();
}

// The service's command line: the executable's full path, quoted so that a path with blanks is
// not split at the first blank (and cannot start another program there).
bool quotedExecutablePath(std::string* commandLine) {
    char path[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        if (length != 0) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
        }
        return false;
    }
    *commandLine = std::string("\"") + path + "\"";
    return true;
}

// The dependencies as the system's list of names: each ended by a null, one more null at the end.
std::string dependencyList(const char* dependencies) {
    std::string list = dependencies != nullptr ? dependencies : "";
    if (!list.empty()) {
        list.push_back('\0');
    }
    list.push_back('\0');
    return list;
}

void printAndFlush(const char* format, const char* text) {
    std::printf(format, text);
    std::fflush(stdout);
}

// Waits for a service asked to stop: a dot per second while it still stops.
void waitForStop(SC_HANDLE service, const char* displayName) {
    printAndFlush("Stopping %s.", displayName);
    SERVICE_STATUS status{};
    status.dwCurrentState = SERVICE_STOP_PENDING;
    for (;;) {
        Sleep(1000);
        if (!QueryServiceStatus(service, &status) || status.dwCurrentState != SERVICE_STOP_PENDING) {
            break;
        }
        printAndFlush("%s", ".");
    }
    printAndFlush(status.dwCurrentState == SERVICE_STOPPED ? "\n%s stopped.\n" : "\n%s failed to stop.\n",
                  displayName);
}

} // namespace

const bool kProgramsInstallServices = true;

// The Service Control Manager learns the state from the status reports; no other protocol.
bool notifyServiceManager(const char*) {
    return false;
}

bool serviceManagerListens() {
    return false;
}

int runAsService(const ServiceIdentity& service, const ServiceCallbacks& callbacks) {
    gService = service;
    gCallbacks = callbacks;
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(service.name), serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        return static_cast<int>(GetLastError());
    }
    return 0;
}

int installService(const ServiceIdentity& service) {
    std::string commandLine;
    if (!quotedExecutablePath(&commandLine)) {
        int error = static_cast<int>(GetLastError());
        std::printf("Unable to install %s - %s\n", service.displayName, lastErrorText());
        return error;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        int error = static_cast<int>(GetLastError());
        printAndFlush("OpenSCManager failed - %s\n", lastErrorText());
        return error;
    }
    std::string dependencies = dependencyList(service.dependencies);
    SC_HANDLE created =
        CreateServiceA(manager, service.name, service.displayName, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       commandLine.c_str(), nullptr, nullptr, dependencies.c_str(), nullptr, nullptr);
    int error = created != nullptr ? 0 : static_cast<int>(GetLastError());
    if (created != nullptr) {
        printAndFlush("%s installed.\n", service.displayName);
        CloseServiceHandle(created);
    } else {
        printAndFlush("CreateService failed - %s\n", lastErrorText());
    }
    CloseServiceHandle(manager);
    return error;
}

int removeService(const ServiceIdentity& service) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        int error = static_cast<int>(GetLastError());
        printAndFlush("OpenSCManager failed - %s\n", lastErrorText());
        return error;
    }
    SC_HANDLE installed = OpenServiceA(manager, service.name, SERVICE_ALL_ACCESS);
    if (installed == nullptr) {
        int error = static_cast<int>(GetLastError());
        printAndFlush("OpenService failed - %s\n", lastErrorText());
        CloseServiceHandle(manager);
        return error;
    }
    SERVICE_STATUS status{};
    if (ControlService(installed, SERVICE_CONTROL_STOP, &status)) {
        waitForStop(installed, service.displayName);
    }
    int error = 0;
    if (DeleteService(installed)) {
        printAndFlush("%s removed.\n", service.displayName);
    } else {
        error = static_cast<int>(GetLastError());
        printAndFlush("DeleteService failed - %s\n", lastErrorText());
    }
    CloseServiceHandle(installed);
    CloseServiceHandle(manager);
    return error;
}

} // namespace platform
