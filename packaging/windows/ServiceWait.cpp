// servicewait: run by the Telelink MSI when it removes the programs (also the older version's, in an
// upgrade), after it asked the services to stop and before it deletes them. Waits until none of the
// named services is still stopping, at most a minute: an installer that does not wait for the stop
// (Wine's) would delete a running service, which the upgrade then cannot create again, and could
// not remove a program that still runs.
// Usage: servicewait SERVICE...   Exit status 0, or 1 when a service was still stopping.
#include <windows.h>

#include <cstdio>

namespace {

constexpr ULONGLONG kPatienceMillis = 60000;
constexpr DWORD kPollMillis = 200;

// False when the service was still stopping at the deadline; a service that is not there is done.
bool waitWhileStopping(SC_HANDLE manager, const char* name, ULONGLONG deadline) {
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        return true;
    }
    SERVICE_STATUS status{};
    bool stopping = true;
    while (
        (stopping = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING) &&
        GetTickCount64() < deadline) {
        Sleep(kPollMillis);
    }
    CloseServiceHandle(service);
    if (stopping) {
        std::fprintf(stderr, "servicewait: %s is still stopping after %llu s\n", name,
                     kPatienceMillis / 1000);
    }
    return !stopping;
}

} // namespace

int main(int argc, char** argv) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        std::fprintf(stderr, "servicewait: OpenSCManager failed (%lu)\n", GetLastError());
        return 1;
    }
    const ULONGLONG deadline = GetTickCount64() + kPatienceMillis;
    bool allStopped = true;
    for (int i = 1; i < argc; ++i) {
        allStopped = waitWhileStopping(manager, argv[i], deadline) && allStopped;
    }
    CloseServiceHandle(manager);
    return allStopped ? 0 : 1;
}
