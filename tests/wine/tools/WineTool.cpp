// wintool <command> ...: the Windows side of the Wine tests. Results go to a file named by the test,
// since a Windows exit code or a window's text does not reach a POSIX parent whole.
//   run <out> <program> [text]           runs the program with that command-line text, writes its exit code
//   box <caption> <out>                  waits for a message box, writes its text (UTF-8), presses OK
//   showing <caption> <out>              the same, but leaves the box open
//   window <out>                         writes the state of Agentor's window, its log view last
//   post <message> <wParam> <lParam>     posts a message to Agentor's window
//   kill                                 broadcasts the kill message
//   acl <out>                            writes the access list of HKLM\Software\Brevik\Ostra
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int waitSeconds = 60;

std::string utf8(const std::wstring& text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string converted(length > 0 ? length - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, converted.data(), length, nullptr, nullptr);
    return converted;
}

std::string windowText(HWND window) {
    if (!window)
        return "<none>";
    // WM_GETTEXT, not GetWindowText: the window belongs to another process.
    const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(length + 1, L'\0');
    SendMessageW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()));
    text.resize(lstrlenW(text.c_str()));
    return utf8(text);
}

bool writeFile(const char* path, const std::string& text) {
    FILE* file = fopen(path, "wb");
    if (!file)
        return false;
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    return true;
}

// The program's command line is its name, a blank and the text exactly as the test gave it (one
// argument here, so that blanks and commas arrive unchanged).
int run(const char* out, const char* program, const char* text) {
    std::string command = program;
    if (text)
        command += std::string(" ") + text;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        writeFile(out, "cannot start " + command + "\n");
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    char written[32];
    snprintf(written, sizeof written, "0x%08lx\n", code);
    return writeFile(out, written) ? 0 : 2;
}

template <typename Found> HWND waitForWindow(Found found) {
    for (int i = 0; i < waitSeconds * 10; ++i) {
        HWND window = nullptr;
        std::pair<Found*, HWND*> state(&found, &window);
        EnumWindows(
            [](HWND candidate, LPARAM result) -> BOOL {
                auto* state = reinterpret_cast<std::pair<Found*, HWND*>*>(result);
                if (!(*state->first)(candidate))
                    return TRUE;
                *state->second = candidate;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&state));
        if (window)
            return window;
        Sleep(100);
    }
    return nullptr;
}

bool isDialog(HWND window) {
    char name[16];
    return GetClassNameA(window, name, sizeof name) && lstrcmpA(name, "#32770") == 0;
}

int box(const char* caption, const char* out, bool press) {
    HWND window = waitForWindow([caption](HWND candidate) {
        return isDialog(candidate) && IsWindowVisible(candidate) && windowText(candidate) == caption;
    });
    if (!window) {
        writeFile(out, "<no box>");
        return 1;
    }
    writeFile(out, windowText(GetDlgItem(window, 0xFFFF)));
    if (press)
        PostMessageA(window, WM_COMMAND, IDOK, 0);
    return 0;
}

// Agentor's dialog: the one with a Quit button.
HWND agentorWindow() {
    return waitForWindow([](HWND candidate) {
        return isDialog(candidate) && GetDlgItem(candidate, 1042) &&
               windowText(GetDlgItem(candidate, 1042)) == "Quit";
    });
}

int window(const char* out) {
    HWND dialog = agentorWindow();
    if (!dialog) {
        writeFile(out, "<no window>");
        return 1;
    }
    std::string state = "caption=" + windowText(dialog) +
                        "\nvisible=" + std::to_string(IsWindowVisible(dialog) ? 1 : 0) +
                        "\niconic=" + std::to_string(IsIconic(dialog) ? 1 : 0) +
                        "\nstatus=" + windowText(GetDlgItem(dialog, 1018)) +
                        "\nswitch=" + windowText(GetDlgItem(dialog, 1023)) + "\n";
    if (HWND list = GetDlgItem(dialog, 1060)) {
        const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            wchar_t item[512] = {};
            SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(item));
            state += "line=" + utf8(item) + "\n";
        }
    }
    // Last, since it holds line breaks of its own.
    if (HWND log = GetDlgItem(dialog, 1049))
        state += "log=" + windowText(log);
    return writeFile(out, state) ? 0 : 2;
}

int post(UINT message, WPARAM wParam, LPARAM lParam) {
    HWND dialog = agentorWindow();
    return dialog && PostMessageA(dialog, message, wParam, lParam) ? 0 : 1;
}

int kill() {
    DWORD recipients = BSM_ALLCOMPONENTS;
    return BroadcastSystemMessageA(BSF_POSTMESSAGE, &recipients, RegisterWindowMessageA("Kill the Agentor"),
                                   0, 0) > 0
               ? 0
               : 1;
}

int acl(const char* out) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Brevik\\Ostra", 0, READ_CONTROL, &key) !=
        ERROR_SUCCESS) {
        writeFile(out, "<no key>");
        return 1;
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &dacl, nullptr, &descriptor);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        writeFile(out, "GetSecurityInfo " + std::to_string(result));
        return 1;
    }
    std::string text;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)))
            continue;
        char* sid = nullptr;
        ConvertSidToStringSidA(&ace->SidStart, &sid);
        char line[256];
        snprintf(line, sizeof line, "type=%u flags=0x%x mask=0x%lx sid=%s\n", ace->Header.AceType,
                 ace->Header.AceFlags, ace->Mask, sid ? sid : "?");
        text += line;
        LocalFree(sid);
    }
    LocalFree(descriptor);
    return writeFile(out, text) ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "run" && (argc == 4 || argc == 5))
        return run(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    if ((command == "box" || command == "showing") && argc == 4)
        return box(argv[2], argv[3], command == "box");
    if (command == "window" && argc == 3)
        return window(argv[2]);
    if (command == "post" && argc == 5) {
        return post(strtoul(argv[2], nullptr, 0), strtoull(argv[3], nullptr, 0),
                    strtoll(argv[4], nullptr, 0));
    }
    if (command == "kill")
        return kill();
    if (command == "acl" && argc == 3)
        return acl(argv[2]);
    fprintf(stderr, "usage: wintool run|box|showing|window|post|kill|acl ...\n");
    return 2;
}
