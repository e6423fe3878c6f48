#pragma once

class FLog;
class FObject;

// What the V.24 link needs of the application that owns it (the router application).
class V24LinkOwner {
public:
    // The object named as sender of the link's notifications ("V24SendBufferEmpty").
    virtual FObject* applicationObject() = 0;
    // The TCP log, which gets the pending-messages line too; may be null.
    virtual FLog* tcpLog() = 0;
    // Closes the CSTA client's connection as if it had left: the pending frames still go out.
    virtual void closeClient() = 0;
    // Closes the serial device, drops pending frames and disconnects the LAN client.
    virtual void resetLinks() = 0;
    // The PBX sent its setup frame (a data frame without payload): it has started its link anew.
    virtual void setupFrameReceived() = 0;
    // The link cannot go on: the program ends through its normal shutdown with exit status 1
    // (FApplication::stopModulesAfterFault).
    virtual void stopAfterFault() = 0;

protected:
    virtual ~V24LinkOwner() = default;
};
