#pragma once
// Records a collection could not file exactly are kept in the Source folder,
// one file per collection that found new ones:
//
//   HeldBack-<addr>-<yyyyMMdd-HHmmss>.txt   a heading, then one line per record:
//       user ID, serial number, clock count, time, reason, card (tab separated;
//       card "-" when the card rule names none)
//   HeldBack-<addr>-<...>.filed             the records of that file an
//       operator filed since, as "user ID <tab> clock count" lines
//
// A record is known by its user ID and clock count: one held back before is
// not told again as a new failure.
#include "common/core/db.h"

#include <QDateTime>
#include <QSet>
#include <QString>

namespace att {

struct HeldBackRecord {
    int addr = 0;
    QString userId;
    quint32 raw = 0; // the terminal's clock count
    QDateTime time;  // invalid when the count names no moment
    QString reason;
    QString card; // empty when none could be named
    QString file;
    QDateTime heldAt; // when the collection held it back (from the file's name)
    bool filed = false;

    QString key() const { return heldBackKey(userId, raw); }
    static QString heldBackKey(const QString &userId, quint32 raw) { return userId + QLatin1Char('\t') + QString::number(raw); }
};

// Every held-back record of the folder (addr < 0: of every terminal), oldest
// file first.
QList<HeldBackRecord> heldBackRecords(const QString &folder, int addr);
// The keys of a terminal's records held back before.
QSet<QString> heldBackKeys(const QString &folder, int addr);

// Writes a new held-back file for addr: created exclusively, readable by the
// owner alone; a name already taken gets a suffix. Returns its path.
std::optional<QString> writeHeldBackFile(const QString &folder, int addr, const QDateTime &at, const QString &heading, const QStringList &lines, QString *why);

struct HeldBackFiling {
    QList<HeldBackRecord> records; // those to file: time held back, card known, not yet filed
    qint64 shiftS = 0;             // seconds subtracted from each record's time
    QList<QDateTime> moments;      // each record's moment once shifted
};
// What filing addr's held-back records would do: those held back for their
// time (the terminal's clock ahead of the PC), shifted by shift when given,
// else by the clock offset the collection history measured nearest before
// each was held back. Fails naming why nothing can be filed.
std::optional<HeldBackFiling> planHeldBackFiling(Connection &cn, const QString &folder, int addr, std::optional<qint64> shift, Error *err);
// Stores the planned records through the record import (each punch once),
// marks them filed and writes the audit entry. Returns the records added.
std::optional<qint64> fileHeldBack(Connection &cn, const QString &folder, int addr, const HeldBackFiling &plan, Error *err);

} // namespace att
