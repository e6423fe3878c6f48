#pragma once

// The framework clock: seconds since 2001-01-01 00:00 UTC, millisecond resolution.
double currentTime();
// The same instant counted from 1970-01-01 00:00 UTC.
double currentUnixTime();
// The timers' clock: seconds, millisecond resolution, on a clock that setting the system's time
// does not move. Fire times, timer event time stamps and durations use it.
double timerTime();
