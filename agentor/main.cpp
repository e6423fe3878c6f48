#include <cstdio>

#include "agentor/Agentor.h"
#include "agentor/SystemDirectory.h"

namespace {

constexpr const char* runKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* autostartValue = "Agentor";

// The autostart command: the program in the system directory, quoted.
std::string autostartCommand() {
    const std::string program = systemDirectoryFile("Agentor.exe");
    return program.empty() ? program : "\"" + program + "\" /hidden";
}

void writeAutostart() {
    const std::string command = autostartCommand();
    HKEY key;
    if (command.empty() || RegOpenKeyExA(HKEY_LOCAL_MACHINE, runKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS) {
        DebugPrint(1, "ParseCommandLine: the autostart entry could not be written");
        return;
    }
    RegSetValueExA(key, autostartValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>(command.size() + 1));
    RegCloseKey(key);
}

void deleteAutostart() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, runKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return;
    RegDeleteValueA(key, autostartValue);
    RegCloseKey(key);
}

int ParseCommandLine(const char* text) {
    int showCommand = SW_SHOW;
    for (const std::string& item : commandLineItems(text)) {
        if (item == "/i") {
            writeAutostart();
            ExitProcess(0);
        } else if (item == "/u") {
            deleteAutostart();
            ExitProcess(0);
        } else if (item == "/hidden") {
            showCommand = SW_HIDE;
        }
    }
    return showCommand;
}

// Ends the process at once, after closing what is open.
[[noreturn]] void onKillMessage() {
    closeLine();
    acdEnabled = false;
    SendMessageA(mainWindow, WM_DESTROY, 0, 0);
    shutdownTapi();
    ExitProcess(0);
}

void runMessageLoop(UINT killMessage) {
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageA(mainWindow, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        // Only messages to the window: other windows of this thread (TAPI's own) may use the same numbers.
        if (message.hwnd != mainWindow)
            continue;
        if (message.message == ProxyRequestMessage) {
            HandleLineProxyRequest(reinterpret_cast<ProxyRequestBlock*>(message.wParam));
        } else if (message.message == RestartMessage) {
            shutdownTapi();
            StartAcd();
        } else if (message.message == killMessage) {
            onKillMessage();
        }
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    if (readDebugLevel() > 0)
        openTraceFile();
    const int showCommand = ParseCommandLine(commandLine);
    if (!ShowMainWindow(showCommand))
        return 0;
    const UINT killMessage = RegisterWindowMessageA("Kill the Agentor");
    DebugPrint(8, "WinMain: Starting Message Queue");
    runMessageLoop(killMessage);
    removeWindowIcon();
    closeTraceFile();
    return 0;
}
