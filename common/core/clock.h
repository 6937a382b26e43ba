#pragma once
#include <QDate>
#include <QDateTime>

namespace att {

// "Today" read through one seam, so a test can fix it.
class Clock {
public:
    static QDate today();
    static QDateTime now();
    static void setFixed(const QDateTime &t); // invalid value: back to the real clock
};

} // namespace att
