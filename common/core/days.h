#pragma once
#include <QDate>
#include <QString>

namespace att {

// A day as the operator's locale writes it without the time of day.
QString shortDateText(const QDate &d);
// ISO form used by the command line and the stored SQLite text.
QString isoDay(const QDate &d);
QDate parseIsoDay(const QString &s);

} // namespace att
