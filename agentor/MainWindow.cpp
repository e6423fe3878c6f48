/*
 * Runs the dialog that controls the proxy and shows its trace, and turns window messages into
 * calls on the TAPI code. ShowMainWindow creates the dialog and starts ACD; from then on
 * DialogProc receives the posted proxy requests, restarts, button presses and icon clicks. In the
 * other direction the trace code fills the log view through showLogText, and the TAPI code reports
 * line errors in boxes whose text is traced as well. These paths share mainWindow, which stays
 * null until the dialog has been created.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <vector>

#include "agentor/Agentor.h"
#include "agentor/LogText.h"
#include "agentor/WarningBox.h"
#include "agentor/resource.h"

HWND mainWindow = nullptr;
UINT KillMessage = 0;

namespace {

// Set at the end of the first ShowMainWindow that got a window; later calls neither create a
// dialog nor start ACD.
bool started = false;
// While true, closing the window is ignored.
bool windowHidden = false;
// Records whether Windows accepted the icon, so removeWindowIcon deletes it once and otherwise
// does nothing.
bool windowIconShown = false;

const BoxText lineOpenErrorGerman = {"ACD Initialisierungsfehler",
                                     "Der Anschluss %s konnte nicht geöffnet werden.\n\nBitte überprüfen Sie "
                                     "die Einstellungen und versuchen Sie "
                                     "es erneut.\n"};
const BoxText lineOpenErrorEnglish = {
    "ACD Initialization Error",
    "Unable to open line %s for ACD.\n\nPlease check the configuration and try again.\n"};
const BoxText serverDownGerman = {
    "ACD Fehler",
    "Ein oder mehrere %s Instanzen sind nicht mehr erreichbar. Es wird versucht, das System neu zu starten."};
const BoxText serverDownEnglish = {"ACD Error",
                                   "One or more %s instances are Down. Trying to restart the system."};

// With a length of -1 Windows counts the terminator too: "abc" gives 4, so the string is made 3
// long and the second call writes the terminator over the string's own. A failed conversion gives
// an empty string.
std::wstring wideFromAnsi(const char* text) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring wide(length > 0 ? length - 1 : 0, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), length);
    return wide;
}

// Needed because DebugPrint formats narrow text only; the length is handled as in wideFromAnsi.
std::string ansiFromWide(const std::wstring& text) {
    const int length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string ansi(length > 0 ? length - 1 : 0, '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, ansi.data(), length, nullptr, nullptr);
    return ansi;
}

// The box's text with its "%s" replaced by subject (taken as text, never as a format).
void showBox(const BoxText& box, const char* subject) {
    const std::wstring caption = wideFromUtf8(box.caption);
    std::wstring text = wideFromUtf8(box.text);
    const size_t slot = text.find(L"%s");
    if (slot != std::wstring::npos)
        text.replace(slot, 2, wideFromAnsi(subject));
    DebugPrint(9, "Dialogue: %s \n %s", ansiFromWide(caption).c_str(), ansiFromWide(text).c_str());
    showWarningBox(caption, text);
}

// A hidden window comes back through its notification-area icon.
void addWindowIcon(HWND window) {
    NOTIFYICONDATAA icon = {};
    icon.cbSize = sizeof icon;
    icon.hWnd = window;
    // The window and this ID together identify the icon, so removeWindowIcon has to pass the same
    // pair.
    icon.uID = 1;
    icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon.uCallbackMessage = IconMessage;
    icon.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    lstrcpynA(icon.szTip, "NorvaneOstra ACD Proxy", sizeof icon.szTip);
    windowIconShown = Shell_NotifyIconA(NIM_ADD, &icon) != FALSE;
    if (!windowIconShown)
        DebugPrint(1, "ShowMainWindow: the notification-area icon could not be added");
}

void postQuit() {
    PostQuitMessage(0);
}

// closeLine clears acdEnabled itself, but openLine leaves it alone, hence the assignment in the
// second branch.
void switchAcd() {
    if (acdEnabled) {
        closeLine();
        setAcdState(false);
    } else {
        SetDlgItemTextA(mainWindow, IDC_SWITCH, "Disable ACD");
        openLine();
        SetDlgItemTextA(mainWindow, IDC_STATUS, "ACD Enabled");
        acdEnabled = true;
    }
}

INT_PTR onCommand(HWND window, WORD control) {
    switch (control) {
    case IDC_SWITCH:
        switchAcd();
        break;
    case IDC_HIDE:
        ShowWindow(window, SW_MINIMIZE);
        windowHidden = true;
        break;
    case IDC_QUIT:
        // Lines go before TAPI: closeLine still has to answer waiting requests, which needs open
        // lines.
        if (acdEnabled)
            closeLine();
        shutdownTapi();
        postQuit();
        break;
    default:
        break;
    }
    return 0;
}

// Ends the process at once, after closing the lines and TAPI.
[[noreturn]] void endOnKillMessage() {
    closeLine();
    acdEnabled = false;
    // Sent rather than posted, so that the handler has removed the icon before ExitProcess. The
    // handler also shuts TAPI down, and the call below then finds nothing left.
    SendMessageA(mainWindow, WM_DESTROY, 0, 0);
    shutdownTapi();
    ExitProcess(0);
}

INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A registered message number is known only at run time and cannot be a case label. Until it
    // is registered KillMessage is 0, which equals WM_NULL, so 0 must not match.
    if (message == KillMessage && KillMessage != 0)
        endOnKillMessage();
    switch (message) {
    case ProxyRequestMessage:
        // The handler takes ownership of the block and frees it.
        HandleLineProxyRequest(reinterpret_cast<ProxyRequestBlock*>(wParam));
        return 1;
    case RestartMessage:
        // ShutdownNow closed the lines before it posted this message, so only the TAPI session
        // itself remains to be ended before the new start.
        shutdownTapi();
        StartAcd();
        return 1;
    case WM_INITDIALOG:
        return 1;
    case WM_DESTROY:
        removeWindowIcon();
        shutdownTapi();
        postQuit();
        return 1;
    case WM_SIZE:
        if (wParam == SIZE_MINIMIZED)
            ShowWindow(window, SW_MINIMIZE);
        return 0;
    case WM_CLOSE:
        // StartAcd marks the window hidden even when it is on the screen, so after a start or
        // restart closing works only once a click on the icon has cleared the flag.
        if (!windowHidden)
            postQuit();
        return 1;
    case WM_COMMAND:
        return onCommand(window, LOWORD(wParam));
    case IconMessage:
        if (lParam == WM_LBUTTONDOWN) {
            ShowWindow(window, SW_RESTORE);
            SetForegroundWindow(window);
            windowHidden = false;
        }
        return 1;
    default:
        return 0;
    }
}

} // namespace

void setAcdState(bool enabled) {
    SetDlgItemTextA(mainWindow, IDC_SWITCH, enabled ? "Disable ACD" : "Enable ACD");
    SetDlgItemTextA(mainWindow, IDC_STATUS, enabled ? "ACD Enabled" : "ACD Disabled");
}

void markWindowHidden() {
    windowHidden = true;
}

// Only what is new goes into the view: setting the whole text for every line makes each line cost
// time in proportion to the text, which holds up requests while tracing.
void showLogText(const std::string& text, size_t shown) {
    if (!mainWindow)
        return;
    HWND view = GetDlgItem(mainWindow, IDC_LOG_VIEW);
    if (!view)
        return;
    // The tail is appended only if the view holds exactly the text that came before it. Lines
    // traced before the window existed make the lengths differ, and the whole text is then set
    // once.
    if (shown > 0 && static_cast<size_t>(GetWindowTextLengthA(view)) == shown) {
        SendMessageA(view, EM_SETSEL, shown, shown);
        SendMessageA(view, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str() + shown));
    } else {
        SetWindowTextA(view, text.c_str());
        SendMessageA(view, EM_SETSEL, text.size(), text.size());
    }
    SendMessageA(view, EM_SCROLLCARET, 0, 0);
}

void showLineOpenError(const char* lineName) {
    showBox(localized(lineOpenErrorGerman, lineOpenErrorEnglish), lineName);
}

void showServerDown() {
    showBox(localized(serverDownGerman, serverDownEnglish), "VERURazodu");
}

void removeWindowIcon() {
    if (!windowIconShown)
        return;
    NOTIFYICONDATAA icon = {};
    icon.cbSize = sizeof icon;
    icon.hWnd = mainWindow;
    icon.uID = 1;
    Shell_NotifyIconA(NIM_DELETE, &icon);
    windowIconShown = false;
}

// Lists each configured device as "name : type", the name coming from TAPI and the type from the
// registry. A device that TAPI cannot describe still gets its row, with an empty name.
void FillLineList() {
    SendDlgItemMessageA(mainWindow, IDC_LINE_LIST, LB_RESETCONTENT, 0, 0);
    const DWORD base = readBaseDeviceID();
    const DWORD count = readNumLines();
    // Comparing the distance from base keeps the count right even if device wraps: base 0xFFFFFFFE
    // with count 3 visits 0xFFFFFFFE, 0xFFFFFFFF and 0.
    for (DWORD device = base; device - base < count; ++device) {
        DWORD version = 0;
        LINEEXTENSIONID extension;
        lineNegotiateAPIVersion(tapiApplication(), device, 0x00010004, 0x00020002, &version, &extension);
        std::vector<BYTE> buffer(4096);
        auto* caps = reinterpret_cast<LPLINEDEVCAPS>(buffer.data());
        caps->dwTotalSize = static_cast<DWORD>(buffer.size());
        std::string lineName;
        // The name is read only if it lies within the part TAPI filled. Its size may include the
        // terminator, which strnlen leaves out.
        if (lineGetDevCapsA(tapiApplication(), device, version, 0, caps) == 0 && caps->dwLineNameSize > 0 &&
            caps->dwLineNameOffset + caps->dwLineNameSize <= caps->dwUsedSize) {
            const char* name = reinterpret_cast<const char*>(buffer.data() + caps->dwLineNameOffset);
            lineName.assign(name, strnlen(name, caps->dwLineNameSize));
        }
        const LineEntry entry = readLineEntry(device - base);
        const std::string item = lineName + " : " + entry.type;
        SendDlgItemMessageA(mainWindow, IDC_LINE_LIST, LB_INSERTSTRING, static_cast<WPARAM>(-1),
                            reinterpret_cast<LPARAM>(item.c_str()));
    }
}

// Returns 0 only when the dialog cannot be created. The window is shown only by the first call,
// with a debug level above 0 and a command other than SW_HIDE; otherwise it ends up hidden.
int ShowMainWindow(int showCommand) {
    const bool tracing = readDebugLevel() > 0;
    if (!started) {
        mainWindow = CreateDialogA(GetModuleHandleA(nullptr),
                                   MAKEINTRESOURCEA(tracing ? IDD_TRACE_WINDOW : IDD_SMALL_WINDOW), nullptr,
                                   DialogProc);
        if (!mainWindow)
            return 0;
        // Room for the whole log text, which lines are added to.
        SendDlgItemMessageA(mainWindow, IDC_LOG_VIEW, EM_SETLIMITTEXT, LogText::capacity, 0);
        if (tracing)
            addWindowIcon(mainWindow);
        // Must follow the creation of the dialog: StartAcd fills its controls, and proxy requests
        // are posted to it.
        StartAcd();
    }
    FillLineList();
    if (tracing && showCommand != SW_HIDE && !started) {
        ShowWindow(mainWindow, showCommand);
        UpdateWindow(mainWindow);
        started = true;
        return 1;
    }
    if (tracing && showCommand == SW_HIDE && !started)
        windowHidden = true;
    ShowWindow(mainWindow, SW_HIDE);
    UpdateWindow(mainWindow);
    started = true;
    return 1;
}
