#pragma once
// A clerk's corrections of the punches, kept as data beside them, never as
// edits: a forgotten punch added by hand (a row of its own in InOutReco,
// terminal address 0, marked "added" in PunchMark), a wrong one marked void
// (its InOutReco row stays as the terminal or file gave it; every summary,
// view, workbook, exception and the 在場人員 panel leave it out), and a
// day's exception accepted as it stands (DayAccept). Each is one audited
// transaction whose entry holds the day's punches before and after.
#include "common/core/db.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

namespace att {

// The terminal address a punch added by hand carries: no record line names
// a terminal 0 of the site's MachineInfo, and the mark tells it in any case.
constexpr int kAddedPunchAddr = 0;
// What the summary's punch text shows in place of the terminal address of a
// punch added by hand: "18:00:00[補]".
QString addedPunchMark();

// One employee as the corrections name them: exactly one PersInfo row.
struct StaffCard {
    QString empId, card, name, dept;
};
Result<StaffCard> staffCardOf(Connection &cn, const QString &empId);

// "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS"; invalid otherwise.
QDateTime parseCorrectionMoment(const QString &text);

struct CorrectionDone {
    QString empId;
    QDateTime at;
    qint64 logId = 0; // the audit entry
};
// Adds a forgotten punch under the employee's card; refused when the card
// has a punch at that moment already.
Result<CorrectionDone> addPunch(Connection &cn, const QString &empId, const QDateTime &at, const QString &reason);
// Marks the employee's punch at that moment void (unvoid: valid again). A
// minute names the punch when it holds one; several in the minute need the
// seconds.
Result<CorrectionDone> voidPunch(Connection &cn, const QString &empId, const QDateTime &at, const QString &reason, bool unvoid);

struct PunchLine {
    QDateTime at;
    int addr = 0;
    bool added = false, voided = false;
    QString reason, by; // of the marks, joined
    QDateTime markedAt;
};
// Every punch of the employee's card on the calendar days, in time order,
// with its marks.
Result<QList<PunchLine>> listPunches(Connection &cn, const QString &empId, const QDate &from, const QDate &to);

// The corrections of a set of cards, as the summary and the exceptions read
// them a batch at a time: folded card -> moment (wallSeconds) -> its marks.
struct PunchMarks {
    bool added = false, voided = false;
};
using CardMarks = QHash<QString, QHash<qint64, PunchMarks>>;
// A wall-clock moment as a number, cheaply (no time zone).
inline qint64 wallSeconds(const QDateTime &t)
{
    return t.date().toJulianDay() * 86400 + t.time().msecsSinceStartOfDay() / 1000;
}
// The marks of the cards' punches from the start of `from` to the end of
// `last` (the caller knows the table is there).
Result<CardMarks> marksOfCards(Connection &cn, const QVariantList &cards, const QDate &from, const QDate &last);

// How many punches of each employee's working day in the range are voided:
// "EmpID\tyyyy-MM-dd" -> count (the working day as the summary files it).
Result<QHash<QString, int>> voidedByDay(Connection &cn, const QDate &from, const QDate &to);

} // namespace att
