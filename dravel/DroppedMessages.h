#pragma once

// Both of Dravel's links count the messages they drop by design in one metric, each under its
// reasons.
inline constexpr const char* kDroppedMessagesMetric = "dravel_messages_dropped_total";
inline constexpr const char* kDroppedMessagesHelp =
    "Messages dropped by design, by reason: empty_message (an empty message from the client), pbx_backlog "
    "(writeBufferCapacity toward the PBX full), link_reset and shutdown (frames for the PBX that had not "
    "left or not been acknowledged), no_client (a message from the PBX while no client is served), "
    "client_not_reading (writeBufferCapacity toward the client full)";
