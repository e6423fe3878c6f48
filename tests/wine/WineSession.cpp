/*
 * Builds a disposable Wine prefix with its own virtual display, runs programs in it and tears
 * everything down again. The constructor prepares the folders, log, display and prefix in that
 * order, and records the first step that fails instead of throwing. Commands meet in spawn(),
 * which joins the environment, work folder and output descriptor, and wait() turns the process's
 * end into a status. Results too wide for a POSIX status come back through numbered files in the
 * session folder. A caller must look at failure() before using the session.
 */
#include "tests/wine/WineSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; no header has to provide it.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The Windows programs of the cross build that the tests use.
const char* const windowsPrograms[] = {
    "agentor/Agentor.exe",       "sim/tapisim/tapi32.dll", "tests/wine/tools/wintool.exe",
    "ostrasetup/OstraSetup.exe", "dravel/dravel.exe",      "kolmar/kolmar.exe"};

} // namespace

// A file that cannot be opened reads as "", just like an empty one; a caller that must tell them
// apart checks for existence first, as tool() does.
std::string WineSession::readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// An early return still leaves a constructed object, so the destructor runs and cleans up whatever
// the members show was reached.
WineSession::WineSession(const Environment& always) : _always(always) {
    // mkdtemp writes the chosen name over the six X, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/telelink-wine-XXXXXX";
    if (!mkdtemp(pattern)) {
        _failure = "cannot create a temporary folder";
        return;
    }
    _dir = pattern;
    _workDir = _dir + "/work";
    _prefix = _dir + "/prefix";
    fs::create_directories(_workDir);
    fs::create_directories(_prefix);
    // Opened before the display starts, since Xvfb already writes to it. Close-on-exec keeps this
    // descriptor out of the children; they get it only as the copies 1 and 2 that the spawn
    // actions make.
    _log = open((_dir + "/wine.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The copies lie flat in the work folder: agentor/Agentor.exe becomes work/Agentor.exe. A
    // program that was not built is passed over, and only wintool.exe is required below.
    for (const char* program : windowsPrograms) {
        const fs::path built = fs::path(TELELINK_WINDOWS_DIR) / program;
        std::error_code error;
        if (fs::exists(built))
            fs::copy_file(built, fs::path(_workDir) / built.filename(), error);
    }
    if (!fs::exists(_workDir + "/wintool.exe")) {
        _failure = "the Windows build is missing in " TELELINK_WINDOWS_DIR ": run scripts/test-windows";
        return;
    }
    // Has to come before wineboot, because environment() hands the display's number to each
    // program it starts.
    if (!startDisplay()) {
        _failure = "Xvfb did not start";
        return;
    }
    // Both keep Wine's background processes, which hold inherited descriptors: never read their output.
    // The prefix is set up by wineboot alone, then its server ends and a lasting one starts: a
    // prefix set up under a server that already lasts keeps its service manager busy for minutes.
    if (runHost({"wineboot", "-i"}) != 0 || runHost({"wineserver", "-w"}) != 0 ||
        runHost({"wineserver", "-p"}) != 0)
        _failure = "wineboot failed; the end of its log " + _dir + "/wine.log:\n" + logTail();
}

std::string WineSession::logTail() const {
    std::ifstream log(_dir + "/wine.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    constexpr std::size_t kTail = 4000;
    return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

// The order matters: stopping the Wine server still needs the prefix, the work folder and the log,
// so these go last. TELELINK_KEEP_WINE keeps the folder whatever its value, even an empty one.
WineSession::~WineSession() {
    if (!_prefix.empty() && fs::exists(_prefix))
        runHost({"wineserver", "-k"});
    if (_xserver > 0) {
        kill(_xserver, SIGTERM);
        waitpid(_xserver, nullptr, 0);
    }
    if (_log >= 0)
        close(_log);
    if (!_dir.empty() && !getenv("TELELINK_KEEP_WINE"))
        fs::remove_all(_dir);
}

// Expects an absolute path: /tmp/a/b.txt becomes Z:\tmp\a\b.txt.
std::string WineSession::windowsPath(const std::string& unixPath) {
    std::string path = "Z:" + unixPath;
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

bool WineSession::startDisplay() {
    // A plain pipe without close-on-exec, because Xvfb must inherit the write end under the same
    // number that -displayfd names.
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, _log, 1);
    posix_spawn_file_actions_adddup2(&actions, _log, 2);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    const std::string fd = std::to_string(pipeEnds[1]);
    const char* arguments[] = {"Xvfb",        "-displayfd", fd.c_str(), "-screen", "0",
                               "1024x768x24", "-nolisten",  "tcp",      nullptr};
    const int result =
        posix_spawnp(&_xserver, "Xvfb", &actions, nullptr, const_cast<char**>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, an Xvfb that dies early gives end of file at
    // once instead of letting the poll below run out.
    close(pipeEnds[1]);
    if (result != 0) {
        // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling a
        // stranger.
        _xserver = -1;
        close(pipeEnds[0]);
        return false;
    }
    // Xvfb writes the display number and a newline once it accepts clients.
    std::string number;
    // The 30 seconds apply to each byte, not to the whole number. The bytes '9', '9' and newline
    // give the display ":99". If nothing arrives, _xserver stays set and the destructor ends the
    // server.
    pollfd readable = {pipeEnds[0], POLLIN, 0};
    char c;
    while (poll(&readable, 1, 30000) > 0 && read(pipeEnds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(pipeEnds[0]);
    if (number.empty())
        return false;
    _display = ":" + number;
    return true;
}

std::vector<std::string> WineSession::environment(const Environment& extra) const {
    Environment settings = {{"WINEPREFIX", _prefix},
                            {"WINEDEBUG", "-all"},
                            // tapisim beside the program replaces Wine's tapi32; no Mono or Gecko installs.
                            {"WINEDLLOVERRIDES", "tapi32=n,b;mscoree,mshtml="},
                            {"DISPLAY", _display}};
    settings.insert(settings.end(), _always.begin(), _always.end());
    settings.insert(settings.end(), extra.begin(), extra.end());
    std::vector<std::string> result;
    // An inherited variable that a setting names is dropped, not kept beside the new one, since a
    // lookup could find the old entry first: DISPLAY=:0 gives way to the session's own display.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& setting : settings)
            replaced = replaced || setting.first == name;
        if (!replaced)
            result.push_back(text);
    }
    for (const auto& [name, value] : settings)
        result.push_back(name + "=" + value);
    return result;
}

// The arguments must not be empty, as the first is the program looked up in PATH. The caller keeps
// ownership of output and closes it. A failed start gives -1, which wait() accepts, so callers
// need no check between the two.
pid_t WineSession::spawn(const std::vector<std::string>& arguments, const Environment& extra, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    posix_spawn_file_actions_addchdir_np(&actions, _workDir.c_str());
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Kept in a named local because envp only points into these strings, which must live until the
    // spawn has returned.
    const std::vector<std::string> env = environment(extra);
    std::vector<char*> envp;
    for (const auto& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WineSession::runHost(const std::vector<std::string>& arguments) {
    return wait(spawn(arguments, {}, _log));
}

pid_t WineSession::start(const std::vector<std::string>& arguments, const Environment& extra) {
    std::vector<std::string> command = {"wine"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return spawn(command, extra, _log);
}

// Polls every 50 ms so that the deadline can be kept. The killed process is reaped as well, but
// processes it started itself are not signalled. An end by a signal also counts as -1.
int WineSession::wait(pid_t pid, int timeoutSeconds) {
    if (pid <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A POSIX status holds only eight bits, so 0x00000643 would arrive as 0x43; wintool therefore
// writes the full code to codeFile.
WineSession::Launched WineSession::launch(const std::string& program, const std::string& commandLine,
                                          const Environment& extra) {
    // The serial is shared by all the helpers that create files, so no call can read an earlier
    // call's result.
    const std::string codeFile = _dir + "/exit-" + std::to_string(++_serial) + ".txt";
    std::vector<std::string> arguments = {"wintool.exe", "run", windowsPath(codeFile), program};
    // Left off when empty, so that wintool sees four arguments and adds no text or blank to the
    // program's name.
    if (!commandLine.empty())
        arguments.push_back(commandLine);
    return {start(arguments, extra), codeFile};
}

// wintool returns 0 only once the code is written, so a time-out, a failed start and a program
// wintool could not launch all give the same text.
std::string WineSession::exitCode(const Launched& launched, int timeoutSeconds) {
    if (wait(launched.pid, timeoutSeconds) != 0)
        return "<did not end>";
    std::string code = readFile(launched.codeFile);
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r'))
        code.pop_back();
    return code;
}

// Needs at least the command name in arguments. wintool gives up on a window after 60 seconds,
// within the 90 that wait() allows, so its own answer arrives before it would be killed.
std::string WineSession::tool(const std::vector<std::string>& arguments, const Environment& extra) {
    const std::string out = _dir + "/tool-" + std::to_string(++_serial) + ".txt";
    std::vector<std::string> command = {"wintool.exe"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The result file is the last argument of the commands that write one.
    if (arguments[0] == "box" || arguments[0] == "showing" || arguments[0] == "window" ||
        arguments[0] == "acl")
        command.push_back(windowsPath(out));
    const int status = wait(start(command, extra));
    // A result file counts more than the status: a box that never appears ends with status 1, yet
    // its "<no box>" is returned. Commands without a file, such as post, give "" on success.
    if (!fs::exists(out))
        return status == 0 ? "" : "<wintool failed>";
    return readFile(out);
}

bool WineSession::importRegistry(const std::string& text) {
    const std::string file = _dir + "/import-" + std::to_string(++_serial) + ".reg";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before reg reads it.
    std::ofstream(file) << text;
    return wait(start({"reg", "import", windowsPath(file)})) == 0;
}

// Output goes to a file of its own, with both streams together, so that it is not mixed into the
// session's log. The output pointer must not be null.
int WineSession::run(const std::vector<std::string>& arguments, std::string* output, int timeoutSeconds) {
    const std::string file = _dir + "/output-" + std::to_string(++_serial) + ".txt";
    const int descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> command = {"wine"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const int status = wait(spawn(command, {}, descriptor), timeoutSeconds);
    close(descriptor);
    *output = readFile(file);
    return status;
}

std::string WineSession::queryValue(const std::string& key, const std::string& value) {
    std::string printed;
    if (run({"reg", "query", key, "/v", value}, &printed) != 0)
        return "<missing>";
    std::istringstream lines(printed);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // In "    Agentor    REG_SZ    C:\a b.exe" the search finds the type, then the blank after
        // it, then the first character of the data, so blanks inside the data survive. The line
        // that repeats the key is skipped when it has no type, and a value without data gives "".
        const size_t type = line.find("REG_");
        if (line.find(value) == std::string::npos || type == std::string::npos)
            continue;
        const size_t data = line.find_first_not_of(' ', line.find(' ', type));
        return data == std::string::npos ? "" : line.substr(data);
    }
    return "<missing>";
}

// Built at the first call and then reused; after a failure the result stays empty and the next
// call tries again.
const Environment& WineSession::german() {
    if (!_german.empty())
        return _german;
    const std::string locales = _dir + "/locale";
    fs::create_directories(locales);
    // localedef warns (and exits 1) about a few old definitions; the locale is usable all the same.
    const int output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    wait(spawn({"localedef", "-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"}, {}, output));
    close(output);
    if (fs::exists(locales + "/de_DE.UTF-8"))
        _german = {{"LOCPATH", locales}, {"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}};
    return _german;
}

// The shell creates the file before the pipeline runs and reports only the last command's status,
// hence the size check. The path should be absolute, because the shell runs in the work folder
// while the size is read from the test's own directory.
bool WineSession::screenshot(const std::string& path) {
    const std::string command =
        "xwd -silent -root -display " + _display + " | xwdtopnm 2>/dev/null | pnmtopng > '" + path + "'";
    return wait(spawn({"sh", "-c", command}, {}, _log)) == 0 && fs::file_size(path) > 0;
}
