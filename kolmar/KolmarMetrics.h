/*
 * Gives the metrics that kolmar's two links share one set of names and help texts, so that both
 * sides use the same strings.
 */
#pragma once

// The families that kolmar's two links count into together, each side under its own labels.
inline constexpr const char* kKolmarMetricPrefix = "kolmar";
inline constexpr const char* kKolmarMessagesHelp =
    "Messages relayed: to_pbx data blocks handed to CAPI for the PBX (once each), to_client LAN messages "
    "written to the CSTA client";
inline constexpr const char* kKolmarBytesHelp = "Bytes of the messages counted in kolmar_messages_total";
// The TCP link registers this full name with "reason" as its label and counts no_client and
// client_not_reading under it.
inline constexpr const char* kKolmarDroppedMetric = "kolmar_messages_dropped_total";
inline constexpr const char* kKolmarDroppedHelp =
    "Messages dropped by design, by reason: no_client (a block from the PBX while no client is connected), "
    "client_not_reading (the client does not take its messages), pbx_backlog (writeBufferCapacity toward "
    "the PBX full), call_ended (messages for the PBX when the call ended), refused_by_pbx (the queue "
    "behind a block refused for good)";
