/*
 * Opens a TCP port and puts each connection it takes through a gate. openGate must succeed before
 * accept can return a connection, since accept gives null while the gate or the listening socket
 * is unset. listen creates the socket and close drops it, while the gate keeps its counts across
 * both.
 */
#include "relay/CstaListener.h"

#include "foundation/FSettings.h"
#include "foundation/FString.h"
#include "io/FServerSocket.h"
#include "io/FSocket.h"
#include "platform/Socket.h"
#include "relay/FClientGate.h"

#include <cstdlib>

namespace {

constexpr int kHighestPort = 65535;

} // namespace

CstaListener::CstaListener(const char* programName) : _programName(programName) {}

CstaListener::~CstaListener() {
    close();
}

bool CstaListener::openGate() {
    _gate = FRef<FClientGate>::retain(FClientGate::cstaPortGate(_programName.c_str(), port()));
    return static_cast<bool>(_gate);
}

int CstaListener::port() const {
    FObject* value = settingValue("cstaLinkPort");
    // The description serves a number and a text alike. Text such as "abc" becomes 0, which listen
    // turns down just like the -1 of an absent setting.
    return value != nullptr ? std::atoi(value->description()->cString()) : -1;
}

bool CstaListener::listen(FObject* processor) {
    _error = 0;
    int number = port();
    if (number < 1 || number > kHighestPort) {
        return false;
    }
    _socket.reset(new FServerSocket(number, processor, cstaLinkAddress()));
    if (_socket->failed()) {
        // Copied first, because the reset drops the socket that holds it.
        _error = _socket->error();
        _socket.reset();
        return false;
    }
    return true;
}

void CstaListener::close() {
    _socket.reset();
}

void CstaListener::shutdown() {
    close();
    if (_gate) {
        _gate->summarise(true);
    }
}

FSocket* CstaListener::accept(FObject* processor, const char* busy) {
    if (!_socket || !_gate) {
        return nullptr;
    }
    FSocket* accepted = _socket->accept(processor);
    if (accepted == nullptr) {
        return nullptr;
    }
    // Closed before anything is read from it: only the CSTA server may steer the PBX.
    if (!_gate->admit(accepted->remoteHost(), accepted->remotePort())) {
        accepted->close();
        return nullptr;
    }
    // Tested after the gate, so an address off the list counts as not_allowed even while the link
    // is busy.
    if (busy != nullptr) {
        _gate->refuse(accepted->remoteHost(), accepted->remotePort(), busy);
        accepted->close();
        return nullptr;
    }
    return accepted;
}

std::string CstaListener::errorText() const {
    return _error != 0 ? platform::socketErrorText(_error) : std::string();
}
