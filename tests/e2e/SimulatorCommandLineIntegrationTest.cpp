// The simulators' command lines as an operator meets them: help on standard output with status 0,
// an option they do not know or a value they cannot take named on standard error with status 2,
// the same way as the daemons answer.

#include "tests/app/ChildProcess.h"
#include "tests/app/LogTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2e {
namespace {

// One table holds the command lines, and a single loop runs each as a child process, then compares
// its exit status and the beginnings of its two output streams. Whether a row expects text on
// standard output decides which stream must stay empty: standard error for help, standard output
// for a refusal.
const std::string kPbxSim = std::string(TELELINK_BINARY_DIR) + "/sim/pbxsim";
const std::string kCapiSim = std::string(TELELINK_BINARY_DIR) + "/sim/capisim";

TEST(SimulatorCommandLine, AnswersAsTheDaemonsDo) {
    const struct {
        // Refers to one of the two constants above, which outlive the table.
        const std::string& program;
        std::vector<std::string> arguments; // argument 0 first
        // Help asked for with -? ends with 1, though --help and -h print the same usage and end
        // with 0.
        int status;
        std::string output; // expected at the start of standard output
        std::string errors; // expected at the start of standard error
    } cases[] = {
        {kPbxSim, {"pbxsim", "--help"}, 0, "Usage: pbxsim [--linked-pbx NAME]", ""},
        {kPbxSim, {"pbxsim", "-h"}, 0, "Usage: pbxsim [--linked-pbx NAME]", ""},
        {kPbxSim, {"pbxsim", "-?"}, 1, "Usage: pbxsim [--linked-pbx NAME]", ""},
        {kPbxSim, {"pbxsim", "--bogus"}, 2, "", "pbxsim: unknown option --bogus\nUsage: pbxsim "},
        {kPbxSim, {"pbxsim", "--answer", "-x"}, 2, "", "pbxsim: unknown option -x\nUsage: pbxsim "},
        {kPbxSim, {"pbxsim", "--linked-pbx"}, 2, "", "pbxsim: option --linked-pbx needs a value\n"},
        {kPbxSim, {"pbxsim", "--ack-timeout"}, 2, "", "pbxsim: option --ack-timeout needs a value\n"},
        {kPbxSim,
         {"pbxsim", "--ack-timeout", "0"},
         2,
         "",
         "pbxsim: option --ack-timeout takes milliseconds from 1 to 3600000, not 0\n"},
        {kPbxSim,
         {"pbxsim", "--ack-timeout", "5s"},
         2,
         "",
         "pbxsim: option --ack-timeout takes milliseconds from 1 to 3600000, not 5s\n"},
        {kCapiSim, {"capisim", "--help"}, 0, "Usage: capisim [--socket PATH]", ""},
        {kCapiSim, {"capisim", "-h"}, 0, "Usage: capisim [--socket PATH]", ""},
        {kCapiSim, {"capisim", "-?"}, 1, "Usage: capisim [--socket PATH]", ""},
        {kCapiSim, {"capisim", "--bogus"}, 2, "", "capisim: unknown option --bogus\nUsage: capisim "},
        {kCapiSim, {"capisim", "--socket"}, 2, "", "capisim: option --socket needs a value\n"},
        {kCapiSim,
         {"capisim", "--channels", "x"},
         2,
         "",
         "capisim: option --channels takes 1 to 30, not x\n"},
        {kCapiSim,
         {"capisim", "--channels", "0"},
         2,
         "",
         "capisim: option --channels takes 1 to 30, not 0\n"},
        {kCapiSim,
         {"capisim", "--controllers", "200"},
         2,
         "",
         "capisim: option --controllers takes 0 to 127, not 200\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& argument : c.arguments) {
            line += argument + " ";
        }
        SCOPED_TRACE(line);
        // A new directory for each row, so stderr.txt holds the errors of this run alone.
        TempDirectory directory;
        ChildProcess program;
        // Has to come before start, since it applies to the next start of the program.
        program.setErrorFile(directory.file("stderr.txt"));
        // A failed start ends the whole test, so the rows after it are not run.
        ASSERT_TRUE(program.start(c.program, c.arguments));
        // Waiting comes before both streams are read, so that they are complete.
        EXPECT_EQ(program.wait(), c.status);
        std::string errors = directory.read("stderr.txt");
        // Only as many characters as expected are compared: 33 for "Usage: pbxsim [--linked-pbx
        // NAME]". Shorter output is compared whole and fails.
        EXPECT_EQ(program.output().substr(0, c.output.size()), c.output) << program.output();
        EXPECT_EQ(errors.substr(0, c.errors.size()), c.errors) << errors;
        // An empty expectation cuts the text to nothing and matches anything, so emptiness needs
        // its own check.
        if (c.output.empty()) {
            EXPECT_EQ(program.output(), "") << "a refusal says everything on standard error";
        } else {
            EXPECT_EQ(errors, "") << "help is not an error";
            EXPECT_NE(program.output().find("--no-stdin"), std::string::npos) << program.output();
        }
        // Rows such as "needs a value" expect just the first line; this checks that the usage is
        // there too.
        if (!c.errors.empty()) {
            EXPECT_NE(errors.find("Usage: "), std::string::npos) << errors;
        }
    }
}

} // namespace
} // namespace e2e
