#include "platform/Journal.h"

namespace platform {

// Windows has no journal behind the standard streams; the service reports to the event log.
bool isJournalStream(StandardStream) {
    return false;
}

} // namespace platform
