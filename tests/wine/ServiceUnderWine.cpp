/*
 * Takes a link program through its life as a Windows service and reads what Wine's tools say on
 * the way. printed() runs a command and evens out its line ends; serviceState() picks the state
 * out of such output, and settledState() repeats that until nothing is pending.
 * checkServiceLifecycle() builds on all three, and its steps depend on their order: copy, install,
 * start, serve, stop, remove.
 */
#include "tests/wine/ServiceUnderWine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

std::string printed(WineSession& session, const std::vector<std::string>& arguments, int* status) {
    std::string output;
    int result = session.run(arguments, &output);
    if (status != nullptr) {
        *status = result;
    }
    std::string lines;
    for (char c : output) {
        // Drops each carriage return, wherever it stands, so expected texts can end in a plain
        // "\n".
        if (c != '\r') {
            lines += c;
        }
    }
    return lines;
}

std::string serviceState(WineSession& session, const std::string& name) {
    std::string output = printed(session, {"sc", "query", name});
    std::size_t state = output.find("STATE");
    if (state == std::string::npos) {
        return output;
    }
    // Skips the five letters of "STATE", then blanks, colon and number: from "STATE : 4 RUNNING"
    // it returns "RUNNING".
    std::size_t start = output.find_first_not_of(" :0123456789", state + 5);
    return output.substr(start, output.find_first_of(" \n", start) - start);
}

std::string settledState(WineSession& session, const std::string& name) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string state = serviceState(session, name);
    // After a minute the pending state itself is returned, so a caller's comparison with "RUNNING"
    // or "STOPPED" fails and shows it.
    while (state.find("PENDING") != std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state = serviceState(session, name);
    }
    return state;
}

void checkServiceLifecycle(WineSession& session, const ServiceProgram& service,
                           const std::function<void()>& servesAClient) {
    const fs::path folder = fs::path(session.systemDir()) / "../../Program Files/Telelink";
    fs::create_directories(folder);
    fs::copy_file(fs::path(session.workDir()) / service.program, folder / service.program,
                  fs::copy_options::overwrite_existing);
    // Closed at the end of the statement, so the program finds a complete file when it starts.
    std::ofstream(folder / "Default.conf") << service.configuration;
    const std::string program = kServiceFolder + "\\" + service.program;
    const std::string key = "HKLM\\System\\CurrentControlSet\\Services\\" + service.name;

    // Nothing of the service runs yet.
    EXPECT_NE(serviceState(session, service.name), "RUNNING");

    EXPECT_EQ(printed(session, {program, "-i"}), service.displayName + " installed.\n");
    // The quotes belong to the expected value, since the path has a blank in "Program Files".
    EXPECT_EQ(session.queryValue(key, "ImagePath"), "\"" + program + "\"");
    std::string again = printed(session, {program, "-i"});
    // rfind from position 0 tests only the beginning of the text.
    EXPECT_EQ(again.rfind("CreateService failed - ", 0), 0u) << again;
    EXPECT_NE(again.find(" (0x431)\n"), std::string::npos) << again;

    int status = -1;
    std::string started = printed(session, {"net", "start", service.name}, &status);
    ASSERT_EQ(status, 0) << started;
    EXPECT_EQ(settledState(session, service.name), "RUNNING");
    // An ASSERT that fails inside the callback leaves only the callback; the service is still
    // stopped and removed below.
    servesAClient();

    std::string stopped = printed(session, {"net", "stop", service.name}, &status);
    EXPECT_EQ(status, 0) << stopped;
    EXPECT_EQ(settledState(session, service.name), "STOPPED");

    EXPECT_EQ(printed(session, {program, "-u"}), service.displayName + " removed.\n");
    EXPECT_EQ(session.queryValue(key, "ImagePath"), "<missing>");
}
