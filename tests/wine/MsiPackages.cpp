/*
 * Runs package installs, removals and version queries as Windows commands in a session, and builds
 * packages with a shell script on the host. Installing and removing both go through msiexec(), so
 * they share its silent switch and its form of exit code.
 */
#include "tests/wine/MsiPackages.h"

#include "tests/wine/ServiceUnderWine.h"

#include <cstdlib>

std::string nextVersion(const std::string& version) {
    // The part after the last dot must be a number, else std::stoi throws: "1.2.9" gives "1.2.10".
    // Without a dot, npos + 1 wraps to 0 and the whole text counts as the number.
    std::size_t last = version.rfind('.');
    return version.substr(0, last + 1) + std::to_string(std::stoi(version.substr(last + 1)) + 1);
}

std::string msiexec(WineSession& session, const std::string& arguments) {
    return session.exitCode(session.launch("msiexec", arguments + " /qn"), 300);
}

std::string installPackage(WineSession& session, const std::string& package, const std::string& properties) {
    // The quotes keep a path with blanks as one argument.
    return msiexec(session, "/i \"" + WineSession::windowsPath(package) + "\"" +
                                (properties.empty() ? "" : " " + properties));
}

std::string removePackage(WineSession& session, const std::string& package) {
    return msiexec(session, "/x \"" + WineSession::windowsPath(package) + "\"");
}

std::string installedVersions(WineSession& session) {
    return printed(session, {"reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                             "/s", "/v", "DisplayVersion"});
}

bool buildPackage(const std::string& kind, const std::string& version, const std::string& output) {
    const std::string command = std::string(TELELINK_SOURCE_DIR) + "/scripts/build-msi -p " + kind + " " +
                                version + " '" + TELELINK_WINDOWS_DIR + "' '" + output + "' >/dev/null";
    // Only the script's normal output is dropped; its error messages still reach the test's
    // output.
    return std::system(command.c_str()) == 0;
}
