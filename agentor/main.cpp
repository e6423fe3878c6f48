/*
 * Starts Agentor and takes it down again. WinMain opens the trace file when the debug level is
 * above 0, evaluates the command line, registers the kill message, shows the main window and pumps
 * messages until the loop ends. The command line either sets how the window is shown, or changes
 * the autostart registry value and ends the process before a window exists.
 */
#include <cstdio>

#include "agentor/Agentor.h"
#include "agentor/SystemDirectory.h"
#include "agentor/Win32Handles.h"

namespace {

constexpr const char* runKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* autostartValue = "Agentor";

// The autostart command: the program in the system directory, quoted.
std::string autostartCommand() {
    // An empty path means there is no system directory; it is passed on unquoted so that the
    // caller can test for it.
    const std::string program = systemDirectoryFile("Agentor.exe");
    // The quotes keep a path with spaces in one piece, and /hidden makes ParseCommandLine return
    // SW_HIDE at logon.
    return program.empty() ? program : "\"" + program + "\" /hidden";
}

void writeAutostart() {
    const std::string command = autostartCommand();
    if (command.empty()) {
        DebugPrint(1, "ParseCommandLine: the autostart entry could not be written: no system directory");
        return;
    }
    RegistryKey key;
    LONG error = key.open(HKEY_LOCAL_MACHINE, runKey, KEY_WRITE);
    if (error == ERROR_SUCCESS) {
        // REG_SZ data is stored with its terminator, hence size() + 1.
        error = RegSetValueExA(key.get(), autostartValue, 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(command.c_str()),
                               static_cast<DWORD>(command.size() + 1));
    }
    if (error != ERROR_SUCCESS)
        DebugPrint(1, "ParseCommandLine: the autostart entry could not be written, error %ld", error);
}

void deleteAutostart() {
    RegistryKey key;
    LONG error = key.open(HKEY_LOCAL_MACHINE, runKey, KEY_WRITE);
    if (error == ERROR_SUCCESS)
        error = RegDeleteValueA(key.get(), autostartValue);
    // The same error comes from opening a missing Run key and from deleting a missing value; both
    // mean nothing is left to delete.
    if (error == ERROR_FILE_NOT_FOUND)
        DebugPrint(1, "ParseCommandLine: there is no autostart entry to delete");
    else if (error != ERROR_SUCCESS)
        DebugPrint(1, "ParseCommandLine: the autostart entry could not be deleted, error %ld", error);
}

// Items count in order: "/hidden /i" still writes the entry, while nothing after "/i" or "/u" is
// looked at. Unknown items are skipped.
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

// Agentor's own messages reach its window procedure from here as from any box's loop.
void runMessageLoop() {
    MSG message;
    // GetMessageA returns 0 for WM_QUIT and -1 on an error, so "> 0" ends the loop on both.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        // A message that the dialog handling took must not be dispatched a second time.
        if (!IsDialogMessageA(mainWindow, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    if (readDebugLevel() > 0)
        openTraceFile();
    const int showCommand = ParseCommandLine(commandLine);
    // Before the window and the lines: a box shown while they open already ends on the kill message.
    KillMessage = RegisterWindowMessageA("Kill the Agentor");
    if (!ShowMainWindow(showCommand))
        return 0;
    DebugPrint(8, "WinMain: Starting Message Queue");
    runMessageLoop();
    removeWindowIcon();
    closeTraceFile();
    return 0;
}
