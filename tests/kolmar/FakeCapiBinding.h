#pragma once

// A CAPI library in memory: messages to fetch are queued by the test, messages put are recorded.
// Its wait handle is signalled while a queued message waits, as libcapi20's descriptor is readable.

#include "kolmar/CapiBinding.h"
#include "kolmar/CapiMessage.h"
#include "platform/ManualResetEvent.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct FakeCapi {
    using Bytes = std::vector<std::uint8_t>;

    std::uint32_t installedResult = 0;
    std::uint16_t controllers = 1;
    std::uint16_t bChannels = 2;
    std::uint32_t registerResult = 0;
    std::uint32_t assignedApplId = 1;
    std::uint32_t putResult = 0;
    std::uint32_t lastMessageBufferSize = 0;
    // Answered by every fetch instead of a message when not 0.
    std::uint32_t getResult = 0;
    // Fetches and arms of the wait so far.
    int fetches = 0;
    int arms = 0;
    platform::ManualResetEvent messageWaiting;

    std::deque<Bytes> incoming;
    Bytes current; // the message last fetched, valid until the next fetch
    std::vector<Bytes> put;
    std::vector<Bytes> putData; // the bytes a DATA_B3_REQ referred to, when it was put

    void queue(CapiMessage record) {
        Bytes bytes;
        encodeCapiMessage(record, bytes);
        queueBytes(bytes);
    }
    void queueBytes(const Bytes& bytes) {
        incoming.push_back(bytes);
        messageWaiting.set();
    }

    // The messages put, decoded.
    std::vector<CapiMessage> putRecords() const {
        std::vector<CapiMessage> records;
        // The reference matters: pointers in a decoded record, such as calledPartyNumber, lead
        // into the bytes in put, so the records are good only until put is cleared.
        for (const Bytes& bytes : put) {
            CapiMessage record;
            decodeCapiMessage(bytes.data(), record);
            records.push_back(record);
        }
        return records;
    }
};

class FakeCapiBinding : public CapiBinding {
public:
    explicit FakeCapiBinding(FakeCapi& capi) : _capi(capi) {}

    std::uint32_t installed() override { return _capi.installedResult; }
    std::uint32_t getProfile(std::uint8_t* profile, std::uint32_t) override {
        profile[0] = static_cast<std::uint8_t>(_capi.controllers);
        profile[1] = static_cast<std::uint8_t>(_capi.controllers >> 8);
        profile[2] = static_cast<std::uint8_t>(_capi.bChannels);
        profile[3] = static_cast<std::uint8_t>(_capi.bChannels >> 8);
        return 0;
    }
    std::uint32_t registerApplication(std::uint32_t messageBufferSize, std::uint32_t, std::uint32_t,
                                      std::uint32_t, std::uint32_t* applId) override {
        _capi.lastMessageBufferSize = messageBufferSize;
        *applId = _capi.registerResult == 0 ? _capi.assignedApplId : 0;
        return _capi.registerResult;
    }
    std::uint32_t putMessage(std::uint32_t, const std::uint8_t* message) override {
        std::size_t length = message[0] | message[1] << 8;
        _capi.put.emplace_back(message, message + length);
        CapiMessage record;
        if (decodeCapiMessage(message, record) == 0 && record.command == CAPI_DATA_B3 &&
            record.subcommand == CAPI_REQ) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(record.data);
            _capi.putData.emplace_back(data, data + record.dataLength);
        }
        return _capi.putResult;
    }
    std::uint32_t getMessage(std::uint32_t, const std::uint8_t** message) override {
        ++_capi.fetches;
        if (_capi.getResult != 0) {
            return _capi.getResult;
        }
        if (_capi.incoming.empty()) {
            _capi.messageWaiting.reset();
            return kCapiQueueEmpty;
        }
        _capi.current = _capi.incoming.front();
        _capi.incoming.pop_front();
        if (_capi.incoming.empty()) {
            _capi.messageWaiting.reset();
        }
        *message = _capi.current.data();
        return 0;
    }
    std::uint32_t waitForSignal(std::uint32_t) override { return 0; }
    platform::WaitHandle messageWaitHandle(std::uint32_t) override {
        return _capi.messageWaiting.waitHandle();
    }
    void armMessageWait(std::uint32_t) override { ++_capi.arms; }

private:
    FakeCapi& _capi;
};
