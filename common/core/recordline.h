#pragma once
// The record line, as terminals and record files hold punches: 2 hex digits
// terminal address, 6 characters card number, yyMMddHHmm (century 20). Only
// the first 18 characters count. Read by the import, written by the
// terminal links, the emulated terminal and the demonstration site.
#include <QDateTime>
#include <QString>

namespace att {

// The two callers' moment patterns; both denote the same moment.
inline QString terminalPattern()
{
    return QStringLiteral("yyyy-MM-dd hh:mm");
}
inline QString textFilePattern()
{
    return QStringLiteral("yyyy/mm/dd hh:mm");
}

struct RecoRecord {
    QString addr;     // positions 1-2, as they stand
    QString cardid;   // positions 3-8, as they stand
    QString datadate; // "20yy-MM-dd"
    QDateTime moment; // to the minute
};

// Splits a line; false (with the reason) when positions 9-18 are no valid
// date and time.
bool ParseRecoLine(const QString &line, const QString &pattern, RecoRecord *out, QString *why);

// The terminal address as a number 0-255; -1 when it is not hexadecimal.
int recoAddress(const QString &addr);

// The record line of one punch (the moment to the minute).
QString recordLine(int addr, const QString &card, const QDateTime &moment);

} // namespace att
