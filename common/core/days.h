#pragma once
#include <QDate>
#include <QString>

namespace att {

// A day as the operator's locale writes it without the time of day.
QString shortDateText(const QDate &d);
// A "yyyy-MM-dd" day as the command line takes it; invalid otherwise.
QDate parseIsoDay(const QString &s);

} // namespace att
