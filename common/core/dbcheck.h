#pragma once
// What the suite relies on in a database, and what it can add safely.
//
// The suite often meets a database that another program made: these are the
// one place that knows which tables, columns, indexes and stored forms the
// rest of the code expects, and how to tell a site what is missing.
#include "db.h"

#include <QList>
#include <optional>

namespace att {

struct IndexInfo {
    QString name;
    bool unique = false;
    bool partial = false;
    QStringList columns; // lower case; an empty entry for an expression
};

// The indexes of a table, as the database reports them.
std::optional<QList<IndexInfo>> indexesOf(Connection &cn, const QString &table, Error *err);

// Whether InOutReco has a unique index on exactly (cardid, datatime), which
// lets the import leave the one-row-per-punch rule to the database.
Result<bool> hasUniquePunchIndex(Connection &cn);

// SQLite keeps moments as text: whether some stored moment is written in
// another form than "yyyy-MM-dd HH:mm:ss" (e.g. without seconds, or with a
// "T"), so that equal moments must be compared as moments, not as texts.
// Always false on PostgreSQL, whose moments are timestamps.
Result<bool> hasOtherMomentForms(Connection &cn);

// The SQL that compares a moment column with a bound moment as moments.
QString momentEquals(const Connection &cn, const QString &column);
// The moment a text column names, in its one form yyyy-MM-dd HH:mm:ss (NULL
// when none): ISO, slashes, missing leading zeros or seconds.
QString canonicalMomentSql(const Connection &cn, const QString &column);

struct Finding {
    bool serious = false; // a result of the suite would be wrong
    QString text;
};

// Triggers, rules, row-level security and its policies on the site's tables:
// the suite creates none, and any of them may change or drop what it writes.
std::optional<QStringList> foreignObjects(Connection &cn, Error *err);

// Compares the database with what the suite relies on.
std::optional<QList<Finding>> checkDatabase(Connection &cn, Error *err);

// Adds what can be added safely, in one transaction: moments rewritten in the
// suite's form (SQLite), duplicate punches removed (the first stored row of
// each kept), the unique punch index and the indexes the summary and deletion
// use. Without apply nothing changes and the lines say "would ...".
std::optional<QStringList> upgradeDatabase(Connection &cn, bool apply, Error *err);

// A short note for the windows at start-up when the database lacks something
// that slows or endangers the work; empty when nothing is missing. Cheap.
QString startupAdvice(Connection &cn);
// Why the database cannot be written by this connection (a read-only file or
// folder, a read-only session or server, no right to change the tables the
// windows write), in the clerk's words; empty when it can be.
// punchesOnly: the work stores punches alone (an import, a collection).
Result<QString> readOnlyReason(Connection &cn, bool punchesOnly = false);
// Whether the database answers a first read at all (a file that is not a
// database, one locked beyond the busy timeout, a lost server), and, with
// requireSite, whether it holds an attendance site; the cause otherwise.
Error unusableDatabase(Connection &cn, bool requireSite);

} // namespace att
