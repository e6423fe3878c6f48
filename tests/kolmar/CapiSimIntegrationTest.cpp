// The connection handling against capisim, through the real dlopen of capisim's libcapi20.so.3:
// a call placed, the B3 connection up, data both ways, cleared from either side, and the faults
// capisim injects. The simulator serves on its own thread; the test thread plays Kolmar's event
// loop and fetches whenever something is waiting.

#include "kolmar/CapiApplication.h"
#include "kolmar/CapiBinding.h"
#include "kolmar/IsdnConnections.h"
#include "platform/WaitHandle.h"
#include "sim/capisim/CapiSim.h"
#include "tests/kolmar/CapiPump.h"
#include "tests/kolmar/RecordingCallbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// The process id keeps test processes that run side by side apart. Within one process the path is
// the same for every test, so one simulator has to be stopped before the next is started on it.
std::string socketPathForTest() {
    return "/tmp/capisim-test-" + std::to_string(getpid()) + ".sock";
}

// Fixture for both ends of a call: the simulator on its own thread, Kolmar's connection handling
// on the test thread. The helpers build on each other: startSim, then bindAndRegister, then
// placeCall.
class CapiSimTest : public testing::Test {
protected:
    // The variable hands the library the same path that startSim gives the simulator, so it is set
    // before a test can register.
    void SetUp() override { setenv("CAPISIM_SOCKET", socketPathForTest().c_str(), 1); }
    void TearDown() override {
        // Null when a test never started a simulator, as in the NoCapisim case.
        if (sim) {
            sim->stop();
        }
    }

    // Options come by value because the socket path is overwritten here, whatever a case supplies.
    // Like the other helpers with ASSERT macros it must return void, and a failed ASSERT ends the
    // helper, not the test calling it.
    void startSim(CapiSim::Options options = {}) {
        options.socketPath = socketPathForTest();
        sim = std::make_unique<CapiSim>(options);
        ASSERT_TRUE(sim->start()) << sim->error();
    }

    // Bound to capisim's library and registered.
    void bindAndRegister() {
        std::unique_ptr<CapiBinding> binding = BindCapi(CAPISIM_LIBRARY);
        ASSERT_NE(nullptr, binding);
        capi = std::make_unique<CapiApplication>(std::move(binding));
        // RegisterCAPI answers 1 on success and 0 on refusal; the connections are built only on a
        // registered application.
        ASSERT_EQ(1, capi->RegisterCAPI());
        connections = std::make_unique<IsdnConnections>(*capi, callbacks);
    }

    // The leading :: is needed: inside the class this member hides the free function of the same
    // name.
    bool pumpUntil(const std::string& event) { return ::pumpUntil(*connections, callbacks, event); }

    // Waits for a condition that leaves no event in the callbacks, such as the simulator's own
    // view of the call. The predicate is true while waiting must go on and is tested first, so a
    // condition already met returns true without a fetch. False means the hang guard ran out.
    template <class Predicate> bool pumpWhile(Predicate stillWaiting) {
        auto deadline = std::chrono::steady_clock::now() + kCapiHangGuard;
        while (stillWaiting()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            connections->Handle_CAPI_Msg();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Entry 0 with its B3 connection up.
    void placeCall() {
        int id = -1;
        ASSERT_EQ(0u, connections->Connect(id, "891", nullptr, 4, 0, 0, 0, nullptr));
        // Connect replaces the -1 with the entry it took; in an empty table that is entry 0, which
        // the event strings name as their first number.
        ASSERT_EQ(0, id);
        ASSERT_TRUE(pumpUntil("state 0 4"));
        EXPECT_EQ(Strings({"state 0 1", "state 0 2", "state 0 3", "state 0 4"}), callbacks.events);
        // The simulator's thread may see the B3 connection up later than Kolmar reports state 4.
        // Without this wait a test could send data or clear B3 too early.
        ASSERT_TRUE(pumpWhile([this] { return !sim->b3Up(); }));
        // pumpUntil searches all recorded events, so a left-over "state 0 2" from the set-up would
        // satisfy a later wait at once.
        callbacks.events.clear();
    }

    // Members are destroyed in reverse order: the connections go before the callbacks and the
    // application they were built with.
    std::unique_ptr<CapiSim> sim;
    std::unique_ptr<CapiApplication> capi;
    RecordingCallbacks callbacks;
    std::unique_ptr<IsdnConnections> connections;
};

TEST_F(CapiSimTest, CallPlacedDataBothWaysClearedByKolmar) {
    startSim();
    bindAndRegister();
    // Captured to show at the end that a call without faults prints nothing.
    testing::internal::CaptureStdout();
    placeCall();

    const Bytes block = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(0u, connections->SendData(0, block.data(), static_cast<std::uint16_t>(block.size()), 1));
    // Handle 1 is the last argument of SendData, returned in the confirmation to match it with its
    // block.
    ASSERT_TRUE(pumpUntil("dataconf 0 handle 1 info 0x0000"));
    EXPECT_EQ(std::vector<Bytes>({block}), sim->receivedData());

    sim->sendData({'w', 'o', 'r', 'l', 'd'});
    ASSERT_TRUE(pumpUntil("data 0 world handle 0"));

    callbacks.events.clear();
    EXPECT_EQ(0u, connections->Disconnect(0));
    ASSERT_TRUE(pumpUntil("state 0 0"));
    // Kolmar's own clearing passes through 5 and 6, with 2 (D_Connected) between them: the B3
    // connection goes first, then the call.
    EXPECT_EQ(Strings({"state 0 5", "state 0 2", "state 0 6", "state 0 0"}), callbacks.events);
    EXPECT_FALSE(connections->table().inUse(0));
    ASSERT_TRUE(pumpWhile([this] { return sim->callUp(); }));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// What the event loop waits on: readable exactly while a message can be fetched, as the real
// library's descriptor is, and quiet again once a capisim that went away has been found gone.
TEST_F(CapiSimTest, TheWaitHandleIsReadableExactlyWhileAMessageWaits) {
    startSim();
    bindAndRegister();
    platform::WaitHandle handle = capi->messageWaitHandle();
    ASSERT_NE(handle, platform::kNoWaitHandle);
    // A time-out of 0 only looks at the handle and does not wait.
    EXPECT_FALSE(platform::waitUntilSignalled(handle, 0));

    testing::internal::CaptureStdout();
    // A CONNECT_B3_IND whose NCPI claims more than the message holds: fetched and refused.
    sim->sendRaw({0x0E, 0x00, 0x01, 0x00, 0x82, 0x82, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x09, 0x01});
    ASSERT_TRUE(platform::waitUntilSignalled(handle, 10000));
    EXPECT_FALSE(isCapiFetchFailure(connections->Handle_CAPI_Msg())) << "a refused message is taken";
    // The refused message has left the queue, so the next fetch finds it empty instead of meeting
    // the same message again.
    EXPECT_EQ(kCapiQueueEmpty, connections->Handle_CAPI_Msg());
    EXPECT_FALSE(platform::waitUntilSignalled(handle, 0)) << "nothing waits once the queue is empty";

    sim->stop();
    ASSERT_TRUE(platform::waitUntilSignalled(handle, 10000)) << "the hang-up is reported";
    // The hang-up wakes the loop for one failing fetch. If the handle stayed readable after that,
    // an event loop waiting on it would spin.
    EXPECT_TRUE(isCapiFetchFailure(connections->Handle_CAPI_Msg()));
    EXPECT_FALSE(platform::waitUntilSignalled(handle, 0)) << "a capisim that is gone keeps it quiet";
    testing::internal::GetCapturedStdout();
}

TEST_F(CapiSimTest, WaitForSignalReturnsOnceAMessageWaits) {
    startSim();
    bindAndRegister();
    int id = -1;
    ASSERT_EQ(0u, connections->Connect(id, "891", nullptr, 4, 0, 0, 0, nullptr));
    // Blocks in the library instead of polling; 0 means a message is there, so a single fetch
    // follows.
    EXPECT_EQ(0u, capi->waitForSignal());
    connections->Handle_CAPI_Msg();
    ASSERT_FALSE(callbacks.events.empty());
    EXPECT_EQ("state 0 1", callbacks.events.front());
}

TEST_F(CapiSimTest, CallClearedByThePbx) {
    startSim();
    bindAndRegister();
    placeCall();
    sim->clearCall();
    ASSERT_TRUE(pumpUntil("state 0 0"));
    // Cleared from the far side, the entry skips states 5 and 6, which appear when Kolmar asks for
    // the clearing.
    EXPECT_EQ(Strings({"state 0 2", "state 0 0"}), callbacks.events);
    EXPECT_FALSE(connections->table().inUse(0));
}

TEST_F(CapiSimTest, B3ClearedByThePbxAndSetUpAgain) {
    startSim();
    bindAndRegister();
    placeCall();
    // Kept for comparison: the second B3 connection on the same call gets a new NCCI, and the
    // table has to follow it.
    std::int32_t firstNcci = connections->table().getNCCI(0);
    sim->clearB3();
    ASSERT_TRUE(pumpUntil("state 0 2"));
    EXPECT_EQ(D_Connected, connections->table().getState(0));
    sim->connectB3();
    ASSERT_TRUE(pumpUntil("state 0 4"));
    EXPECT_NE(firstNcci, connections->table().getNCCI(0));
    ASSERT_TRUE(pumpWhile([this] { return !sim->b3Up(); }));

    const Bytes block = {0x00};
    connections->SendData(0, block.data(), 1, 2);
    // Info 0x0000 shows that the block went out on the new B3 connection.
    EXPECT_TRUE(pumpUntil("dataconf 0 handle 2 info 0x0000"));
}

// One way for a call to fail before it is connected; out is the exact standard output expected.
struct RefusalCase {
    const char* name;
    bool refuse; // else the call is accepted, then dropped
    std::uint16_t value;
    std::string out;
};

class CapiSimRefusal : public CapiSimTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(CapiSimRefusal, EntryIsFreed) {
    startSim();
    bindAndRegister();
    // Set before Connect, because the fault applies to the next call.
    GetParam().refuse ? sim->refuseNextConnect(GetParam().value) : sim->dropNextConnect(GetParam().value);
    testing::internal::CaptureStdout();
    int id = -1;
    ASSERT_EQ(0u, connections->Connect(id, "891", nullptr, 4, 0, 0, 0, nullptr));
    ASSERT_TRUE(pumpUntil("state 0 0"));
    EXPECT_EQ(GetParam().out, testing::internal::GetCapturedStdout());
    // Both cases go from state 1 straight to 0. They differ in the output: 0x2003 arrives in a
    // confirmation and is printed, while 0x3491 ends an accepted call and prints nothing.
    EXPECT_EQ(Strings({"state 0 1", "state 0 0"}), callbacks.events);
    EXPECT_FALSE(connections->table().inUse(0));
}

// The lambda turns each case's name into the test's suffix, so names must be unique and made of
// characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapiSimRefusal,
    testing::Values(RefusalCase{"OutOfPlci", true, 0x2003,
                                "Error: Info value 0x2003 indicates error, function Handle_Confirmation\n"},
                    RefusalCase{"UserBusy", false, 0x3491, ""}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(CapiSimTest, RefusedDataBlockIsReportedWithItsInfo) {
    startSim();
    bindAndRegister();
    placeCall();
    sim->failNextData(0x300C);
    const Bytes block = {1, 2, 3};
    testing::internal::CaptureStdout();
    connections->SendData(0, block.data(), 3, 1);
    // The event writes the value as 0x300C, the printed line below as 0x300c; both spellings are
    // compared exactly.
    ASSERT_TRUE(pumpUntil("dataconf 0 handle 1 info 0x300C"));
    EXPECT_EQ("Error: Info value 0x300c indicates error, function Handle_Confirmation\n",
              testing::internal::GetCapturedStdout());
    // The refused block must not count as received by the simulator.
    EXPECT_TRUE(sim->receivedData().empty());
}

TEST_F(CapiSimTest, OfferedCallIsAlertedAndRejected) {
    startSim();
    bindAndRegister();
    // Set before the call is offered, since the first fetch may already deliver it. The rejection
    // is thus made from inside the pump.
    callbacks.onIncomingCall = [this](int id) { connections->RejectCall(id, 2); };
    sim->offerCall("891", "4711");
    ASSERT_TRUE(pumpUntil("state 0 0"));
    EXPECT_EQ(Strings({"incoming 0 \"4711\"", "state 0 1", "state 0 0"}), callbacks.events);
    ASSERT_TRUE(pumpWhile([this] { return sim->callUp(); }));
}

TEST_F(CapiSimTest, MalformedMessageFromTheControllerIsRefused) {
    startSim();
    bindAndRegister();
    testing::internal::CaptureStdout();
    // A CONNECT_B3_IND whose NCPI claims more than the message holds.
    sim->sendRaw({0x0E, 0x00, 0x01, 0x00, 0x82, 0x82, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x09, 0x01});
    ASSERT_EQ(0u, capi->waitForSignal());
    connections->Handle_CAPI_Msg();
    std::string out = testing::internal::GetCapturedStdout();
    // Two lines for one message: the fetch reports the refusal, with the 14 bytes sent above as
    // its length, then Handle_CAPI_Msg reports the failed fetch.
    EXPECT_EQ("Error: message of length 14 refused, 0x2007 'Illegal message parameter coding', function "
              "CAPI_GET_CMSG\nError: CAPI_GET_CMSG returns Info != 0 in function Handle_CAPI_Msg\n",
              out);
}

TEST_F(CapiSimTest, MalformedRequestIsConfirmedWithIllegalParameterCoding) {
    startSim();
    bindAndRegister();
    // A second binding puts hand-made bytes past Kolmar's own message building. It uses
    // application number 1, the registered one, so the confirmation reaches capi.
    std::unique_ptr<CapiBinding> raw = BindCapi(CAPISIM_LIBRARY);
    ASSERT_NE(nullptr, raw);
    // DISCONNECT_REQ whose Additional info ends inside its first part.
    const Bytes request = {0x10, 0x00, 0x01, 0x00, 0x04, 0x80, 0x07, 0x00,
                           0x01, 0x01, 0x00, 0x00, 0x03, 0x05, 0x00, 0x00};
    // The put itself succeeds; the coding error comes back later in the confirmation.
    ASSERT_EQ(0u, raw->putMessage(1, request.data()));
    testing::internal::CaptureStdout();
    ASSERT_EQ(0u, capi->waitForSignal());
    connections->Handle_CAPI_Msg();
    std::string out = testing::internal::GetCapturedStdout();
    // The second line follows because no call was placed, so the table has no entry for the
    // request's PLCI.
    EXPECT_EQ("Error: Info value 0x2007 indicates error, function Handle_Confirmation\n"
              "Error: invalid PLCI in DISCONNECT_CONF in function Handle_Confirmation\n",
              out);
}

TEST_F(CapiSimTest, PutWithTooShortALengthIsRefusedByTheLibrary) {
    startSim();
    bindAndRegister();
    std::unique_ptr<CapiBinding> raw = BindCapi(CAPISIM_LIBRARY);
    const Bytes tooShort = {0x0B, 0x00, 0x01, 0x00, 0x04, 0x80, 0x00, 0x00, 0x01, 0x01, 0x00};
    // The length field says 11, one less than the 8-byte header and 4-byte address of a CAPI
    // message. Here the put itself returns the error, and no confirmation is needed to learn of
    // it.
    EXPECT_EQ(0x1102u, raw->putMessage(1, tooShort.data()));
}

// The options matter only when simRunning is true; out is the whole expected output.
struct RegistrationCase {
    const char* name;
    bool simRunning;
    CapiSim::Options options;
    std::string out;
};

class CapiSimRegistration : public CapiSimTest, public testing::WithParamInterface<RegistrationCase> {};

TEST_P(CapiSimRegistration, IsRefusedWithItsLine) {
    if (GetParam().simRunning) {
        startSim(GetParam().options);
    }
    // Binding succeeds even with no simulator running; the refusal comes from RegisterCAPI.
    std::unique_ptr<CapiBinding> binding = BindCapi(CAPISIM_LIBRARY);
    ASSERT_NE(nullptr, binding);
    CapiApplication application(std::move(binding));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, application.RegisterCAPI());
    EXPECT_EQ(GetParam().out, testing::internal::GetCapturedStdout());
}

// Arguments in the order the cases list them: withOptions(0, 0, 0) has no error value but no
// controller either, and withOptions(1, 0, 0x1001) fails only at registering, printed as "code:
// 1001".
CapiSim::Options withOptions(int controllers, std::uint32_t installedInfo, std::uint32_t registerInfo) {
    CapiSim::Options options;
    options.controllers = controllers;
    options.installedInfo = installedInfo;
    options.registerInfo = registerInfo;
    return options;
}

// NoCapisim and NotInstalled expect the same line: an absent simulator and an installed check
// answering 0x1009 look alike to the user.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapiSimRegistration,
    testing::Values(RegistrationCase{"NoCapisim", false, {}, "\nError: ISDN-driver not installed\n"},
                    RegistrationCase{"NotInstalled", true, withOptions(1, 0x1009, 0),
                                     "\nError: ISDN-driver not installed\n"},
                    RegistrationCase{"NoController", true, withOptions(0, 0, 0),
                                     "\nError: No ISDN-controller installed\n"},
                    RegistrationCase{
                        "Refused", true, withOptions(1, 0, 0x1001),
                        "\nError: registering the application in function RegisterCAPI, code: 1001\n"}),
    [](const testing::TestParamInfo<RegistrationCase>& info) { return std::string(info.param.name); });

} // namespace
