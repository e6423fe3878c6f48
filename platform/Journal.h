#pragma once

namespace platform {

enum class StandardStream { output, error };

// Whether the stream goes to the system journal, which stamps and ranks every line itself
// (systemd's JOURNAL_STREAM names the stream it connected). Looked at once per stream.
bool isJournalStream(StandardStream stream);

} // namespace platform
