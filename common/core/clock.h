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

// Makes local-time conversions cheap: without TZ the C library looks at
// /etc/localtime again on every conversion (one file status call per moment
// read, most of a summary's system time). Naming the same file in TZ keeps
// the same zone and lets the library read it once. Call first in main().
void settleLocalTimeZone();

} // namespace att
