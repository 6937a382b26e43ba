#pragma once
#include <utility>
// The data-access layer: where the database is, the open connection shared by
// the whole program, client-side result sets and write transactions.
#include "errors.h"
#include "result.h"
#include "dbresult.h"
#include "dburl.h"
#include "dialect.h"
#include "days.h"
#include "interrupt.h"

#include <QDate>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

namespace att {

// How long a SQLite statement waits for another program's write lock
// (ATTENDANCE_BUSY_TIMEOUT_MS, default 10 s) before it fails.
int busyTimeoutMs();

class Connection {
public:
    // Opens the database; a SQLite file must already exist unless createFile.
    static std::unique_ptr<Connection> open(const DbUrl &url, Error *err, bool createFile = false);
    static std::unique_ptr<Connection> open(const QString &urlText, Error *err, bool createFile = false);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }
    Dialect dialect() const { return m_url.dialect; }
    // What the engine does differently, asked by what the caller needs.
    const Engine &engine() const { return *m_engine; }
    // SQLite: the file was opened read-only, or it or its folder cannot be written.
    bool isReadOnlyFile() const;
    const DbUrl &url() const { return m_url; }

    // Runs a statement with bound values. For a SELECT the rows are read into
    // the result, which then knows its exact row count.
    Result<ResultSet> query(const QString &sql, const QVariantList &params = {});
    // Runs a statement that returns no rows; affected gets the changed row count.
    [[nodiscard]] bool exec(const QString &sql, const QVariantList &params, Error *err, qint64 *affected = nullptr);
    // PostgreSQL: runs COPY ... FROM STDIN with data in COPY's text format
    // (one row a line, fields split by tabs, \\ \t \n \r escaped); affected
    // gets the rows read. False with the server's error otherwise.
    [[nodiscard]] bool copyIn(const QString &copySql, const QByteArray &data, Error *err, qint64 *affected = nullptr);
    // A field of COPY's text format.
    static void appendCopyField(QByteArray &row, const QString &value);
    // PostgreSQL: starts a statement and returns at once, so the program can
    // go on with other work while the server runs it. Nothing else may use
    // the connection until awaitSent() has read the statement's answer.
    [[nodiscard]] bool sendQuery(const QString &sql, Error *err);
    // The answer of the statement sendQuery() started, its values as text.
    Result<ResultSet> awaitSent();
    // A prepared statement for repeated use (forward-only).
    bool prepare(QSqlQuery &q, const QString &sql, Error *err);
    // Executes a prepared statement, counting it.
    bool run(QSqlQuery &q, Error *err);
    // PostgreSQL: the server's session is gone (the server restarted, the
    // network dropped it); statements fail until the connection is reopened.
    bool sessionLost() const;
    // Statements sent to the database over this connection so far.
    qint64 statementCount() const { return m_statements; }
    // PostgreSQL: the schema the address names when this role may not use
    // it (no USAGE): its tables then look missing, and are not.
    const QString &schemaRefused() const { return m_schemaRefused; }
    // PostgreSQL: the server's warnings since the last call (a GRANT the
    // role could not give is only warned about).
    QStringList takeWarnings() { return std::exchange(m_warnings, {}); }

    QString quoteIdent(const QString &name) const;
    // The catalogue: real names as the database spells them, found without
    // regard to case. A read that fails says so (a lock timeout, a lost
    // session), never "no such table".
    Result<QStringList> tables(bool withViews = false) const;
    Result<QStringList> columns(const QString &table);
    // The real name of a table or column; nullopt when there is none.
    Result<std::optional<QString>> tableNamed(const QString &name) const;
    Result<std::optional<QString>> columnNamed(const QString &table, const QString &column);
    // Whether a table of that name (any letter case) exists; one cheap look-up.
    Result<bool> hasTable(const QString &name) const;

    // Values for day and moment parameters in this dialect's stored form.
    QVariant dayParam(const QDate &d) const;
    QVariant momentParam(const QDateTime &t) const;

    static Error errorFrom(const QSqlError &e, const QString &context = {});
    // The driver's error, told in the operator's terms where it has a
    // well-known cause (a lock held by another program, a full disk).
    Error errorOf(const QSqlError &e) const;

private:
    // Runs a statement text, binding params when there are any.
    bool runText(QSqlQuery &q, const QString &sql, const QVariantList &params, Error *err);
    Connection(QString name, DbUrl url) : m_name(std::move(name)), m_url(std::move(url)), m_engine(&engineFor(m_url.dialect)) {}
    QString m_name;
    DbUrl m_url;
    const Engine *m_engine;
    qint64 m_statements = 0;
    int m_txDepth = 0;        // open Transactions: inner ones are savepoints
    void *m_cancel = nullptr; // PostgreSQL: the cancel handle of this session
    void *m_sqlite = nullptr; // SQLite: the driver's handle, interrupted by a signal
    QString m_schemaRefused;
    QStringList m_warnings;
    friend class Transaction;
    friend class SqliteEngine;
    friend class PgEngine;
};

// The name as the list spells it: the exact spelling first, else the first
// that differs only in letter case.
std::optional<QString> matchName(const QStringList &names, const QString &name);

// "?,?,?" for n bound values.
QString placeholders(qsizetype n);

// A PostgreSQL array literal built element by element ("{"..."}"), bound as
// text and cast to an array type in the statement: one parameter for a
// whole batch of values.
class PgArray {
public:
    void add(const QString &v);
    QString text() const { return m_text + QLatin1Char('}'); }

private:
    QString m_text = QStringLiteral("{");
};

// A write transaction. SQLite takes the write lock at once (BEGIN IMMEDIATE),
// so two writers queue on the busy timeout instead of failing half-way.
// Rolled back when it goes out of scope without commit(). A transaction begun
// inside another is a savepoint of it, so a whole command can be all or
// nothing around steps that have transactions of their own.
class Transaction {
public:
    enum class Reads { Committed, Snapshot };
    // Snapshot: every read of the transaction sees one state of the database
    // (PostgreSQL REPEATABLE READ; a SQLite write transaction always does).
    explicit Transaction(Connection &cn, Reads reads = Reads::Committed) : m_cn(cn), m_reads(reads) {}
    ~Transaction();
    bool begin(Error *err);
    bool commit(Error *err);
    void rollback();
    bool active() const { return m_active; }
    // Savepoints, for steps that may fail without ending the transaction.
    [[nodiscard]] bool savepoint(const QString &name, Error *err);
    [[nodiscard]] bool releaseSavepoint(const QString &name, Error *err);
    [[nodiscard]] bool rollbackToSavepoint(const QString &name, Error *err);

private:
    Connection &m_cn;
    Reads m_reads;
    bool m_active = false;
    QString m_savepoint; // set for an inner transaction
};

// The program-wide open connection.
Connection *AppCn();
void setAppCn(std::unique_ptr<Connection> cn);
void closeAppCn();

// Whether a statement failed because the server's connection is gone (the
// server restarted, the network dropped it).
bool connectionLost(const Error &e);
// When failure (or the session's own state) says the server dropped cn's
// session: a new connection to the same database; nullptr when the session
// was not lost; the failure when the server cannot be reached again.
Result<std::unique_ptr<Connection>> reopenIfLost(const Connection &cn, const Error &failure);
// After such a failure the program-wide connection is opened again, once.
enum class AppCnReopen { NotLost, Reopened, Unreachable };
AppCnReopen reopenAppCnIfLost(const Error &failure, Error *err);

} // namespace att
