#pragma once
// A throw-away Wine prefix for one test suite, with its own X server, and the Windows programs of the
// cross build copied into one work folder (the programs' current directory).
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

using Environment = std::vector<std::pair<std::string, std::string>>;

class WineSession {
public:
    // always: settings every Wine process of the session gets, the prefix's own services too.
    explicit WineSession(const Environment& always = {});
    ~WineSession();
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;

    // Did the prefix come up? The reason when not.
    const std::string& failure() const { return _failure; }
    const std::string& workDir() const { return _workDir; }
    // The path under Wine's drive Z.
    static std::string windowsPath(const std::string& unixPath);

    // A Windows program through Wine, in the work folder; its output goes to the session's log.
    pid_t start(const std::vector<std::string>& arguments, const Environment& extra = {});
    // The POSIX status of the program, or -1 when it did not end in time (it is then killed).
    int wait(pid_t pid, int timeoutSeconds = 90);
    // A Windows program through Wine run to its end: its POSIX status, and what it printed.
    int run(const std::vector<std::string>& arguments, std::string* output, int timeoutSeconds = 90);

    // A program of the work folder started through wintool, which reads the whole Windows exit code.
    struct Launched {
        pid_t pid;
        std::string codeFile;
    };
    Launched launch(const std::string& program, const std::string& commandLine,
                    const Environment& extra = {});
    // The Windows exit code as "0x%08x", or why there is none.
    std::string exitCode(const Launched& launched, int timeoutSeconds = 90);

    // wintool with its result file; returns the file's text.
    std::string tool(const std::vector<std::string>& arguments, const Environment& extra = {});

    // Imports registry text (REGEDIT4 format) with `wine reg import`.
    bool importRegistry(const std::string& text);
    // The data of a value as `wine reg query` prints it, or "<missing>".
    std::string queryValue(const std::string& key, const std::string& value);

    // The environment for a German user; empty when no German locale could be built.
    const Environment& german();

    static std::string readFile(const std::string& path);
    // What the programs started with start() printed so far.
    std::string log() const { return readFile(_dir + "/wine.log"); }
    // The folder of the prefix that Windows programs see as C:\windows\system32.
    std::string systemDir() const { return _prefix + "/drive_c/windows/system32"; }

    // The screen as PNG at path.
    bool screenshot(const std::string& path);

private:
    bool startDisplay();
    std::vector<std::string> environment(const Environment& extra) const;
    pid_t spawn(const std::vector<std::string>& arguments, const Environment& extra, int output);
    int runHost(const std::vector<std::string>& arguments);
    // The last few kilobytes Wine wrote, for a failure that must say why.
    std::string logTail() const;

    std::string _dir;
    std::string _workDir;
    std::string _prefix;
    std::string _display;
    std::string _failure;
    pid_t _xserver = -1;
    int _log = -1;
    int _serial = 0;
    Environment _german;
    Environment _always;
};
