#pragma once
#include <QDate>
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

} // namespace att
