#pragma once

#include "relay/LinkLayer.h"

// The part the record and playback stages share: the next stage and handing messages to it.
class ModuleTestStage : public LinkLayer {
public:
    ~ModuleTestStage() override = default;

    bool setNext(LinkLayer* next) override {
        _next = next;
        return true;
    }
    // Dropped when there is no next stage.
    void passOn(FData* message) override {
        if (_next != nullptr) {
            _next->handleMessage(message);
        }
    }

private:
    LinkLayer* _next = nullptr;
};
