/*
 * Decides which IPv4 peers may connect and keeps the log lines about refusals bounded. The list
 * text is parsed into pairs of network and mask; admit tests a peer against them, and both admit
 * and refuse ask opensPeriod whether a refusal gets a line or is just counted. Periods sit in a
 * list ordered by start time, with a map from address and reason to the list node, and the two
 * must change together. A timer calls summarise, which closes the periods that are over.
 */
#include "relay/FClientGate.h"

#include "app/ConfigurationProblems.h"
#include "app/DottedAddress.h"
#include "app/FApplication.h"
#include "app/FConfig.h"
#include "events/FEvent.h"
#include "events/FTimer.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FSettings.h"
#include "foundation/FString.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

constexpr int kAddressBits = 32;
// The timers' clock counts milliseconds: a period that ends within one has ended.
constexpr double kClockResolution = 0.001;

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == ',';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The bits of a prefix, 0 to 32; -1 for anything else.
int parsePrefixLength(std::string_view text) {
    // At most two digits keep the sum below 100, so it cannot overflow: "16" gives 1, then 16,
    // while "33" exceeds the limit and gives -1. An entry that ends in "/" arrives here as empty
    // text and gives -1 too.
    if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), isDigit)) {
        return -1;
    }
    int bits = 0;
    for (char c : text) {
        bits = bits * 10 + (c - '0');
    }
    return bits <= kAddressBits ? bits : -1;
}

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// One entry of the list; the problem with it, empty when it parses.
std::string parseEntry(std::string_view entry, FClientGate::Range* range) {
    std::size_t slash = entry.find('/');
    std::uint32_t address = 0;
    // Without a slash, find gives npos and substr takes the whole entry.
    if (!parseDottedAddress(entry.substr(0, slash), &address)) {
        return quoted(entry) + " is not an IPv4 address or prefix (such as 10.1.2.3 or 10.1.0.0/16)";
    }
    int bits = kAddressBits;
    if (slash != std::string_view::npos) {
        bits = parsePrefixLength(entry.substr(slash + 1));
        if (bits < 0) {
            return quoted(entry) + ": the prefix length after \"/\" must be 0 to 32";
        }
    }
    std::uint32_t mask = bits == 0 ? 0 : 0xffffffffU << (kAddressBits - bits);
    *range = FClientGate::Range{address & mask, mask};
    return "";
}

// The entries of a list, or the problem with the first one that does not parse.
std::string parseList(const char* list, std::vector<FClientGate::Range>* ranges) {
    // Null and a text of separators alone both end with no ranges and no problem;
    // clientAllowListProblem tells them apart. On a problem, ranges already holds the entries
    // before the bad one, so callers pass a vector they can throw away.
    std::string_view text(list != nullptr ? list : "");
    std::size_t at = 0;
    while (at < text.size()) {
        if (isSeparator(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !isSeparator(text[end])) {
            ++end;
        }
        FClientGate::Range range{};
        std::string problem = parseEntry(text.substr(at, end - at), &range);
        if (!problem.empty()) {
            return problem;
        }
        ranges->push_back(range);
        at = end;
    }
    return "";
}

bool listensOnEveryInterface() {
    const char* address = cstaLinkAddress();
    return address == nullptr || std::strcmp(address, "0.0.0.0") == 0;
}

int portOf(FNumber* port) {
    return port != nullptr ? port->intValue() : 0;
}

bool periodEnded(double since, double now) {
    // The tolerance lets a timer that fires a fraction early still close its period: 59.9995
    // seconds count as 60. Without it, summarise would find nothing due and arm the timer again
    // for the remainder.
    return now - since >= FClientGate::kSummarySeconds - kClockResolution;
}

} // namespace

std::string clientAllowListProblem(const char* list) {
    std::vector<FClientGate::Range> ranges;
    std::string problem = parseList(list, &ranges);
    // Written down, the key means a list: one with nothing on it must not open the door.
    if (problem.empty() && list != nullptr && ranges.empty()) {
        return "it names no address or prefix (leave the key out to admit every address)";
    }
    return problem;
}

FClientGate::FClientGate(const char* programName)
    : _programName(programName),
      _refusedClients(
          metricPrefix(programName) + "_clients_refused_total",
          "TCP clients refused on the CSTA port: not_allowed (address not in cstaClientAllow), busy "
          "(another client is served or the last one's messages still leave)",
          MetricType::counter, "reason") {
    _refusedClients.declare("not_allowed");
    _refusedClients.declare("busy");
}

FClientGate::~FClientGate() {
    // A firing already posted must not reach a gate that is gone.
    if (_timer) {
        _timer->stop();
    }
}

FClientGate* FClientGate::cstaPortGate(const char* programName, int port) {
    FString* value = textSetting("cstaClientAllow");
    const char* list = value != nullptr ? value->cString() : nullptr;
    FRef<FClientGate> gate(new FClientGate(programName));
    std::string problem = clientAllowListProblem(list);
    if (!problem.empty()) {
        gSysLog->log("(ERR0110)%s: invalid cstaClientAllow \"%s\": %s. Exiting.\n", programName,
                     printableText(list).c_str(), problem.c_str());
        return nullptr;
    }
    // The result can be ignored, as the same parser has just accepted this text.
    gate->setAllowList(list);
    if (gate->admitsEveryAddress() && listensOnEveryInterface()) {
        gSysLog->log("(WRN0112)%s: the CSTA port %d listens on every interface and cstaClientAllow is empty: "
                     "any host that reaches it can take the CSTA link. Set cstaClientAllow to the CSTA "
                     "server's address, or cstaLinkAddress to a trusted interface\n",
                     programName, port);
    }
    return gate.autorelease();
}

FString* FClientGate::className() {
    return checkedClassName("FClientGate");
}

void FClientGate::processEvent(FEvent* event) {
    if (event != nullptr && event->type() == TIMER_EVENT) {
        summarise(false);
    }
}

std::string FClientGate::setAllowList(const char* list) {
    // Parsed into a local vector so that a bad list leaves the old one in force. Unlike
    // clientAllowListProblem, this takes a text with no entries, which then admits every address.
    std::vector<Range> ranges;
    std::string problem = parseList(list, &ranges);
    if (problem.empty()) {
        _allowed = std::move(ranges);
    }
    return problem;
}

bool FClientGate::admits(const char* address) const {
    if (_allowed.empty()) {
        return true;
    }
    std::uint32_t peer = 0;
    // With a list in force, a missing or unreadable peer address is refused.
    if (address == nullptr || !parseDottedAddress(address, &peer)) {
        return false;
    }
    return std::any_of(_allowed.begin(), _allowed.end(),
                       [peer](const Range& range) { return (peer & range.mask) == range.network; });
}

bool FClientGate::admit(FString* address, FNumber* port) {
    const char* peer = address != nullptr ? address->cString() : "";
    if (admits(peer)) {
        return true;
    }
    // Counted before opensPeriod is asked, so the metric includes the refusals that get no line.
    countRefusal("not_allowed");
    if (opensPeriod(peer, kNotOnTheList)) {
        gSysLog->log("(WRN0110)%s refused TCP-client %s:%d: %s\n", _programName.c_str(), peer, portOf(port),
                     kNotOnTheList);
    }
    return false;
}

void FClientGate::refuse(FString* address, FNumber* port, const char* reason) {
    const char* peer = address != nullptr ? address->cString() : "";
    // The label is fixed, whatever reason says; reason goes into the line and the table key.
    countRefusal("busy");
    if (opensPeriod(peer, reason)) {
        gSysLog->logEvent("%s refused TCP-client %s:%d: %s\n", _programName.c_str(), peer, portOf(port),
                          reason);
    }
}

namespace {

std::string tableKey(const std::string& address, const std::string& reason) {
    // The newline keeps the two parts apart. An address refused for two reasons has two keys, and
    // so two periods.
    return address + '\n' + reason;
}

} // namespace

bool FClientGate::opensPeriod(const char* address, const char* reason) {
    double now = timerTime();
    // Periods that have ended are closed first, so that this refusal counts in its own.
    while (!_periods.empty() && periodEnded(_periods.front().since, now)) {
        // The front is the oldest, so checking it suffices. A period with a count restarts at now
        // and moves to the back, which lets the loop end. Say a line was written at 0 s, 5 repeats
        // followed, and the next refusal comes at 61 s before the timer has fired: the summary
        // says 5 more times, and this refusal is the first one counted in the period that starts
        // at 61.
        endOldestPeriod(now, true);
    }
    if (_untracked > 0 && periodEnded(_untrackedSince, now)) {
        endUntrackedPeriod(now);
    }
    auto entry = _refusals.find(tableKey(address, reason));
    if (entry != _refusals.end()) {
        ++entry->second->count;
        return false;
    }
    if (_refusals.size() >= kTrackedRefusals) {
        // With 16 pairs followed, a new one is added to a shared count, whose period starts at its
        // first refusal. No followed pair is evicted to make room.
        if (_untracked++ == 0) {
            _untrackedSince = now;
        }
        armTimer();
        return false;
    }
    _periods.push_back(Refusals{address, reason, now, 0});
    // A list iterator stays valid while other nodes come and go, so the map can hold it.
    _refusals.emplace(tableKey(address, reason), std::prev(_periods.end()));
    armTimer();
    return true;
}

void FClientGate::summarise(bool everything) {
    double now = timerTime();
    while (!_periods.empty() && (everything || periodEnded(_periods.front().since, now))) {
        // With everything, keep is false and each pass removes a period, so the loop ends. Keeping
        // one would put it back in the list while the loop's condition still held.
        endOldestPeriod(now, !everything);
    }
    if (_untracked > 0 && (everything || periodEnded(_untrackedSince, now))) {
        endUntrackedPeriod(now);
    }
    armTimer();
}

void FClientGate::endOldestPeriod(double now, bool keep) {
    auto oldest = _periods.begin();
    // Built before the node is erased, since address and reason live in it.
    std::string key = tableKey(oldest->address, oldest->reason);
    if (oldest->count > 0) {
        gSysLog->log("(WRN0111)%s refused TCP-client %s %u more time%s in the last %.0f seconds: %s\n",
                     _programName.c_str(), oldest->address.c_str(), oldest->count,
                     oldest->count == 1 ? "" : "s", now - oldest->since, oldest->reason.c_str());
        if (keep) {
            oldest->since = now;
            oldest->count = 0;
            // splice relinks the node without copying it, so the iterator in _refusals still
            // points to it. The back is its place because its start is now the latest.
            _periods.splice(_periods.end(), _periods, oldest);
            return;
        }
    }
    _refusals.erase(key);
    _periods.erase(oldest);
}

void FClientGate::endUntrackedPeriod(double now) {
    gSysLog->log("(WRN0113)%s refused TCP-clients %u more time%s in the last %.0f seconds from addresses not "
                 "named one by one (more than %u addresses were refused)\n",
                 _programName.c_str(), _untracked, _untracked == 1 ? "" : "s", now - _untrackedSince,
                 static_cast<unsigned>(kTrackedRefusals));
    // Zero also means that no shared period is running; the next such refusal sets a new start.
    _untracked = 0;
}

void FClientGate::armTimer() {
    if (_periods.empty() && _untracked == 0) {
        if (_timer) {
            _timer->stop();
        }
        return;
    }
    // Followed periods restart on their own, so the shared one may have begun before the oldest of
    // them; the earlier start decides.
    double oldest = _periods.empty() ? _untrackedSince : _periods.front().since;
    if (_untracked > 0) {
        oldest = std::min(oldest, _untrackedSince);
    }
    // A period begun at 100 and looked at when the clock says 130 is due in 30 seconds. An overdue
    // one gives 0 rather than a negative delay.
    double delay = std::max(0.0, oldest + kSummarySeconds - timerTime());
    if (!_timer) {
        _timer.reset(new FTimer(this, delay));
    }
    // Moved only when the due time changes: a refusal that changes nothing costs no requeue.
    if (_timer->isQueued() && std::abs(_timer->fireTime() - (timerTime() + delay)) < kClockResolution) {
        return;
    }
    _timer->setDelay(delay);
    _timer->start();
}

void readBindAddressSetting(ConfigurationProblems& problems, const char* key) {
    FString* address = gConfig != nullptr ? gConfig->valueForKey(key) : nullptr;
    if (address == nullptr) {
        return;
    }
    // Refused text is not stored, so the setting stays as it was and the refusal handed to
    // problems is what reports it.
    if (!isDottedAddress(address->cString())) {
        problems.refusal(
            "(ERR0090)Invalid value for key %s: \"%s\" is not a dotted IPv4 address (the key takes "
            "a local address such as 127.0.0.1); the program cannot start without a valid one\n",
            key, address->cString());
        return;
    }
    gSettings->setObjectForKey(address, FString::stringWithCString(key));
}

void readClientAllowSetting(ConfigurationProblems& problems, const char* programName) {
    FString* list = gConfig != nullptr ? gConfig->valueForKey("cstaClientAllow") : nullptr;
    if (list == nullptr) {
        return;
    }
    // Stored before the check, so a bad list stays in the settings, where cstaPortGate parses it
    // again and gives no gate.
    gSettings->setObjectForKey(list, FString::stringWithCString("cstaClientAllow"));
    std::string problem = clientAllowListProblem(list->cString());
    if (!problem.empty()) {
        problems.refusal("(ERR0110)%s: invalid cstaClientAllow \"%s\": %s. Exiting.\n", programName,
                         list->cString(), problem.c_str());
    }
}

const char* cstaLinkAddress() {
    FString* value = textSetting("cstaLinkAddress");
    return value != nullptr ? value->cString() : nullptr;
}

FString* cstaLinkAddressSuffix() {
    const char* address = cstaLinkAddress();
    return FString::stringWithFormat("%s%s", address != nullptr ? " on " : "",
                                     address != nullptr ? address : "");
}
