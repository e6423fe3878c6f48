/*
 * Converts both kinds of log time stamp to milliseconds since 1970-01-01 UTC, and such a count
 * back to ISO 8601 text. Small readers take a string and a position and move the position past
 * what they accept; isoTimeAt and secondsStampAt are put together from them. After a failed read
 * the position may stand in the middle of a stamp, so a caller must drop it, as lineStamp and
 * parseIsoTime do. The calendar is worked out in whole days, without the system's time zone.
 */
#include "dravel/trace/LogTime.h"

#include <cstdio>

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the origin of the "seconds" stamps.
constexpr std::int64_t kEpoch2001 = 978307200;
constexpr std::int64_t kMillisPerDay = 86400000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day at the end of a year; January and
    // February belong to the year before. 2001-01-01 thus lies in year 2000: era 5, dayOfYear 306,
    // and 5 * 146097 + 306 - 719468 = 11323 days, which times 86400 is kEpoch2001.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too, which keeps yearOfEra within 0 to 399.
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    std::int64_t yearOfEra = year - era * 400;
    std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of daysFromCivil, with the same years from March: day 11323 gives era 5, dayOfEra
// 306 and monthIndex 10, hence 2001-01-01.
CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    std::int64_t dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing; otherwise the last day of a leap year would count
    // to the next year. Day 1460 of an era gives (1460 - 1) / 365 = 3, not 4.
    std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    unsigned day = unsigned(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    unsigned month = unsigned(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Reads exactly count digits at text[at]; advances at.
std::optional<int> digits(const std::string& text, std::size_t& at, std::size_t count) {
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[at + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    at += count;
    return value;
}

bool take(const std::string& text, std::size_t& at, char expected) {
    if (at < text.size() && text[at] == expected) {
        ++at;
        return true;
    }
    return false;
}

// Milliseconds of ".fff..." at text[at] (none present: 0); advances at.
int fraction(const std::string& text, std::size_t& at) {
    if (!take(text, at, '.')) {
        return 0;
    }
    int millis = 0;
    std::size_t count = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count) {
        // Digits after the third are passed over but not counted, so at ends behind them:
        // ".847000" gives 847. The loop below fills up short fractions: ".5" gives 500.
        if (count < 3) {
            millis = millis * 10 + (text[at] - '0');
        }
    }
    for (; count < 3; ++count) {
        millis *= 10;
    }
    return millis;
}

// The offset "Z", "+hh:mm", "-hh:mm" (or "+hhmm") in minutes east of UTC; 0 when none is there
// and optional is set.
std::optional<int> offsetMinutes(const std::string& text, std::size_t& at, bool optional) {
    if (take(text, at, 'Z')) {
        return 0;
    }
    int sign = 0;
    if (take(text, at, '+')) {
        sign = 1;
    } else if (take(text, at, '-')) {
        sign = -1;
    } else {
        return optional ? std::optional<int>(0) : std::nullopt;
    }
    auto hours = digits(text, at, 2);
    take(text, at, ':');
    auto minutes = digits(text, at, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    // "+01:00" gives 60, which isoTimeAt subtracts: 21:40 at that offset is 20:40 UTC.
    return sign * (*hours * 60 + *minutes);
}

// Date and time from text[at] on; offsetOptional: no offset means UTC. Advances at.
std::optional<std::int64_t> isoTimeAt(const std::string& text, std::size_t& at, bool offsetOptional) {
    auto year = digits(text, at, 4);
    bool dash1 = take(text, at, '-');
    auto month = digits(text, at, 2);
    bool dash2 = take(text, at, '-');
    auto day = digits(text, at, 2);
    bool separator = take(text, at, 'T') || take(text, at, ' ');
    auto hour = digits(text, at, 2);
    bool colon = take(text, at, ':');
    auto minute = digits(text, at, 2);
    // The reads above run on after a failure; this one check refuses the time if a single part is
    // missing.
    if (!year || !dash1 || !month || !dash2 || !day || !separator || !hour || !colon || !minute) {
        return std::nullopt;
    }
    int second = 0;
    if (take(text, at, ':')) {
        auto seconds = digits(text, at, 2);
        if (!seconds) {
            return std::nullopt;
        }
        second = *seconds;
    }
    int millis = fraction(text, at);
    auto offset = offsetMinutes(text, at, offsetOptional);
    // Second 60 is let in for leap seconds and counts as second 0 of the next minute.
    if (!offset || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    std::int64_t days = daysFromCivil(*year, unsigned(*month), unsigned(*day));
    std::int64_t minutes = std::int64_t(*hour) * 60 + *minute - *offset;
    return days * kMillisPerDay + (minutes * 60 + second) * 1000 + millis;
}

// "819096424.847000" at the start of line; advances at.
std::optional<std::int64_t> secondsStampAt(const std::string& line, std::size_t& at) {
    std::int64_t seconds = 0;
    std::size_t start = at;
    // The limit of 15 digits keeps the milliseconds within 64 bits. A longer number is refused
    // below, since a digit then stands where the '.' must be.
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9' && at - start < 15; ++at) {
        seconds = seconds * 10 + (line[at] - '0');
    }
    if (at == start || at >= line.size() || line[at] != '.') {
        return std::nullopt;
    }
    int millis = fraction(line, at);
    return (seconds + kEpoch2001) * 1000 + millis;
}

} // namespace

std::optional<LineStamp> lineStamp(const std::string& line) {
    std::size_t at = 0;
    // A '-' after four characters tells the ISO form, which must carry its offset here.
    std::optional<std::int64_t> time =
        line.size() > 4 && line[4] == '-' ? isoTimeAt(line, at, false) : secondsStampAt(line, at);
    if (!time || line.compare(at, 2, ": ") != 0) {
        return std::nullopt;
    }
    return LineStamp{*time, at + 2};
}

std::optional<std::int64_t> parseIsoTime(const std::string& text) {
    std::size_t at = 0;
    std::optional<std::int64_t> time = isoTimeAt(text, at, true);
    if (!time || at != text.size()) {
        return std::nullopt;
    }
    return time;
}

std::string isoTimeText(std::int64_t time) {
    // Rounds down, so that a time before 1970 gets the day it falls in: -1 gives day -1 and
    // 86399999 ms, which is 1969-12-31T23:59:59.999Z.
    std::int64_t days = time >= 0 ? time / kMillisPerDay : (time - kMillisPerDay + 1) / kMillisPerDay;
    std::int64_t inDay = time - days * kMillisPerDay;
    CivilDate date = civilFromDays(days);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(date.year), date.month, date.day, int(inDay / 3600000),
                  int(inDay / 60000 % 60), int(inDay / 1000 % 60), int(inDay % 1000));
    return text;
}
