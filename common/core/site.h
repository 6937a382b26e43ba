#pragma once
// Setting up and running a site without writing SQL: the company, the units
// of the organisation tree, the staff, the terminals, and the reports a
// clerk asks for (collections, cards that belong to nobody). Each change is
// one transaction and is written to the audit log.
#include "db.h"

#include <QList>
#include <QStringList>

namespace att {

// init's field dictionary and catalogue: the level columns it creates
// (Dept 部門, team 班組) and the ID and card fields of its tables.
bool writeBaseCatalogue(Connection &cn, Error *err);

// The company: the TableInfo 'Persinfo'/'Factory' row and its Dict_Pub row.
bool setCompany(Connection &cn, const QString &name, Error *err);

struct UnitLine {
    QString key, chiId, category, name; // key as --node takes it
    int dayStart = 0;                   // its working day's start (its own or its parent's), minutes
    bool ownDayStart = false;           // the start is the unit's own setting
};
std::optional<QList<UnitLine>> listUnits(Connection &cn, Error *err);
// Sets the working day's start of the unit at nodeKey (minutes after
// midnight, 0 to 720) for it and the units below that set none; audited.
bool setUnitDayStart(Connection &cn, const QString &nodeKey, int minutes, Error *err);

struct ImportCounts {
    int added = 0, updated = 0;
};
// CSV id,parent,category,name; all or nothing; why names the line and column.
// encoding: as parseCsv takes it (empty: UTF-8).
std::optional<ImportCounts> importUnits(Connection &cn, const QByteArray &csv, const QString &encoding, bool dryRun, Error *err);

// ID, card, name, then the organisation-level columns; the staff of a node.
std::optional<QList<QStringList>> listStaff(Connection &cn, const QString &nodeKey, QStringList *levelColumns, Error *err);
// CSV id,card,name then level columns named as in PersInfo.
std::optional<ImportCounts> importStaff(Connection &cn, const QByteArray &csv, const QString &encoding, bool dryRun, Error *err);

struct TerminalLine {
    int addr, port;
    QString role;
};
std::optional<QList<TerminalLine>> listTerminals(Connection &cn, Error *err);
bool addTerminal(Connection &cn, int addr, int port, const QString &role, Error *err);
bool removeTerminal(Connection &cn, int addr, int port, Error *err);

struct CollectRecord {
    QDateTime started, ended;
    int addr = 0, port = 0;
    qint64 lines = 0, added = 0;
    QString outcome;
    std::optional<qint64> clockOffset; // terminal minus PC, seconds
    qint64 heldBack = 0;               // records not stored: they cannot be filed exactly
    // How it ended, for monitoring: "ok", "no-data", "not-cleared" (stored,
    // still on the terminal), "clock-zone" (stored; the clock looks set in
    // another time zone), "held-back", "failed", "busy", "left-disabled" (the
    // terminal may refuse punches), "watched" (not collected: a watch stores
    // its punches), "live" (a watch's session: started when it connected,
    // ended at its last punch). Empty in rows from before the column.
    QString result;
    // A watch's session only: where it stands ("live", "catching-up",
    // "terminal-lost", "database-lost", "stopped") and since when; empty in
    // rows of collections and from before the column.
    QString watchState;
    QDateTime stateSince;
    // A watch's session: its state holds until then (written at every
    // keep-alive while the watch stores); invalid in older rows.
    QDateTime freshUntil;
    // A watch's session: when its last reconciliation matched; invalid in
    // older rows and before the first.
    QDateTime completeTo;
    // The terminal was reached and its records stored (or it had none), nothing
    // new held back.
    bool succeeded() const;
};
// Records a collection; nothing on a database without the history table.
[[nodiscard]] bool recordCollection(Connection &cn, const CollectRecord &r, Error *err);
// A watch's session row (result "live") brought up to date: its end, lines,
// records added and state (on a database that has the state columns); false
// with the cause when it could not be written.
bool updateLiveSession(Connection &cn, const CollectRecord &r, Error *err);
// Newest first; addr < 0: every terminal; limit <= 0: all.
std::optional<QList<CollectRecord>> collectionHistory(Connection &cn, int addr, int limit, Error *err);

// "上次采集 time：outcome" of a terminal's newest collection, "尚未采集"
// when it has none; empty on a database without the history table.
Result<QString> lastCollectionText(Connection &cn, int addr, int port);

// The work a PostgreSQL role is given rights for: collecting terminals (the
// timer), the live watch, or a clerk's windows and commands.
enum class GrantFor { Collect, Watch, Clerk };
std::optional<GrantFor> grantForNamed(const QString &name);
// The statements that give the role what that work needs on the suite's
// tables in the connection's schema (the catalogued tables too, for a
// clerk) and on the audit log's sequence.
Result<QStringList> grantStatements(Connection &cn, const QString &role, GrantFor work);
// Runs them in one transaction, audited; the statements run.
Result<QStringList> grantRole(Connection &cn, const QString &role, GrantFor work);
// After a restore (which brings the data, not the rights): the last
// successful grant the site's audit log records of each role, given again
// where the role exists on this server. The grants given ("--role R --for
// W" each); problems gets what could not be given again.
Result<QStringList> regrantRecorded(Connection &cn, QStringList *problems);

struct UnknownCard {
    QString card;
    QDateTime first, last;
    qint64 punches = 0;
    QString terminals; // addresses, comma-separated
};
// Punches of the range whose card matches no employee.
std::optional<QList<UnknownCard>> unknownCards(Connection &cn, const QDate &from, const QDate &to, Error *err);

} // namespace att
