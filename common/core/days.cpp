#include "days.h"
#include <QLocale>

namespace att {

QString dayFormat(const QLocale &locale)
{
    const QString f = locale.dateFormat(QLocale::ShortFormat);
    // Month or weekday names ("16 Dec 2026" in the C locale) are longer than
    // the fields and the grid's day column allow: year/month/day instead.
    if (f.contains(QLatin1String("MMM")) || f.contains(QLatin1String("ddd"))) return QStringLiteral("yyyy/M/d");
    return f;
}

QString shortDateText(const QDate &d) { return QLocale().toString(d, dayFormat(QLocale())); }
QDate parseIsoDay(const QString &s)
{
    if (s.size() != 10) return {};
    return QDate::fromString(s, QStringLiteral("yyyy-MM-dd"));
}

} // namespace att
