#pragma once

class FData;

// One stage of a relay's message chain: it takes messages from the previous stage with
// handleMessage and hands what it has to the next stage with passOn.
class LinkLayer {
public:
    // Takes one message from the previous stage.
    virtual void handleMessage(FData* message) = 0;
    // Sets the stage that passOn feeds (none: messages are dropped); a stage may set itself up
    // here. False when it could not.
    virtual bool setNext(LinkLayer* next) = 0;
    // Gives one message to the next stage.
    virtual void passOn(FData* message) = 0;

protected:
    // Stages are owned through their own types (links are reference counted), never through this
    // interface.
    virtual ~LinkLayer() = default;
};
