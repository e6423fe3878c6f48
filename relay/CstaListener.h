#pragma once

#include "foundation/FRef.h"

#include <string>

class FClientGate;
class FObject;
class FServerSocket;
class FSocket;

// A relay's CSTA port: listens on "cstaLinkPort" (at "cstaLinkAddress", else on every interface)
// for the CSTA server, and takes one client at a time. Every connection passes the gate of
// "cstaClientAllow" first; one from elsewhere, or one that comes while the link serves another,
// is closed at once, before anything is read from it, with the gate's line and count.
//
// The listening socket reports each waiting connection (ACCEPT_NOTIFY) to the processor that
// listen names, which then calls accept.
class CstaListener {
public:
    // programName starts every line ("Dravel", "Kolmar").
    explicit CstaListener(const char* programName);
    ~CstaListener();
    CstaListener(const CstaListener&) = delete;
    CstaListener& operator=(const CstaListener&) = delete;

    // Reads the gate of "cstaClientAllow"; false, with the ERR0110 line, when the list does not
    // parse: the port must not open to everyone instead.
    bool openGate();
    // Listens on the configured port; false when it is outside 1-65535 (port 0 would listen where
    // no CSTA server finds it) or the system refuses it (errorText says why).
    bool listen(FObject* processor);
    // Stops listening.
    void close();
    // Stops listening and writes the counts of refusals that wait for their summary line.
    void shutdown();
    // The waiting connection, for processor and watched for reading. Null when there is none, or
    // when it is refused: the gate does not admit its address, or busy gives the reason why the
    // link cannot take it now.
    FSocket* accept(FObject* processor, const char* busy);

    bool isListening() const { return static_cast<bool>(_socket); }
    // "cstaLinkPort", as a number or a text; -1 without one.
    int port() const;
    // The system's words for why the last listen failed; empty when nothing failed.
    std::string errorText() const;
    FClientGate* gate() const { return _gate.get(); }

private:
    std::string _programName;
    FRef<FClientGate> _gate;
    FRef<FServerSocket> _socket;
    int _error = 0;
};
