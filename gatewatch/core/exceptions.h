#pragma once
// The days that need a clerk's look, by the staff member's working day (the
// summary's rule): one punch (single), an odd count of three or more (odd),
// two punches of one card closer than a burst (burst), first to last longer
// than a long day (long-day), punches of a card no employee holds
// (unknown-card, by card and calendar day) and terminal records held back
// (held-back). Each with its state: open; resolved (the raw punches show it,
// a correction of that day since made it sound); accepted (seen and left as
// it stands, DayAccept); provisional (open, on a day some terminal's punches
// may still be missing from).
#include "common/core/db.h"

#include <QDate>
#include <QList>
#include <QString>

namespace att {

struct ExceptionOptions {
    int burstSeconds = 60;
    double longHours = 16;
};

struct ExceptionRow {
    QString empId, card, name, dept;
    QDate day;
    QString kind, detail, state;
};

// The kinds, in the order a day lists them.
const QStringList &exceptionKinds();

// The exceptions of the staff entries ("EmpID" + five blanks + name) in the
// range; wholeSite adds the unknown cards and the held-back records of
// terminals whose cards name no one of the entries. provisionalFrom: open
// exceptions of working days that end after it are provisional (invalid:
// none are).
Result<QList<ExceptionRow>> findExceptions(Connection &cn, const QStringList &entries, bool wholeSite, const QDate &from, const QDate &to,
                                           const ExceptionOptions &options, const QDateTime &provisionalFrom = {});

// Marks an exception of the employee's (or, for unknown-card, the card's)
// working day as accepted as it stands, with the reason; audited.
Result<bool> acceptException(Connection &cn, const QString &empId, const QString &card, const QDate &day, const QString &kind, const QString &reason);

} // namespace att
