#pragma once
// Windows Installer packages of the windows build under Wine: silent installs and removals with
// msiexec, the installed versions, and the same package built with another version.
#include "tests/wine/WineSession.h"

#include <string>

// The version with its last part one higher.
std::string nextVersion(const std::string& version);

// msiexec's whole exit code, "0x%08x", run silently (/qn) with these arguments.
std::string msiexec(WineSession& session, const std::string& arguments);
// properties: public properties of the install, "ADDLOCAL=Dravel" for instance.
std::string installPackage(WineSession& session, const std::string& package,
                           const std::string& properties = "");
std::string removePackage(WineSession& session, const std::string& package);

// The installed products' versions as reg prints them.
std::string installedVersions(WineSession& session);

// scripts/build-msi for the package kind ("telelink", "telelink-workstation") into output; false
// when the build failed.
bool buildPackage(const std::string& kind, const std::string& version, const std::string& output);
