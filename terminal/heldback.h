#pragma once
// Records a collection could not file exactly are kept in the database
// (HeldBackReco), one row per terminal record ever held back: what the
// terminal said of it, why it was held, and once filed, where it went, by
// whom and under which audit entry. Every collection and watch consults them
// before storing: a record held back or filed is never stored again as it
// stands on the terminal.
//
// Each collection that holds back new records also writes a report for the
// operator to the Source folder, read by nobody but the operator:
//
//   HeldBack-<addr>-<yyyyMMdd-HHmmss>.txt   a heading, then one line per record:
//       user ID, serial number, clock count, time, reason, card (tab separated;
//       card "-" when the card rule names none)
//
// A site whose held-back records were only in those files has them taken in,
// once, by upgrade.
#include "link.h"

#include "common/core/db.h"

#include <QSet>
#include <QString>

namespace att {

// The terminal's held-back records (addr < 0: of every terminal), oldest first.
std::optional<QList<HeldBackRecord>> heldBackRecords(Connection &cn, int addr, Error *err);
// The index a collection of addr consults; empty on a database without the table.
Result<HeldBackIndex> heldBackIndex(Connection &cn, int addr);
// Keeps new held-back records (a record kept already stays as it is).
bool keepHeldBack(Connection &cn, const QList<HeldBackRecord> &records, Error *err);
// Marks records a collection has now stored (their reason gone) as filed by it.
bool markFiledByCollection(Connection &cn, const QList<HeldBackRecord> &records, Error *err);

// Writes a new held-back report for addr: created exclusively, readable by
// the owner alone; a name already taken gets a suffix. Returns its path.
std::optional<QString> writeHeldBackFile(const QString &folder, int addr, const QDateTime &at, const QString &heading, const QStringList &lines, QString *why);
// The records the reports in folder name, as an older site kept them (those
// a ".filed" list names marked filed).
QList<HeldBackRecord> heldBackFileRecords(const QString &folder);
// Takes in the records of folder's reports the table lacks, once: only while
// the table holds none taken in before. Returns how many were taken in.
std::optional<qint64> takeInHeldBackFiles(Connection &cn, const QString &folder, Error *err);

struct HeldBackFiling {
    QList<HeldBackRecord> records; // those to file: held for the clock, card known, not yet filed
    qint64 shiftS = 0;             // seconds subtracted from each record's time
    QList<QDateTime> moments;      // each record's moment once shifted
};
// What filing addr's held-back records would do: those held back for their
// time (the terminal's clock ahead of the PC), shifted by shift when given,
// else by the clock offset the collection history measured nearest before
// each was held back. Empty when nothing is left to file.
std::optional<HeldBackFiling> planHeldBackFiling(Connection &cn, int addr, std::optional<qint64> shift, Error *err);
// Why nothing could be filed, for the operator.
QString nothingToFileText(int addr, bool shiftGiven);
// In one transaction under the terminal's collection lock: claims the planned
// records still unfiled, stores them through the record import (each punch
// once), marks them filed and writes the audit entry. A record another filing
// took meanwhile is left out. Returns the records filed and added.
struct FiledOutcome {
    qint64 filed = 0;
    qint64 added = 0;
};
std::optional<FiledOutcome> fileHeldBack(Connection &cn, int addr, const HeldBackFiling &plan, Error *err);

} // namespace att
