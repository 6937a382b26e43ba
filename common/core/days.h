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

} // namespace att
