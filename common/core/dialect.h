#pragma once
// What differs between the two engines beyond the schema's types (schema.cpp)
// and the site lock (sitelock.cpp): each engine answers here, SQLite in
// dialect_sqlite.cpp and PostgreSQL in dialect_pg.cpp. The code above asks
// for what it needs by name (a trait, a statement's fragment, an action) and
// never which engine it is on, so a statement reads the same for both.
#include "dburl.h"
#include "errors.h"
#include "result.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

namespace att {

class Connection;

// Who holds a write lock on a table, as far as the engine can tell.
struct LockHolder {
    bool held = false;
    QString who; // empty where the engine cannot name the holder
};

class Engine {
public:
    // What the code may count on, named by what it is for.
    struct Traits {
        // The database is one file on this machine: it can be replaced under
        // a program, copied whole, or be the file an export would overwrite;
        // its lock cannot say who holds it.
        bool fileDatabase = false;
        // Statements go to a server whose session can be lost (a restart, a
        // dropped network) and opened again.
        bool serverSession = false;
        // Many rows a statement, built on the server (arrays, COPY).
        bool bulkOnServer = false;
        // Deleting every row of a table frees it at once, so a table that a
        // run empties needs no spare to take its place.
        bool deleteAllIsCheap = false;
        // A reader waits for a writer's table lock (the summary's on the
        // sheet) instead of reading the state before it.
        bool readersWaitForWriters = false;
        // A transaction may lose to another's at commit or on a row and is
        // then run again from its start.
        bool conflictsRetried = false;
        // Tables are locked one by one (lockTable); where this is false the
        // write transaction holds the whole database already.
        bool tableLocks = false;
    };

    explicit Engine(Traits t) : traits(t) {}
    virtual ~Engine() = default;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    const Traits traits;

    // --- Fragments of statements ---
    // The column that gives a table's rows in the order they were stored.
    virtual QString storedOrder() const = 0;
    // A parameter compared with the stored order (its value as read back).
    virtual QString storedOrderParam() const = 0;
    // A column in a condition the planner must not pick an index for (a
    // date range beside an ORDER BY that another index gives in order).
    virtual QString notIndexed(const QString &column) const = 0;
    // The distinct values of expr in a group, joined by commas.
    virtual QString distinctList(const QString &expr) const = 0;
    // The statement that begins a write transaction.
    virtual QString beginSql(bool snapshot) const = 0;
    // A punch moment as the text "yyyy-MM-dd HH:mm:ss" whatever form a site
    // wrote it in: rows that name one moment compare equal.
    virtual QString momentKey(const QString &expr) const = 0;
    // As momentKey, for a column whose moments may be in any readable form;
    // NULL where a text names no moment.
    virtual QString canonicalMoment(const QString &column) const = 0;

    // --- The catalogue ---
    // The tables (and views, when asked) the connection's search path shows.
    virtual QString tablesSql(bool withViews) const = 0;
    virtual Result<bool> hasTable(Connection &cn, const QString &name) const = 0;
    // A table of that name (any case) in the connection's own schema.
    virtual QString ownTableCountSql() const = 0;
    // 'table' or 'view' for the object named by the one parameter.
    virtual QString objectKindSql() const = 0;
    // Each index of the table named by the parameter, a row per column: its
    // name, unique, partial, the column's name in lower case.
    virtual QString indexListSql() const = 0;
    // Statements naming objects that act on a table's rows (triggers, rules,
    // policies): one text a row.
    virtual QStringList foreignObjectQueries() const = 0;

    // --- The punches' stored forms ---
    // Whether InOutReco keeps its moments as text (then in any form a site
    // wrote), rather than in a column of timestamps.
    virtual Result<bool> momentsAsText(Connection &cn) const = 0;
    // Conditions on InOutReco's rows: a moment not in the stored form, one
    // that names no moment, one that can be rewritten to the stored form;
    // a day not in its stored form (empty where the column holds days only).
    virtual QString momentInOtherFormWhere() const = 0;
    virtual QString momentUnreadableWhere() const = 0;
    virtual QString momentRewritableWhere() const = 0;
    virtual QString dayInOtherFormWhere() const = 0;

    // --- Actions ---
    // Locks a table in a transaction for the rest of it; nothing to do where
    // the write transaction already holds the whole database.
    virtual bool lockTable(Connection &cn, const QString &table, const QString &mode, Error *err) const = 0;
    // Who holds a lock that a writer of the table would wait for.
    virtual Result<LockHolder> writerOf(Connection &cn, const QString &table) const = 0;
    // Why the work cannot be written through the connection (punchesOnly: an
    // import's or a collection's, which store punches alone; else the main
    // window's, which also rebuilds the sheet and deletes punches); empty
    // when it can; the failure when that cannot be told.
    virtual Result<QString> readOnlyReason(Connection &cn, bool punchesOnly) const = 0;
    // Bounds how long a statement of the session waits for another's lock,
    // so that a blocked writer is told within that time (where a busy wait
    // already bounds it, nothing to do).
    virtual bool limitLockWait(Connection &cn, int ms, Error *err) const = 0;
    // Whether the session still answers (a server's session can be lost);
    // probe gets the failure.
    virtual bool sessionAnswers(Connection &cn, Error *probe) const = 0;
    // Tells, at the transaction's commit, whoever listens that punches were
    // stored; nothing to do where listeners look at the file's change counter.
    virtual bool notifyPunchesStored(Connection &cn, Error *err) const = 0;
    // The server's notification channel of stored punches; empty where there is none.
    virtual QString punchesChannel() const = 0;
    // Gives back the pages of the database file that the connection mapped
    // for large reads (a summary's), so that an open window does not keep
    // them; they are mapped again as reads need them. Nothing to do where
    // the server reads the file.
    virtual void releaseMappedFile(Connection &cn) const = 0;
    // The database's own name for the user, where it has one.
    virtual QString databaseUser(Connection &cn) const = 0;
    // The expression that takes the next number of the sequence, or empty
    // where the engine has no such sequence (writers then go one at a time).
    virtual QString nextOfSequence(Connection &cn, const QString &sequence) const = 0;

    // --- The connection itself (db.cpp) ---
    // Adds the driver's connection for url under name; newFile tells whether
    // the database is created by this opening.
    virtual QSqlDatabase addDatabase(const DbUrl &url, const QString &name, bool createFile, bool *newFile, Error *err) const = 0;
    // Set up right after the driver opened it; false with the reason.
    virtual bool setUp(Connection &cn, bool newFile, Error *err) const = 0;
    virtual void tearDown(Connection &cn) const = 0;
    // A driver's error told in the operator's terms where the engine knows
    // its cause (a lock held by another program, a full disk).
    virtual Error refine(const Connection &cn, Error e, const QSqlError &qe) const = 0;
    virtual bool readOnlyFile(const Connection &cn) const = 0;
    virtual bool sessionLost(const Connection &cn) const = 0;
};

// The engine a database address names.
const Engine &engineFor(Dialect d);

// The column that gives a table's rows in the order they were stored
// (SQLite's rowid, PostgreSQL's ctid), qualified by table when given: the
// tie-breaker that makes every run choose the same row.
QString storedOrder(const Connection &cn, const QString &table = {});

} // namespace att
