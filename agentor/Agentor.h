#pragma once
// Agentor: the TAPI ACD proxy on the Ostra provider's agent lines, and its window.
#include <tapi.h>
#include <windows.h>

#include <string>

#include "agentor/LineEntry.h"

// Private messages posted to Agentor's window. Its window procedure handles them, so they are carried
// out whichever message loop fetches them: the main loop, or that of a box on the screen.
inline constexpr UINT RestartMessage = 0x8001;
inline constexpr UINT ProxyRequestMessage = 0x8002;
// The message registered under "Kill the Agentor" (0 until registered): ends Agentor.
extern UINT KillMessage;
// The notification-area icon reports mouse events with this message, lParam the mouse message.
inline constexpr UINT IconMessage = 34234;

// wParam of ProxyRequestMessage: the line a LINE_PROXYREQUEST arrived on and TAPI's request.
struct ProxyRequestBlock {
    HLINE line;
    LPLINEPROXYREQUEST request;
};

// Values of HKLM\Software\Brevik\Ostra, read each time they are needed.
DWORD readBaseDeviceID();
DWORD readNumLines();
DWORD readDebugLevel();
LineEntry readLineEntry(DWORD index);

// Trace.
// Windows' wsprintf rules, which the Microsoft printf checks cover.
void DebugPrint(DWORD level, const char* format, ...) __attribute__((format(ms_printf, 2, 3)));
void openTraceFile();
void closeTraceFile();

// TAPI proxy core.
extern bool acdEnabled;
int InitializeTapi();
int openLine();
int closeLine();
void StartAcd();
void ShutdownNow();
void CALLBACK LineCallback(DWORD device, DWORD message, DWORD_PTR instance, DWORD_PTR param1,
                           DWORD_PTR param2, DWORD_PTR param3);
void HandleLineProxyRequest(ProxyRequestBlock* block);
int CheckRasStarting();
// lineShutdown of the current initialisation; a second call finds nothing to shut down.
void shutdownTapi();
HLINEAPP tapiApplication();

// Window.
extern HWND mainWindow;
int ShowMainWindow(int showCommand);
void FillLineList();
void setAcdState(bool enabled);
void markWindowHidden();
// The log text into the log view; the view holds its first `shown` bytes already (0: none of it).
void showLogText(const std::string& text, size_t shown);
void showLineOpenError(const char* lineName);
void showServerDown();
void removeWindowIcon();
