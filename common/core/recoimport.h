#pragma once
// Punch-record lines into InOutReco, each record stored once.
#include "common/core/db.h"
#include "common/core/recordline.h"

#include <QDateTime>
#include <functional>

namespace att {

struct ImportOutcome {
    qint64 linesRead = 0;
    qint64 added = 0;
    Error error; // set when the import stopped: names the file, line and reason
    qint64 failedLine = 0;
    qint64 unknownCards = 0; // of the records added, those whose card belongs to no employee; -1 when they could not be counted
    // PostgreSQL: statements of records the bulk path could not write, which
    // were then written row by row (slower, and a sign of a fault to look at).
    qint64 rowByRowFallbacks = 0;
};

// The line that follows an import's or a collection's result when some
// added records have cards that belong to nobody; empty otherwise.
QString unknownCardsLine(qint64 n);

// Imports a file line by line in batches inside transactions. Lines before a
// failing line stay stored; none after it is read. progress runs after each line.
// The same import of record lines held in memory (what names them in
// messages); nothing is written to the audit log: the caller tells of it.
ImportOutcome ImportRecoLines(Connection &cn, const QByteArray &lines, const QString &what, const QString &pattern);

ImportOutcome ImportRecoFile(Connection &cn, const QString &path, const QString &pattern, const std::function<void()> &progress = {});

} // namespace att
