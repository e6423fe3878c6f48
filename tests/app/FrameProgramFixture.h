#pragma once

// Runs the frame's test program as a child process in a directory of its own: argument 0 names
// that directory, so "Default.conf beside the program" is a file the test controls.

#include "tests/app/ChildProcess.h"
#include "tests/app/LogTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

class FrameProgramFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(_directory.path().empty());
        dir = _directory.path() + "/";
    }

    void writeFile(const std::string& name, const std::string& contents) {
        std::ofstream(dir + name) << contents;
    }

    bool start(std::vector<std::string> args, const std::vector<std::string>& environment = {}) {
        args.insert(args.begin(), dir + "frame_test_app");
        return child.start(FRAME_TEST_APP, args, environment, dir);
    }

    // Starts the program and waits until it runs; false when it ended first.
    bool startAndWait(std::vector<std::string> args, const std::vector<std::string>& environment = {}) {
        return start(std::move(args), environment) && child.waitForOutput("ready\n");
    }

    bool printed(const std::string& text) const { return child.output().find(text) != std::string::npos; }

    // Where text first appears in the output (npos when absent).
    std::size_t position(const std::string& text) const { return child.output().find(text); }

    // The value a program printed for a setting, "<absent>" when it printed none.
    static std::string settingIn(const std::string& output, const std::string& key) {
        std::string marker = "setting " + key + "=";
        std::size_t at = output.find(marker);
        if (at == std::string::npos) {
            return "<absent>";
        }
        at += marker.size();
        return output.substr(at, output.find('\n', at) - at);
    }

    std::string setting(const std::string& key) const { return settingIn(child.output(), key); }

    std::string dir;
    ChildProcess child;

private:
    TempDirectory _directory;
};
