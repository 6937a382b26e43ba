#pragma once
#include <QDate>
#include <QDateTime>
#include <QVariant>
#include <QLocale>
#include <QString>

namespace att {

// A day as the operator's locale writes it without the time of day.
// The short day form of a locale when it is all digits; yyyy/M/d where the
// locale's short form spells out a month or weekday.
QString dayFormat(const QLocale &locale);
// A day in dayFormat of the current locale.
QString shortDateText(const QDate &d);
// A "yyyy-MM-dd" day as the command line takes it; invalid otherwise.
QDate parseIsoDay(const QString &s);

// Reads a day or moment column whatever the driver hands back.
QDate dayFromVariant(const QVariant &v);
// Moments are wall-clock values: the day and time as a terminal or a file
// wrote them, read and compared as they stand, never through the local time
// zone (where a daylight-saving change would drop or double an hour).
QDateTime momentFromVariant(const QVariant &v);
QDateTime wallClock(const QDate &d, const QTime &t);
// The stored text forms: "yyyy-MM-dd" and "yyyy-MM-dd HH:mm:ss".
QString isoDayText(const QDate &d);
QString isoMomentText(const QDateTime &t);

// A range of days longer than this is most likely a typing slip (a year
// typed wrong): a summary, view, export or deletion over one is done only
// when the operator confirms it (--yes, or the window's question).
constexpr qint64 kLongRangeDays = 400;
inline qint64 rangeDays(const QDate &from, const QDate &to)
{
    return from.daysTo(to) + 1;
}
// "from---to 共 N 天，超過 400 天" in the operator's day form; empty when
// the range is not that long.
QString longRangeText(const QDate &from, const QDate &to);

} // namespace att
