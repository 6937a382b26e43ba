#pragma once
// Punch-record lines into InOutReco, each record stored once.
//
// A record line: 2 hex digits terminal address, 6 characters card number,
// yyMMddHHmm (century 20). Only the first 18 characters count.
#include "common/core/db.h"

#include <QDateTime>
#include <functional>

namespace att {

// The two callers' moment patterns; both denote the same moment.
inline QString terminalPattern() { return QStringLiteral("yyyy-MM-dd hh:mm"); }
inline QString textFilePattern() { return QStringLiteral("yyyy/mm/dd hh:mm"); }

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

struct ImportOutcome {
    qint64 linesRead = 0;
    qint64 added = 0;
    Error error; // set when the import stopped: names the file, line and reason
    qint64 failedLine = 0;
    qint64 unknownCards = 0; // of the records added, those whose card belongs to no employee
    // PostgreSQL: statements of records the bulk path could not write, which
    // were then written row by row (slower, and a sign of a fault to look at).
    qint64 rowByRowFallbacks = 0;
};

// The line that follows an import's or a collection's result when some
// added records have cards that belong to nobody; empty otherwise.
QString unknownCardsLine(qint64 n);

// Imports a file line by line in batches inside transactions. Lines before a
// failing line stay stored; none after it is read. progress runs after each line.
ImportOutcome ImportRecoFile(Connection &cn, const QString &path, const QString &pattern,
                             const std::function<void()> &progress = {});

} // namespace att
