// The 15-second limit for stopping modules, on the real clock.
#include "tests/app/FrameProgramFixture.h"

#include <csignal>

namespace {

using ApplicationSlowTest = FrameProgramFixture;

TEST_F(ApplicationSlowTest, ModuleThatNeverReportsStoppedIsLeftBehindAfterTheLimit) {
    ASSERT_TRUE(startAndWait({"-loadModules", TESTMOD_ALPHA}, {"TESTMOD_STOP_REPORT=0"})) << child.output();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(printed("testmod testmod_alpha: mod_stop\n")) << child.output();
    // The program ended without the module's report, so it was never shut down.
    EXPECT_FALSE(printed("mod_shutdown"));
    EXPECT_TRUE(printed("exit 0\n"));
}

} // namespace
