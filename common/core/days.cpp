#include "days.h"
#include <QLocale>

namespace att {

QString shortDateText(const QDate &d) { return QLocale().toString(d, QLocale::ShortFormat); }
QDate parseIsoDay(const QString &s)
{
    if (s.size() != 10) return {};
    return QDate::fromString(s, QStringLiteral("yyyy-MM-dd"));
}

} // namespace att
