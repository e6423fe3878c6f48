/*
 * Carries text lines both ways between the test and the simulator. start creates the window first,
 * then the connection and a reader thread. That thread cuts the received bytes into lines and
 * posts each as a heap string to the window, whose procedure runs the handler on the thread that
 * called start. report goes the other way and writes to the socket from the thread that calls it.
 * The reader uses the shared handles without a lock, because they are set before it begins and
 * stay unchanged.
 */
#include <winsock2.h>

#include "sim/tapisim/ControlChannel.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

SOCKET channel = INVALID_SOCKET;
HWND hiddenWindow = nullptr;
// Registered, so that it can never be taken for one of the program's own messages.
UINT commandMessage = 0;
ControlChannel::CommandHandler commandHandler = nullptr;
CRITICAL_SECTION sendLock;

LRESULT CALLBACK hiddenWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != commandMessage)
        return DefWindowProcA(window, message, wParam, lParam);
    // The string was allocated by readCommands and belongs to this procedure once the message
    // arrives.
    auto* command = reinterpret_cast<std::string*>(lParam);
    commandHandler(*command);
    delete command;
    return 0;
}

DWORD WINAPI readCommands(void*) {
    // Keeps an unfinished line between reads, since TCP may split it anywhere: "pi" and then
    // "ng\n" give the one command "ping".
    std::string pending;
    char buffer[512];
    for (;;) {
        const int received = recv(channel, buffer, sizeof buffer, 0);
        if (received <= 0)
            return 0;
        pending.append(buffer, received);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            auto* command = new std::string(pending.substr(0, end));
            pending.erase(0, end + 1);
            if (!command->empty() && command->back() == '\r')
                command->pop_back();
            // A message that was not posted never reaches the window procedure, so the string must
            // be freed here.
            if (!PostMessageA(hiddenWindow, commandMessage, 0, reinterpret_cast<LPARAM>(command)))
                delete command;
        }
    }
}

bool connectToTest() {
    const char* port = getenv("TAPISIM_PORT");
    if (!port)
        return false;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return false;
    channel = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(channel, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(channel);
        channel = INVALID_SOCKET;
        return false;
    }
    return true;
}

void createHiddenWindow() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = hiddenWindowProc;
    windowClass.hInstance = GetModuleHandleA("tapi32.dll");
    windowClass.lpszClassName = "TapiSimHiddenWindow";
    RegisterClassA(&windowClass);
    hiddenWindow = CreateWindowA(windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 windowClass.hInstance, nullptr);
}

} // namespace

void ControlChannel::start(CommandHandler handler) {
    if (hiddenWindow)
        return;
    InitializeCriticalSection(&sendLock);
    commandHandler = handler;
    commandMessage = RegisterWindowMessageA("tapisim command");
    createHiddenWindow();
    if (connectToTest())
        CloseHandle(CreateThread(nullptr, 0, readCommands, nullptr, 0, nullptr));
}

void ControlChannel::report(const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    // Leaving before the lock is touched lets report be called before start has initialised it.
    if (length < 0 || channel == INVALID_SOCKET)
        return;
    // Measured again because length is the untruncated length: for a text of 3000 characters the
    // buffer holds only 1022.
    const size_t size = strlen(line);
    line[size] = '\n';
    EnterCriticalSection(&sendLock);
    send(channel, line, static_cast<int>(size + 1), 0);
    LeaveCriticalSection(&sendLock);
}
