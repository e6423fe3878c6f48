#pragma once

#include "app/FApplication.h"
#include "app/FMetrics.h"
#include "dravel/TCPLink.h"
#include "dravel/V24LinkOwner.h"
#include "foundation/FRef.h"
#include "relay/LinkMetrics.h"

#include <cstdint>
#include <memory>

class FLog;
class ModuleTest;
class V24Link;

// Dravel's application: reads Dravel's keys, creates its logs and the two links, joins them
// (directly or through the record/playback stages), and resets them once the CSTA server has gone
// and the PBX has taken every pending frame.
class RouterApplication : public FApplication, public V24LinkOwner, public TCPLinkOwner {
public:
    explicit RouterApplication(FEventLoop* eventLoop);

    // Events are for the links; one for the application is reported.
    void processEvent(FEvent* event) override;
    // "performNotification" goes to performNotification, every other selector to FApplication.
    void perform(FString* selector, FObject* argument) override;
    void applicationDidStart() override;
    // "LinkStatus": "LinkDown" while the CSTA server has gone and the links are not yet reset,
    // else "LinkUp".
    FDictionary* statusInfo() override;
    std::span<const char* const> programKeys() override;
    std::span<const char* const> programGuardingKeys() override;
    // The link, the client, the serial device, the messages each way and the last fault.
    ServiceStatusText serviceStatus() override;
    void readProgramSettings(ConfigurationProblems& problems) override;
    // Keeps the link's state metric current: its time is that of the event that changed it.
    void didProcessEvent(FEvent* event) override;
    // The serial device can be opened (and is closed again: the link opens it for each client).
    void checkProgramResources(ConfigurationProblems& problems) override;
    // The switches of the serial and the TCP log.
    bool isReloadableProgramKey(FString* key) override;

    // Virtual slots after those of FApplication, in this order.
    virtual void serverShutdown();
    // "ServerShutdown", and "V24SendBufferEmpty" after the CSTA server has gone.
    virtual void performNotification(FNotification* notification);

    void openLinks() override;
    void clientClosed() override;
    void closeClient() override;
    void resetLinks() override;
    void setupFrameReceived() override;
    void stopAfterFault() override;
    FObject* applicationObject() override { return this; }
    FLog* tcpLog() override { return _tcpLog.get(); }

    bool isLinkDown() const { return _linkDown != 0; }
    // A CSTA client is served and the serial device is open.
    bool isServed() const;
    V24Link* v24Link() const { return _v24Link.get(); }
    TCPLink* tcpLink() const { return _tcpLink.get(); }
    ModuleTest* moduleTest() const { return _moduleTest.get(); }

protected:
    ~RouterApplication() override;

private:
    void createLogs();
    void createLinks();

    std::unique_ptr<ModuleTest> _moduleTest;
    std::int32_t _linkDown = 0;
    // The serial device could not be opened when dravel started: it is looked for on a back-off.
    bool _deviceMissingAtStart = false;
    FRef<V24Link> _v24Link;
    FRef<TCPLink> _tcpLink;
    FRef<FLog> _serialLog;
    FRef<FLog> _tcpLog;
    FStateMetric _linkState;
};

// Dravel's configuration keys: the defaults, then the values of the configuration file, each
// converted and checked into gSettings; a value it cannot take is reported into problems.
void readDravelSettings(ConfigurationProblems& problems);
// Opens and closes the configured serial device; a coded warning and false when it cannot be opened.
bool checkSerialDevice(ConfigurationProblems& problems);
