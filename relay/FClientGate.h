#pragma once

#include "app/FMetrics.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

class ConfigurationProblems;
class FNumber;
class FString;
class FTimer;

// Who may connect to a link program's CSTA port, and the lines about those turned away.
//
// The allow-list ("cstaClientAllow") holds IPv4 addresses and prefixes ("10.1.2.3",
// "10.1.0.0/16") separated by blanks or commas; an empty list admits every address. Whoever holds
// the CSTA port steers the PBX, so a connection from elsewhere is closed by the caller at once,
// before anything is read from it.
//
// Refusals are written to the system log once per address and reason; further ones within a
// minute are only counted, and each minute that counted any ends with one line giving the count.
// A client that retries every few milliseconds thus neither floods Sys.log nor rotates the
// start-up lines out of it. At most kTrackedRefusals addresses are followed so; the refusals of
// any others (many addresses, each new) are only counted, and each minute that counted any ends
// with one line for them all. So the lines about refusals are bounded in total, as is the table,
// and each refusal costs the same whatever the table holds. The minutes run on the timers'
// clock, so the clock hook moves them.
class FClientGate : public FObject {
public:
    // The reason given for an address that is not on the list.
    static constexpr const char* kNotOnTheList = "its address is not in cstaClientAllow";
    // Length of one counting period.
    static constexpr double kSummarySeconds = 60;
    // Addresses (with their reason) followed one by one.
    static constexpr std::size_t kTrackedRefusals = 16;

    // Addresses whose bits under the mask equal network.
    struct Range {
        std::uint32_t network;
        std::uint32_t mask;
    };

    // Admits every address; programName starts every line ("Dravel", "Kolmar").
    explicit FClientGate(const char* programName);

    // The gate of the CSTA port on the setting "cstaClientAllow". Null, with the ERR0110 line,
    // when the list does not parse: the program must not run open to everyone instead. With the
    // WRN0112 line when it admits every address while the port listens on every interface.
    // Autoreleased.
    static FClientGate* cstaPortGate(const char* programName, int port);

    FString* className() override;
    // The summary timer: writes the counts of the periods that have ended.
    void processEvent(FEvent* event) override;

    // Takes a new list. The problem with it, and the list unchanged, when it does not parse;
    // empty when taken.
    std::string setAllowList(const char* list);
    bool admitsEveryAddress() const { return _allowed.empty(); }
    // Whether a peer's dotted address may connect.
    bool admits(const char* address) const;
    // Admits the peer, or writes its refusal (WRN0110, summarised) and answers false: the caller
    // then closes the connection at once.
    bool admit(FString* address, FNumber* port);
    // A connection refused for another reason (the slot is taken): the line "<program> refused
    // TCP-client <address>:<port>: <reason>", or only counted while that line is less than a
    // period old.
    void refuse(FString* address, FNumber* port, const char* reason);
    // Counts a refusal in "<program>_clients_refused_total" under the reason's label ("not_allowed",
    // "busy"); admit and refuse count their own.
    void countRefusal(const char* label) { _refusedClients.add(label); }
    const FMetric& refusedClients() const { return _refusedClients; }
    // The addresses (with their reason) followed one by one now.
    std::size_t trackedRefusals() const { return _refusals.size(); }
    // Writes the count of every period that has ended; with everything, of every period counting
    // anything, ended or not (at the program's end).
    void summarise(bool everything);

protected:
    ~FClientGate() override;

private:
    // An address and reason followed one by one, in the order of their periods' starts.
    struct Refusals {
        std::string address;
        std::string reason;
        double since;
        std::uint32_t count;
    };
    using Periods = std::list<Refusals>;

    // Whether a refusal opens a period and so gets its own line; otherwise it is counted.
    bool opensPeriod(const char* address, const char* reason);
    // Ends the oldest period: its line when it counted any, and a new period begins at the end of
    // the list; otherwise the address is forgotten, so that its next refusal gets a line of its
    // own.
    void endOldestPeriod(double now, bool keep);
    // The line for the refusals of addresses not followed one by one, when there were any.
    void endUntrackedPeriod(double now);
    // The timer is due when the oldest period ends; stopped when there is none.
    void armTimer();

    std::string _programName;
    std::vector<Range> _allowed;
    Periods _periods;
    std::unordered_map<std::string, Periods::iterator> _refusals;
    // Refusals of addresses beyond the followed ones, since the start of their period.
    std::uint32_t _untracked = 0;
    double _untrackedSince = 0;
    FRef<FTimer> _timer;
    FMetric _refusedClients;
};

// The keys of the CSTA port that guard who reaches the PBX: a line of one that cannot be read whole
// stops the start rather than leaving the port open.
inline constexpr const char* kCstaGuardingKeys[] = {"cstaClientAllow", "cstaLinkAddress"};

// The problem with an allow-list text, empty when it parses: addresses and IPv4 prefixes
// separated by blanks or commas, at least one of them (null: no list, every address). For the start-up check
// and the configuration check alike.
std::string clientAllowListProblem(const char* list);

// Takes a local address to listen on (a dotted IPv4 address) from the configuration file into the
// settings; anything else is refused (ERR0090): the port must not listen on every interface
// instead.
void readBindAddressSetting(ConfigurationProblems& problems, const char* key);

// Takes "cstaClientAllow" from the configuration file into the settings; a list that does not parse
// is refused (ERR0110), so the program neither starts nor passes its configuration check.
void readClientAllowSetting(ConfigurationProblems& problems, const char* programName);

// The setting "cstaLinkAddress" of a link program: the one local dotted IPv4 address its CSTA port
// listens on, so that the slot that opens the PBX line can be kept to a trusted interface; null
// for every address.
const char* cstaLinkAddress();
// " on <address>" when the CSTA port is bound to one address, else nothing: for the lines about
// the port. Autoreleased.
FString* cstaLinkAddressSuffix();
