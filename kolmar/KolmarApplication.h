#pragma once

#include "app/FApplication.h"
#include "foundation/FRef.h"
#include "kolmar/Controller.h"
#include "kolmar/KolmarTCPLink.h"

// Kolmar's application: reads Kolmar's keys, makes the link log, creates the two links (the TCP
// side, which listens for the CSTA server, and the ISDN side, the controller) and joins them,
// reports the link status and clears the ISDN call at shutdown.
class KolmarApplication : public FApplication, public KolmarTCPLinkOwner, public ControllerOwner {
public:
    explicit KolmarApplication(FEventLoop* eventLoop);

    // "performNotification" goes to handleNotification, every other selector to FApplication.
    void perform(FString* selector, FObject* argument) override;
    void applicationDidStart() override;
    void cleanup() override;
    // "LinkStatus": "LinkUp" while the B3 connection is up, else "LinkDown".
    FDictionary* statusInfo() override;
    std::span<const char* const> programKeys() override;
    std::span<const char* const> programGuardingKeys() override;
    // The call's state, B3, the client, the messages each way and the last fault.
    ServiceStatusText serviceStatus() override;
    void readProgramSettings(ConfigurationProblems& problems) override;
    // The CAPI library ("capiLibrary", else the system's) can be loaded; for "-t" only, since main
    // binds it before the program starts.
    void checkProgramResources(ConfigurationProblems& problems) override;

    // Virtual slots after those of FApplication, in this order.
    virtual void serverShutdown();
    virtual void handleNotification(FNotification* notification);

    // The TCP side's reports: on to the controller.
    void openLinks() override;
    void clientClosed() override;
    bool lastClientDraining() override;
    // The controller's needs of the client: on to the TCP side.
    void closeClient() override;
    bool hasClient() override;
    void passUnreadMessages() override;

    Controller* controller() const { return _controller.get(); }
    KolmarTCPLink* tcpLink() const { return _tcpLink.get(); }

protected:
    ~KolmarApplication() override;

private:
    FRef<KolmarTCPLink> _tcpLink;
    FRef<Controller> _controller;
    bool _logsCreated = false;
};

// Kolmar's configuration keys: the defaults, then the values of the configuration file, into
// gSettings; a value it cannot take is reported into problems.
void readKolmarSettings(ConfigurationProblems& problems);
