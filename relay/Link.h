#pragma once

#include "foundation/FLog.h"
#include "foundation/FObject.h"
#include "foundation/FString.h"
#include "relay/LinkLayer.h"

class FEvent;
class FLog;
class FNotification;

// Base of a relay's links (a client side and a PBX side). As a LinkLayer it is one stage of the message
// chain; as an FObject it receives events from the loop and notifications, and hands each kind to its own
// operation.
class Link : public LinkLayer, public FObject {
public:
    Link() = default;

    // Ignored once the link is shut down; otherwise by type to timerEvent, socketNotify or
    // connectionRequest.
    void processEvent(FEvent* event) override;
    // "performNotification" goes to performNotification, unless the link is shut down.
    void perform(FString* selector, FObject* argument) override;

    bool setNext(LinkLayer* next) override;
    // Hands the message to the next stage; dropped when there is none.
    void passOn(FData* message) override;

    // Virtual slots in this order, after the ones of LinkLayer; the base versions do nothing.
    virtual void setLog(FLog* log);
    virtual void shutdown();
    virtual void reinit();
    // A LAN client has connected.
    virtual void open();
    // The LAN client has gone.
    virtual void flush();
    virtual void socketNotify(FEvent* event);
    virtual void timerEvent(FEvent* event);
    virtual void connectionRequest(FEvent* event);
    virtual void performNotification(FNotification* notification);

    bool isShutdown() const { return _shutdown; }
    LinkLayer* next() const { return _next; }

protected:
    // Removes the link from the default notification centre.
    ~Link() override;

    // Feeds what was read to the link's tokenizer and hands each token it cuts to take (a token
    // type), each named in log as "<reader> got\ttoken:<name>", until the tokenizer holds no
    // whole token or take answers false.
    template <class Tokenizer, class Take>
    static void takeTokens(Tokenizer& tokenizer, FData* bytes, FLog* log, const char* reader, Take take) {
        tokenizer.appendData(bytes);
        for (;;) {
            int token = tokenizer.getNextToken();
            if (log != nullptr && log->isEnabled()) {
                logIfPresent(log, "%s got\ttoken:%s\n", reader, tokenizer.tokenName(token)->cString());
            }
            if (token == Tokenizer::TT_PENDING || !take(token)) {
                return;
            }
        }
    }

private:
    bool _shutdown = false;
    LinkLayer* _next = nullptr;
};
