#!/usr/bin/env python3
"""Independent date oracle built on Python's datetime and zoneinfo.

Prints one case per line, tab-separated: kind, inputs..., expected. The C++ tests read these
lines and compare the library's results with them.

  ordinal   y m d                    -> proleptic Gregorian ordinal (0001-01-01 = 1) and the day
                                        number counted from 1899-12-30
  iso       text                     -> UTC milliseconds counted from 1899-12-30 00:00 (Python's
                                        fromisoformat; offsets applied)
  isoweek   year week                -> the day number of that ISO week's Monday, or "none"
  weekyear  year                     -> number of ISO weeks of the year, weekday of 1 January (1=Mon)
  strptime  format text              -> day number, or "none" when strptime refuses the text
  tzoffset  zone unix_seconds        -> minutes to add to local time to get UTC at that instant
  localutc  zone y m d h n s         -> the UTC day-number milliseconds of that local wall time
  localfold zone y m d h n s         -> the UTC day-number milliseconds of that wall time read with
                                        fold=0 (the reading before the change: the earlier instant
                                        of a repeated hour, the offset before a skipped hour), and
                                        the wall time that instant shows again; wall times around
                                        the zone's changes and random ones (seeded)
  gmtlocal  zone y m d h n s ms      -> the local day-number milliseconds of that UTC time, or
                                        "none" when its local date leaves the years 1 to 9999
  localgmt  zone y m d h n s ms      -> the UTC day-number milliseconds of that local time, or
                                        "none" when its UTC date leaves the years 1 to 9999
  rightlocal unix_ms                -> the local day-number milliseconds that TZ=right/Europe/Berlin
                                        shows for that count of seconds (a leap-second zone takes
                                        the count to include the leap seconds: the count less the
                                        leap seconds before it, from tzdata's leap-seconds.list,
                                        plus the zone's offset at the count, from zoneinfo; a leap
                                        second itself shows as 23:59:59), and 1 when that wall time
                                        reads back to the same count (0 for the second reading of
                                        a repeated hour and for a leap second)
  isowrite  y m d h n s ms           -> the ISO 8601 text of that wall time: the date alone at
                                        midnight, the time alone on 1899-12-30, else date "T"
                                        time with milliseconds and "Z"; then "yyyy-mm-dd hh:nn:ss"
  unix      value                    -> day-number milliseconds of a Unix time (seconds, or
                                        milliseconds above 999999999999)
"""
import datetime as dt
import random
from zoneinfo import ZoneInfo

EPOCH = dt.datetime(1899, 12, 30)
EPOCH_DATE = dt.date(1899, 12, 30)


def day_ms(naive):
    delta = naive - EPOCH
    return delta.days * 86400000 + delta.seconds * 1000 + delta.microseconds // 1000


def main():
    out = []
    for y, m, d in [(1, 1, 1), (1899, 12, 30), (1899, 12, 29), (1900, 3, 1), (1970, 1, 1),
                    (2000, 2, 29), (2023, 5, 6), (2026, 12, 31), (9999, 12, 31)]:
        date = dt.date(y, m, d)
        out.append(("ordinal", y, m, d, date.toordinal(), (date - EPOCH_DATE).days))

    for text in ["2023-05-06T12:00:00+02:00", "2023-05-06T12:00:00Z", "2023-05-06T12:00:00",
                 "2023-05-06T12:00:00.250-05:30", "20230506T235959+0100", "2023-05-06T00:30:00+01:00",
                 "1899-12-30T06:00:00", "1850-01-01T12:00:00-03:00", "2023-12-31T23:00:00-02:00",
                 "2024-02-29T12:34:56.789+14:00"]:
        parsed = dt.datetime.fromisoformat(text)
        if parsed.tzinfo is not None:
            parsed = parsed.astimezone(dt.timezone.utc).replace(tzinfo=None)
        out.append(("iso", text, day_ms(parsed)))

    years = list(range(2015, 2032)) + [1, 1899, 9999]
    for year in sorted(set(years + [y - 1 for y in years if y > 1])):
        out.append(("weekyear", year, dt.date(year, 12, 28).isocalendar()[1], dt.date(year, 1, 1).isoweekday()))
    for year in years:
        for week in range(1, 54):
            try:
                monday = dt.date.fromisocalendar(year, week, 1)
                out.append(("isoweek", year, week, (monday - EPOCH_DATE).days))
            except ValueError:
                out.append(("isoweek", year, week, "none"))

    for fmt, text in [("%d.%m.%Y", "06.05.2023"), ("%Y-%m-%d", "2023-05-06"), ("%m/%d/%Y", "12/31/1999"),
                      ("%d.%m.%Y", "31.02.2023"), ("%d.%m.%Y", "29.02.2024"), ("%Y-%m-%d", "0001-01-01"),
                      ("%d.%m.%Y", "1.1.2000"), ("%Y-%m-%d", "2023-13-01")]:
        try:
            out.append(("strptime", fmt, text, (dt.datetime.strptime(text, fmt).date() - EPOCH_DATE).days))
        except ValueError:
            out.append(("strptime", fmt, text, "none"))

    for zone in ["Europe/Berlin", "America/New_York", "Asia/Kolkata", "UTC"]:
        for secs in [1672531200, 1688169600, 1711846799, 1711846800]:  # January, July, either side of a DST switch
            offset = dt.datetime.fromtimestamp(secs, ZoneInfo(zone)).utcoffset()
            out.append(("tzoffset", zone, secs, -int(offset.total_seconds() // 60)))
        for wall in [(2023, 1, 15, 12, 0, 0), (2023, 7, 15, 12, 0, 0), (1995, 6, 1, 3, 30, 0)]:
            local = dt.datetime(*wall, tzinfo=ZoneInfo(zone))
            utc = local.astimezone(dt.timezone.utc).replace(tzinfo=None)
            out.append(("localutc", zone, *wall, day_ms(utc)))
    # The whole calendar: before the zone's first rule (local mean time), around the ends of a
    # nanosecond count since 1970 (1677/2262), and the last year.
    for wall in [(1, 1, 1, 12, 0, 0), (1800, 7, 1, 12, 0, 0), (2262, 4, 11, 23, 47, 16), (2262, 7, 1, 12, 0, 0),
                 (2263, 1, 15, 12, 0, 0), (9999, 12, 31, 12, 30, 0)]:
        local = dt.datetime(*wall, tzinfo=ZoneInfo("Europe/Berlin"))
        utc = local.astimezone(dt.timezone.utc).replace(tzinfo=None)
        out.append(("localutc", "Europe/Berlin", *wall, day_ms(utc)))

    for wall in [(2023, 5, 6, 0, 0, 0, 0), (2023, 5, 6, 12, 0, 0, 0), (2023, 5, 6, 14, 30, 0, 250),
                 (1899, 12, 30, 12, 0, 0, 0), (1899, 12, 30, 23, 59, 59, 0), (1, 1, 1, 0, 0, 0, 0),
                 (9999, 12, 31, 23, 59, 59, 999), (1850, 6, 1, 6, 0, 1, 0), (2024, 2, 29, 7, 8, 9, 10)]:
        moment = dt.datetime(*wall[:6], wall[6] * 1000)
        if moment.time() == dt.time(0):
            iso = moment.date().isoformat()
        elif moment.date() == EPOCH_DATE:
            iso = moment.time().isoformat(timespec="seconds")
        else:
            iso = moment.isoformat(timespec="milliseconds") + "Z"
        out.append(("isowrite", *wall, iso, f"{moment.year:04d}-{moment:%m-%d %H:%M:%S}"))

    unix_epoch = dt.datetime(1970, 1, 1)
    for value in [0, 1, -86400, 1000000000, 253402300799, 1000000000000, 1683374400123, -2208988800]:
        if value > 999999999999:
            moment = unix_epoch + dt.timedelta(milliseconds=value)
        else:
            moment = unix_epoch + dt.timedelta(seconds=value)
        out.append(("unix", value, day_ms(moment)))

    out.extend(fold_rows(random.Random(20241027)))
    out.extend(gmt_local_rows(random.Random(99991231)))
    out.extend(right_zone_rows(random.Random(20161231)))

    for row in out:
        print("\t".join(str(x) for x in row))


# Zones with changes of an hour, half an hour (Lord Howe), south of the equator (Sydney) and at
# midnight (Santiago); the years reach back before 1970 and far past 2038.
FOLD_ZONES = ["Europe/Berlin", "America/New_York", "Australia/Sydney", "Australia/Lord_Howe",
              "Europe/London", "America/Santiago"]
FOLD_YEARS = [1965, 1996, 2024, 2026, 2041, 2100, 2500]


def changes(zone, year):
    """The UTC instants in the year at which the zone's offset changes (to the hour)."""
    tz = ZoneInfo(zone)
    start = dt.datetime(year, 1, 1, tzinfo=dt.timezone.utc)
    found, last = [], start.astimezone(tz).utcoffset()
    for hour in range(1, 366 * 24):
        moment = start + dt.timedelta(hours=hour)
        offset = moment.astimezone(tz).utcoffset()
        if offset != last:
            found.append((moment, last, offset))
            last = offset
    return found


def local_row(zone, wall):
    tz = ZoneInfo(zone)
    naive = dt.datetime(*wall)
    utc = naive.replace(tzinfo=tz, fold=0).astimezone(dt.timezone.utc).replace(tzinfo=None)
    back = utc.replace(tzinfo=dt.timezone.utc).astimezone(tz).replace(tzinfo=None)
    return ("localfold", zone, *wall, day_ms(utc), day_ms(back))


def fold_rows(rng):
    rows = []
    for zone in FOLD_ZONES:
        for year in FOLD_YEARS:
            for moment, before, after in changes(zone, year):
                # Wall times from two hours before the change to two hours after it, read locally.
                local_change = (moment + before).replace(tzinfo=None)
                for _ in range(24):
                    wall = local_change + dt.timedelta(minutes=rng.randint(-150, 150), seconds=rng.randint(0, 59))
                    rows.append(local_row(zone, (wall.year, wall.month, wall.day, wall.hour, wall.minute, wall.second)))
        for _ in range(150):
            day = dt.date(1, 1, 1) + dt.timedelta(days=rng.randint(1, 3652056))
            rows.append(local_row(zone, (day.year, day.month, day.day, rng.randint(0, 23), rng.randint(0, 59),
                                         rng.randint(0, 59))))
    return rows


def gmt_local_rows(rng):
    rows = []
    first, last = dt.datetime(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59)
    for zone in ["Europe/Berlin", "America/New_York", "Pacific/Kiritimati", "Pacific/Niue", "Asia/Kolkata", "UTC"]:
        tz = ZoneInfo(zone)
        moments = [first, last, first + dt.timedelta(hours=12), last - dt.timedelta(hours=12)]
        for _ in range(60):
            moments.append(first + dt.timedelta(seconds=rng.randint(0, 2 * 86400)))
            moments.append(last - dt.timedelta(seconds=rng.randint(0, 2 * 86400)))
            moments.append(first + dt.timedelta(seconds=rng.randint(0, int((last - first).total_seconds()))))
        for moment in moments:
            ms = rng.randint(0, 999)
            try:
                local = moment.replace(tzinfo=dt.timezone.utc).astimezone(tz).replace(tzinfo=None)
                expected = day_ms(local) + ms
            except OverflowError:
                expected = "none"
            rows.append(("gmtlocal", zone, moment.year, moment.month, moment.day, moment.hour, moment.minute,
                         moment.second, ms, expected))
            # The same wall time read as local time, to GMT.
            try:
                utc = moment.replace(tzinfo=tz).astimezone(dt.timezone.utc).replace(tzinfo=None)
                expected = day_ms(utc) + ms
            except OverflowError:
                expected = "none"
            rows.append(("localgmt", zone, moment.year, moment.month, moment.day, moment.hour, moment.minute,
                         moment.second, ms, expected))
    return rows


def leap_second_counts():
    """The counts (seconds since 1970 with the leap seconds included, as a leap-second zone reads
    them) at which the leap seconds stand, from tzdata's list: the k-th (from 1) stands at the
    POSIX time of the midnight after it plus k - 1."""
    counts = []
    with open("/usr/share/zoneinfo/leap-seconds.list") as f:
        entries = [line.split() for line in f if line.strip() and not line.startswith("#")]
    ntp_to_unix = 2208988800
    for k, entry in enumerate(entries[1:], start=1):  # the first entry is the 1972 base, no leap
        counts.append(int(entry[0]) - ntp_to_unix + k - 1)
    return counts


def right_zone_rows(rng):
    # zoneinfo reads the zone's changes from the right/ file itself (they are counted with the
    # leap seconds there) but leaves its leap seconds out: those come from the list.
    right = ZoneInfo("right/Europe/Berlin")
    leaps = leap_second_counts()
    unix_epoch = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    counts = []
    for leap in leaps:
        counts.extend(leap + d for d in (-2, -1, 0, 1, 2))
    first = int((dt.datetime(1, 1, 2, tzinfo=dt.timezone.utc) - unix_epoch).total_seconds())
    last = int((dt.datetime(9999, 12, 30, tzinfo=dt.timezone.utc) - unix_epoch).total_seconds())
    for _ in range(1000):
        counts.append(rng.randint(first, last))
    for _ in range(1500):
        counts.append(rng.randint(0, 2 ** 31))  # 1970 to 2038, where the leap seconds lie
    for year in (1996, 2016, 2017, 2024, 2037):  # around the changes of daylight-saving time
        for moment, _, _ in changes("Europe/Berlin", year):
            posix = int((moment - unix_epoch).total_seconds())
            before = sum(1 for leap in leaps if leap < posix)
            for _ in range(40):
                counts.append(posix + before + rng.randint(-5400, 5400))
    rows = []
    for count in counts:
        ms = count * 1000 + rng.randint(0, 999)
        passed = sum(1 for leap in leaps if leap < count)
        is_leap = count in leaps
        # A leap second shows the second before it again.
        posix = count - passed - (1 if is_leap else 0)
        zoned = (unix_epoch + dt.timedelta(seconds=count)).astimezone(right)
        wall = (dt.datetime(1970, 1, 1) + dt.timedelta(seconds=posix, milliseconds=ms - count * 1000) +
                zoned.utcoffset())
        rows.append(("rightlocal", ms, day_ms(wall), 0 if is_leap or zoned.fold else 1))
    return rows


if __name__ == "__main__":
    main()
