/*
 * Opens SQLite and PostgreSQL databases behind one connection type and runs statements, nested
 * transactions and bulk copies on them. Callers' SQL goes through runText, or through prepare and
 * then run; both ways ask interrupts whether work is still allowed, count the statement and turn a
 * driver error into an Error with errorOf. The catalogue lookups query the driver directly.
 * sendQuery, awaitSent and copyIn go past Qt to the libpq handle of the same session, so each
 * exchange must be read to its end before the next statement. Transactions on a connection share
 * its depth counter, and one application-wide connection lives in g_appCn.
 */
#include "db.h"
#include "interrupt.h"
#include "sqlitefile.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <sqlite3.h>
#include <cstdio>
#include <unistd.h>

#include <libpq-fe.h>

namespace att {

namespace {

// A plain pointer: nothing of it is destroyed after main has returned, or
// when the toolkit ends the program from inside (its display gone).
Connection *g_appCn = nullptr;

} // namespace

// The native code becomes the number when it is a nonzero integer, else the number is ErrDatabase;
// state keeps it as text either way. SQLite's "5" gives 5, while the SQLSTATE "42P01" gives
// ErrDatabase and can be told only by state.
Error Connection::errorFrom(const QSqlError &e, const QString &context)
{
    bool ok = false;
    const int native = e.nativeErrorCode().toInt(&ok);
    QString text = e.databaseText().trimmed();
    if (text.isEmpty()) text = e.text().trimmed();
    if (text.isEmpty()) text = QStringLiteral("資料庫錯誤");
    // Taken before the context is put in front, so that tests on the database's own words are not
    // misled by ours.
    const QString driverText = text;
    if (!context.isEmpty()) text = context + QStringLiteral("：") + text;
    Error out(ok && native != 0 ? native : ErrDatabase, text);
    out.state = e.nativeErrorCode();
    out.driverText = driverText;
    return out;
}

namespace {
// The driver's handle as libpq's connection, whatever name its type has in
// this Qt ("PGconn*", "pg_conn*"); null for any other driver.
PGconn *libpqConnection(const QSqlDatabase &db)
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0)) return nullptr;
    // The variant holds the pointer, so its data is the address of a PGconn pointer. The type name
    // has to be checked first, as this cast checks nothing. The driver keeps ownership.
    return *static_cast<PGconn *const *>(handle.data());
}

// What keeps a database file from being written: the file, or its folder
// (where the journal goes); empty when both can be written.
QString unwritablePart(const QString &path)
{
    const QByteArray file = QFile::encodeName(path);
    // A file that does not exist yet is no obstacle here; the folder then decides.
    if (::access(file.constData(), F_OK) == 0 && ::access(file.constData(), W_OK) != 0) return QStringLiteral("檔案不可寫入");
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    if (::access(dir.constData(), W_OK) != 0) return QStringLiteral("所在資料夾不可寫入");
    return {};
}
} // namespace

bool Connection::isReadOnlyFile() const
{
    if (!isSqlite()) return false;
    // The open handle is asked first; the file system is asked next, because a handle opened for
    // writing can still sit in a folder that refuses the journal.
    if (m_sqlite && sqlite3_db_readonly(static_cast<sqlite3 *>(m_sqlite), "main") == 1) return true;
    return m_url.path != QLatin1String(":memory:") && !unwritablePart(m_url.path).isEmpty();
}

// Words the common SQLite failures for the operator, with the driver's text in brackets. Number
// and state stay as errorFrom set them, so callers can still tell the cases apart. PostgreSQL
// errors are returned unchanged.
Error Connection::errorOf(const QSqlError &qe) const
{
    Error e = errorFrom(qe);
    // What the server said when it cancelled a statement for a signal is
    // kept for the refusals that follow: the command tells it in the end.
    interrupts::noteStopped(qe, isSqlite());
    if (!isSqlite()) return e;
    // Extended result codes carry the primary code in their low byte: 778, a failed write, gives
    // 778 & 0xff = 10.
    switch (e.number & 0xff) {
    case 5: // SQLITE_BUSY
    case 6: // SQLITE_LOCKED
        // A wait a signal cut short did not last the whole timeout.
        e.text = interruptSignal() != 0 ? QStringLiteral("等候另一個程式釋放資料庫 %1 時收到停止的信號（%2）").arg(m_url.path, e.text)
                                        : QStringLiteral("資料庫 %1 正被另一個程式寫入，等候 %2 秒後仍未釋放，請稍後再試（%3）")
                                              .arg(m_url.path)
                                              .arg(busyTimeoutMs() / 1000.0, 0, 'f', 1)
                                              .arg(e.text);
        break;
    case 8: // SQLITE_READONLY
        e.text = QStringLiteral("資料庫 %1 是唯讀的，無法寫入（%2）").arg(m_url.path, e.text);
        break;
    case 10: // SQLITE_IOERR
    case 14: // SQLITE_CANTOPEN
        // A file or folder that cannot be written (read-only, immutable, a
        // read-only mount) shows up as an I/O error: said as what it is.
        if (const QString what = unwritablePart(m_url.path); !what.isEmpty()) {
            e.text = QStringLiteral("資料庫 %1 是唯讀的，無法寫入：%2（%3）").arg(m_url.path, what, e.text);
            // driverText says read-only as well, with the original words kept behind it.
            e.driverText = QStringLiteral("attempt to write a readonly database: ") + e.driverText;
        } else if ((e.number & 0xff) == 10) {
            // A full disk shows up as an I/O error too.
            e.text = QStringLiteral("無法寫入資料庫 %1：磁碟已滿或檔案太大（%2）").arg(m_url.path, e.text);
        }
        // Code 14 with a writable file and folder keeps the driver's own text, as the cause is not
        // known here.
        break;
    case 13: // SQLITE_FULL
        e.text = QStringLiteral("無法寫入資料庫 %1：磁碟已滿或檔案太大（%2）").arg(m_url.path, e.text);
        break;
    default:
        break;
    }
    return e;
}

// Read from the environment at each call. Unset, not a number or negative gives 10000; 0 is
// accepted and makes SQLite give up at once. A value of 2500 is shown as 2.5 seconds in the busy
// message.
int busyTimeoutMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("ATTENDANCE_BUSY_TIMEOUT_MS", &ok);
    return ok && ms >= 0 ? ms : 10000;
}

std::unique_ptr<Connection> Connection::open(const QString &urlText, Error *err, bool createFile)
{
    QString why;
    const auto url = DbUrl::parse(urlText, &why);
    if (!url) {
        if (err) *err = Error(ErrDbOpen, why);
        return nullptr;
    }
    return open(*url, err, createFile);
}

// Until the Connection object exists, a failing path has to remove the Qt connection itself; after
// that the destructor does it, so the later failures just return. Options must be set before
// db.open(), which is when the driver reads them.
std::unique_ptr<Connection> Connection::open(const DbUrl &url, Error *err, bool createFile)
{
    // Qt registers connections by name for the whole process, and adding a name again replaces the
    // earlier connection. Relaxed order is enough, as only uniqueness matters.
    static QAtomicInt counter;
    const QString name = QStringLiteral("att-%1").arg(counter.fetchAndAddRelaxed(1));
    QSqlDatabase db;
    bool newFile = false;
    if (url.dialect == Dialect::SQLite) {
        const QFileInfo fi(url.path);
        if (!fi.exists() && !createFile) {
            if (err)
                *err = Error(ErrDbOpen, QStringLiteral("找不到資料庫檔案 %1。請先執行「attendctl demo」建立示範資料庫，"
                                                       "或執行「attendctl init」建立空的資料庫。")
                                            .arg(url.path));
            return nullptr;
        }
        // Must be found out before opening, since SQLite creates the file and the answer would
        // then be no.
        newFile = !fi.exists();
        if (newFile) QDir().mkpath(fi.absolutePath());
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(url.path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs()));
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setDatabaseName(url.dbname);
        if (!url.host.isEmpty()) db.setHostName(url.host);
        if (url.port) db.setPort(url.port);
        if (!url.user.isEmpty()) db.setUserName(url.user);
        // A server that stops answering is noticed: a bounded connect and TCP
        // keepalives on the session.
        QList<QPair<QString, QString>> given = url.options;
        // Adds a setting only when the URL does not give it: with connect_timeout=3 in the URL,
        // the 10 below is not used.
        const auto setDefault = [&given](const char *k, const char *v) {
            for (const auto &kv : std::as_const(given))
                if (kv.first == QLatin1String(k)) return;
            given << qMakePair(QString::fromLatin1(k), QString::fromLatin1(v));
        };
        setDefault("connect_timeout", "10");
        setDefault("keepalives", "1");
        // With these values a silent server is given up after about 30 + 3 × 10 = 60 seconds of an
        // idle session.
        setDefault("keepalives_idle", "30");
        setDefault("keepalives_interval", "10");
        setDefault("keepalives_count", "3");
        // Names the program in the server's list of sessions.
        const QByteArray app = QCoreApplication::applicationName().toLatin1();
        if (!app.isEmpty() && QRegularExpression(QStringLiteral("^[A-Za-z0-9_.-]+$")).match(QString::fromLatin1(app)).hasMatch())
            setDefault("application_name", app.constData());
        QStringList options;
        for (const auto &[k, v] : std::as_const(given))
            options << libpqSetting(k, v);
        db.setConnectOptions(options.join(QLatin1Char(';')));
    }
    if (!db.isValid()) {
        if (err) *err = Error(ErrDbOpen, QStringLiteral("缺少資料庫驅動程式，無法開啟 %1").arg(url.display()));
        // The local copy is emptied first: removeDatabase expects that no QSqlDatabase still
        // refers to the name, and warns otherwise.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return nullptr;
    }
    if (!db.open()) {
        if (err) {
            *err = errorFrom(db.lastError());
            // Callers see one number for any failure to open; state and driverText still hold what
            // the driver said.
            err->number = ErrDbOpen;
            err->text = QStringLiteral("無法開啟資料庫 %1：%2").arg(url.display(), err->text);
        }
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return nullptr;
    }
    std::unique_ptr<Connection> cn(new Connection(name, url));
    if (url.dialect == Dialect::SQLite && newFile) {
        // A new database holds staff data: its owner's alone (its journals
        // take the same mode). A site shares it with chmod or group rights.
        ::chmod(QFile::encodeName(url.path).constData(), 0600);
    }
    if (url.dialect == Dialect::SQLite) {
        // First of all, as the first statement may already wait for a lock.
        const QVariant handle = cn->db().driver()->handle();
        // The type name guards the cast below. Without a match m_sqlite is left as it was and the
        // connection is not watched for signals.
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
            if (sqlite3 *db = *static_cast<sqlite3 *const *>(handle.data())) {
                // The handle belongs to the driver and is only borrowed here; the destructor must
                // unwatch it before the database is closed.
                interrupts::watch(db);
                cn->m_sqlite = db;
                addMomentFunction(db);
            }
        }
        // Large reads (a month's view, a summary's punches) from memory
        // rather than page by page through the file.
        // Tuning only: a build of SQLite without them reads as before.
        Error tuning;
        // A negative cache_size counts KiB, so -32768 is 32 MiB; the mmap_size is in bytes, 256
        // MiB.
        if (!cn->exec(QStringLiteral("PRAGMA cache_size = -32768"), {}, &tuning) || !cn->exec(QStringLiteral("PRAGMA mmap_size = 268435456"), {}, &tuning))
            qDebug("%s", qPrintable(tuning.text)); // tuning: nothing for the operator
    }
    if (url.dialect == Dialect::PostgreSQL) {
        Error e;
        // search_path decides which tables unqualified names reach, so a connection that cannot
        // set it is refused instead of working on another schema.
        if (!cn->exec(QStringLiteral("SET client_min_messages TO warning"), {}, &e) ||
            (!url.schema.isEmpty() && !cn->exec(QStringLiteral("SET search_path TO ") + cn->quoteIdent(url.schema), {}, &e))) {
            if (err) *err = Error(ErrDbOpen, QStringLiteral("無法開啟資料庫 %1：%2").arg(url.display(), e.text));
            return nullptr;
        }
        // The server gives up a statement whose client went away (killed,
        // or its machine gone) instead of finishing and committing it.
        // Servers before 14 do not know the setting; they go on without it.
        Error older;
        if (!cn->exec(QStringLiteral("SET client_connection_check_interval = '1s'"), {}, &older)) { /* a server before 14 */
        }
        if (PGconn *pg = libpqConnection(cn->db())) {
            // The server's words outside a statement (a session ended by an
            // administrator) reach the operator through the error of the
            // statement that meets them, not as a bare line on stderr.
            PQsetNoticeProcessor(
                pg, [](void *, const char *message) { qDebug("database: %s", message); }, nullptr);
            // A cancel object can stop a running statement without touching the PGconn, which is
            // busy at that moment. This connection owns it and frees it in the destructor.
            PGcancel *c = PQgetCancel(pg);
            cn->m_cancel = c;
            interrupts::watch(c);
        }
    }
    return cn;
}

Connection::~Connection()
{
    // Unwatched before it is freed, so that a signal cannot use a cancel object that is gone. The
    // SQLite handle below follows the same order, before close() ends it.
    if (m_cancel) {
        interrupts::unwatch(static_cast<PGcancel *>(m_cancel));
        PQfreeCancel(static_cast<PGcancel *>(m_cancel));
    }
    if (m_sqlite) interrupts::unwatch(static_cast<sqlite3 *>(m_sqlite));
    {
        // The block ends this copy before removeDatabase, which needs the name to be out of use.
        QSqlDatabase d = db();
        if (d.isValid()) d.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

// Only prepares: the refusal after a stop signal and the statement count belong to run(), so a
// query prepared once and run many times is checked and counted at each run.
bool Connection::prepare(QSqlQuery &q, const QString &sql, Error *err)
{
    q = QSqlQuery(db());
    // Rows can be read with next() alone; in return the driver need not keep those already passed.
    // It has to be set before the query is executed.
    q.setForwardOnly(true);
    if (!q.prepare(sql)) {
        if (err) *err = errorOf(q.lastError());
        return false;
    }
    return true;
}

bool Connection::run(QSqlQuery &q, Error *err)
{
    if (interrupts::refused(err)) return false;
    ++m_statements;
    if (q.exec()) return true;
    if (err) *err = errorOf(q.lastError());
    return false;
}

bool Connection::runText(QSqlQuery &q, const QString &sql, const QVariantList &params, Error *err)
{
    // A rollback is let through even when new work is refused, or an interrupted transaction could
    // not be undone. The test is on the exact upper-case start and so covers ROLLBACK TO SAVEPOINT
    // too.
    if (!sql.startsWith(QLatin1String("ROLLBACK")) && interrupts::refused(err)) return false;
    ++m_statements;
    q = QSqlQuery(db());
    q.setForwardOnly(true);
    bool ok;
    // PostgreSQL cannot prepare statements such as BEGIN, SET or SAVEPOINT; they depend on this
    // direct path.
    if (params.isEmpty()) {
        ok = q.exec(sql);
    } else {
        ok = q.prepare(sql);
        if (ok) {
            for (const QVariant &p : params)
                q.addBindValue(p);
            ok = q.exec();
        }
    }
    if (!ok && err) *err = errorOf(q.lastError());
    return ok;
}

// Copies the whole result into memory, so nothing stays open on the connection afterwards. A
// failure returns an empty set, which looks like a query without rows: only err tells them apart,
// and it is cleared on success.
ResultSet Connection::execute(const QString &sql, const QVariantList &params, Error *err)
{
    QSqlQuery q;
    if (!runText(q, sql, params, err)) return {};
    if (err) *err = Error();
    QStringList names;
    const QSqlRecord rec = q.record();
    const int n = rec.count();
    for (int i = 0; i < n; ++i)
        names << rec.fieldName(i);
    QVector<QVector<QVariant>> rows;
    while (q.next()) {
        QVector<QVariant> row(n);
        for (int i = 0; i < n; ++i)
            row[i] = q.value(i);
        rows.push_back(std::move(row));
    }
    // next() returns false both at the end and when reading fails midway; without this test a
    // cut-off result would pass for a complete one.
    if (q.lastError().isValid()) {
        if (err) *err = errorOf(q.lastError());
        return {};
    }
    return ResultSet(names, std::move(rows));
}

// On success err is left untouched, unlike in execute(), so an Error used again must be reset by
// the caller. affected is written only on success.
bool Connection::exec(const QString &sql, const QVariantList &params, Error *err, qint64 *affected)
{
    QSqlQuery q;
    if (!runText(q, sql, params, err)) return false;
    if (affected) *affected = q.numRowsAffected();
    return true;
}

QString Connection::quoteIdent(const QString &name) const
{
    return db().driver()->escapeIdentifier(name, QSqlDriver::TableName);
}

Result<QStringList> Connection::tables() const
{
    // In LIKE a bare underscore matches any character, so without the escape a table named
    // sqlitelog would be taken for one of SQLite's own. On PostgreSQL relkind r, p and v admit
    // tables, partitioned tables and views.
    QSqlQuery q(db());
    // Only the tables the search path shows, as unqualified names.
    const QString sql = isSqlite() ? QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")
                                   : QStringLiteral("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                                                    "WHERE c.relkind IN ('r','p','v') AND n.nspname = ANY (current_schemas(false))");
    if (!q.exec(sql)) return Failure{errorOf(q.lastError())};
    QStringList out;
    while (q.next())
        out << q.value(0).toString();
    if (q.lastError().isValid()) return Failure{errorOf(q.lastError())};
    return out;
}

// An exact match anywhere in the list wins over one that differs in case. With "staff" and "Staff"
// listed, "Staff" finds the second, and "STAFF" finds "staff", the first that fits.
std::optional<QString> matchName(const QStringList &names, const QString &name)
{
    for (const QString &n : names)
        if (n == name) return n;
    for (const QString &n : names)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return n;
    return std::nullopt;
}

// Has three outcomes: a failure, success without a name when there is no such table, and the name
// as the database spells it.
Result<std::optional<QString>> Connection::tableNamed(const QString &name) const
{
    auto all = tables();
    if (!all) return Failure{all.error()};
    return matchName(*all, name);
}

Result<bool> Connection::hasTable(const QString &name) const
{
    if (isSqlite()) {
        auto real = tableNamed(name);
        if (!real.ok()) return Failure{real.error()};
        return real->has_value();
    }
    // to_regclass folds an unquoted name to lower case, so AuditLog finds auditlog; the
    // quote_ident form finds a table created with its capitals kept. Either will do.
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT to_regclass(?) IS NOT NULL OR to_regclass(quote_ident(?)) IS NOT NULL"));
    q.addBindValue(name);
    q.addBindValue(name);
    if (!q.exec() || !q.next()) return Failure{errorOf(q.lastError())};
    return q.value(0).toBool();
}

Result<QStringList> Connection::columns(const QString &table)
{
    auto real = tableNamed(table);
    if (!real.ok()) return Failure{real.error()};
    QSqlQuery q(db());
    // The condition is never true: the result describes the columns and carries no rows. A table
    // that was not found is queried under the given name, so the database's own error reports it.
    if (!q.exec(QStringLiteral("SELECT * FROM ") + quoteIdent(real->value_or(table)) + QStringLiteral(" WHERE 1=0"))) return Failure{errorOf(q.lastError())};
    const QSqlRecord rec = q.record();
    QStringList out;
    for (int i = 0; i < rec.count(); ++i)
        out << rec.fieldName(i);
    return out;
}

Result<std::optional<QString>> Connection::columnNamed(const QString &table, const QString &column)
{
    auto real = tableNamed(table);
    if (!real.ok()) return Failure{real.error()};
    // A missing table is no failure here: the answer is simply that there is no such column.
    if (!*real) return std::optional<QString>();
    auto cols = columns(**real);
    if (!cols) return Failure{cols.error()};
    return matchName(*cols, column);
}

QVariant Connection::dayParam(const QDate &d) const
{
    // An invalid day is bound as NULL. Valid ones are bound as text whose alphabetical order is
    // also their order in time.
    return d.isValid() ? QVariant(isoDayText(d)) : QVariant();
}

QVariant Connection::momentParam(const QDateTime &t) const
{
    // A local time in a daylight-saving gap is invalid, yet its day and time
    // are what was written: they are stored as they stand.
    return t.date().isValid() && t.time().isValid() ? QVariant(isoMomentText(t)) : QVariant();
}

// Leaving a scope early, by return or exception, undoes what was not committed.
Transaction::~Transaction()
{
    if (m_active) rollback();
}

// At depth 0 this opens a real transaction; inside another it sets a savepoint named after the
// depth, so the second level is tx_1 and the third tx_2. Nested transactions must end innermost
// first, because the depth is only a counter. The choice of reads matters only for an outermost
// transaction on PostgreSQL.
bool Transaction::begin(Error *err)
{
    if (m_cn.m_txDepth > 0) {
        m_savepoint = QStringLiteral("tx_%1").arg(m_cn.m_txDepth);
        if (!m_cn.exec(QStringLiteral("SAVEPOINT ") + m_savepoint, {}, err)) return false;
    } else {
        QString sql = QStringLiteral("BEGIN");
        // Takes the write lock at once, so any wait for another writer happens here. A transaction
        // that began as a reader could be refused later, when it first writes.
        if (m_cn.isSqlite())
            sql = QStringLiteral("BEGIN IMMEDIATE");
        else if (m_reads == Reads::Snapshot)
            sql = QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ");
        if (!m_cn.exec(sql, {}, err)) return false;
    }
    // Counted only after the statement succeeded: a failed begin leaves the depth as it was and
    // gives the destructor nothing to undo.
    ++m_cn.m_txDepth;
    m_active = true;
    return true;
}

// Without an active transaction this does nothing and returns true. Committing a nested one only
// releases its savepoint; the changes become lasting when the outermost commits.
bool Transaction::commit(Error *err)
{
    if (!m_active) return true;
    const QString sql = m_savepoint.isEmpty() ? QStringLiteral("COMMIT") : QStringLiteral("RELEASE SAVEPOINT ") + m_savepoint;
    if (!m_cn.exec(sql, {}, err)) {
        // Also reached when the commit was refused after a stop signal. err keeps the reason, as
        // rollback() uses an Error of its own, and the depth is lowered there.
        rollback();
        return false;
    }
    m_active = false;
    --m_cn.m_txDepth;
    return true;
}

void Transaction::rollback()
{
    if (!m_active) return;
    if (m_savepoint.isEmpty()) {
        Error ignored; // a rollback that fails leaves nothing to undo: the session is gone
        (void)m_cn.exec(QStringLiteral("ROLLBACK"), {}, &ignored);
    } else {
        // Rolling back to a savepoint undoes the work but keeps the savepoint, hence the release
        // after it.
        Error ignored; // as above: the outer transaction's end tells
        (void)m_cn.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + m_savepoint, {}, &ignored);
        (void)m_cn.exec(QStringLiteral("RELEASE SAVEPOINT ") + m_savepoint, {}, &ignored);
    }
    // Done whether or not the statements succeeded, so the object never counts as active twice and
    // the depth stays in step.
    m_active = false;
    --m_cn.m_txDepth;
}

// The name goes into the SQL unquoted and must be a plain identifier; tx_ with a number is taken
// by nested transactions. These savepoints do not change the depth, so the caller has to release
// or roll back each one.
bool Transaction::savepoint(const QString &name, Error *err)
{
    return m_cn.exec(QStringLiteral("SAVEPOINT ") + name, {}, err);
}

bool Transaction::releaseSavepoint(const QString &name, Error *err)
{
    return m_cn.exec(QStringLiteral("RELEASE SAVEPOINT ") + name, {}, err);
}

// The savepoint is still there afterwards and can be rolled back to again until it is released.
bool Transaction::rollbackToSavepoint(const QString &name, Error *err)
{
    return m_cn.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + name, {}, err);
}

// Null until setAppCn has been called and after closeAppCn. The pointer is borrowed: setAppCn,
// closeAppCn and a successful reopenAppCnIfLost delete the object behind it.
Connection *AppCn()
{
    return g_appCn;
}
void setAppCn(std::unique_ptr<Connection> cn)
{
    delete g_appCn;
    g_appCn = cn.release();
}
void closeAppCn()
{
    delete g_appCn;
    g_appCn = nullptr;
}

bool connectionLost(const Error &e)
{
    // SQLSTATE class 08 is a connection exception; the three 57P codes are sent when the server
    // shuts down, has crashed or is not ready to accept connections.
    if (e.state.startsWith(QLatin1String("08")) || e.state == QLatin1String("57P01") || e.state == QLatin1String("57P02") || e.state == QLatin1String("57P03"))
        return true;
    // When libpq itself notices the break there is no SQLSTATE, so its words are searched.
    // driverText is preferred, as text may carry our own wording around them.
    const QString &t = e.driverText.isEmpty() ? e.text : e.driverText;
    for (const char *words : {"server closed the connection", "no connection to the server", "terminating connection", "could not send data to server",
                              "could not receive data from server", "connection has been closed unexpectedly"})
        if (t.contains(QLatin1String(words), Qt::CaseInsensitive)) return true;
    return false;
}

// Escapes one value for COPY's text format, where a tab ends a field, a line feed ends a row and a
// backslash starts an escape. The text \N becomes \\N and so stays text instead of being read as
// NULL. The caller adds the separators.
void Connection::appendCopyField(QByteArray &row, const QString &value)
{
    // Going byte by byte is sound in UTF-8: bytes of a multi-byte character are all 0x80 or above
    // and cannot equal one of the four escaped here.
    const QByteArray utf8 = value.toUtf8();
    for (const char c : utf8) {
        switch (c) {
        case '\\':
            row += "\\\\";
            break;
        case '\t':
            row += "\\t";
            break;
        case '\n':
            row += "\\n";
            break;
        case '\r':
            row += "\\r";
            break;
        default:
            row += c;
        }
    }
}

namespace {
// The server's words on a failed statement, with its SQLSTATE.
bool pgFailure(Error *err, const QString &why, const QString &state = {})
{
    if (err) {
        *err = Error(ErrDatabase, why.trimmed());
        err->driverText = why.trimmed();
        err->state = state;
    }
    return false;
}
} // namespace

// Returns as soon as the statement is on its way; true does not mean that it succeeded.
// awaitSent() must be called before anything else runs on this connection, since libpq takes no
// new command while results are unread.
bool Connection::sendQuery(const QString &sql, Error *err)
{
    if (interrupts::refused(err)) return false;
    PGconn *pg = isSqlite() ? nullptr : libpqConnection(db());
    if (!pg) return pgFailure(err, QStringLiteral("no PostgreSQL connection"));
    ++m_statements;
    if (PQsendQuery(pg, sql.toUtf8().constData()) == 1) return true;
    return pgFailure(err, QString::fromUtf8(PQerrorMessage(pg)));
}

// Collects what sendQuery() started and needs that call to have succeeded. Values arrive as text
// whatever the column type, unlike those of execute(), so a number has to be converted by the
// reader.
ResultSet Connection::awaitSent(Error *err)
{
    PGconn *pg = libpqConnection(db());
    QStringList names;
    QVector<QVector<QVariant>> rows;
    QString why, state;
    bool ok = true;
    // Every result is read, so the connection is free afterwards.
    while (PGresult *r = PQgetResult(pg)) {
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK) {
            const int n = PQnfields(r), count = PQntuples(r);
            // Rows of several results are joined into one set under the column names of the last.
            names.clear();
            for (int i = 0; i < n; ++i)
                names << QString::fromUtf8(PQfname(r, i));
            rows.reserve(rows.size() + count);
            for (int row = 0; row < count; ++row) {
                QVector<QVariant> values(n);
                // A NULL is left as an invalid QVariant, which keeps it apart from an empty text.
                for (int i = 0; i < n; ++i)
                    if (!PQgetisnull(r, row, i)) values[i] = QString::fromUtf8(PQgetvalue(r, row, i), PQgetlength(r, row, i));
                rows.push_back(std::move(values));
            }
        } else if (status != PGRES_COMMAND_OK && ok) {
            // The first failure is the one reported; the loop still reads on to free the
            // connection.
            ok = false;
            why = QString::fromUtf8(PQresultErrorMessage(r));
            state = QString::fromLatin1(PQresultErrorField(r, PG_DIAG_SQLSTATE));
        }
        PQclear(r);
    }
    if (!ok) {
        pgFailure(err, why.isEmpty() ? QString::fromUtf8(PQerrorMessage(pg)) : why, state);
        return {};
    }
    if (err) *err = Error();
    return ResultSet(names, std::move(rows));
}

// data holds finished rows in COPY's text format, with fields written by appendCopyField. The
// exchange has three steps: start the COPY, send the data, then read the server's verdict on the
// rows.
bool Connection::copyIn(const QString &copySql, const QByteArray &data, Error *err, qint64 *affected)
{
    const auto fail = [&](const QString &why) { return pgFailure(err, why); };
    if (isSqlite()) return fail(QStringLiteral("COPY is PostgreSQL's"));
    PGconn *pg = libpqConnection(db());
    if (!pg) return fail(QStringLiteral("no PostgreSQL connection"));
    ++m_statements;
    PGresult *r = PQexec(pg, copySql.toUtf8().constData());
    // Only this status means that the server is waiting for data; a statement that merely
    // succeeded is a failure here too.
    if (PQresultStatus(r) != PGRES_COPY_IN) {
        const QString why = QString::fromUtf8(PQresultErrorMessage(r));
        const QString state = QString::fromLatin1(PQresultErrorField(r, PG_DIAG_SQLSTATE));
        PQclear(r);
        fail(why);
        // Set after fail(), which replaces the whole Error and would wipe it.
        if (err) err->state = state;
        return false;
    }
    PQclear(r);
    // In pieces of 1 MiB: libpq buffers what it cannot send at once.
    bool sent = true;
    // 2.5 MiB goes out as pieces of 1, 1 and 0.5 MiB. A piece may end in the middle of a row, as
    // the server reads the data as one stream. The limit also keeps the length within an int.
    for (qsizetype at = 0; at < data.size() && sent; at += 1 << 20)
        sent = PQputCopyData(pg, data.constData() + at, int(std::min<qsizetype>(1 << 20, data.size() - at))) == 1;
    // Called even when sending failed: the message makes the server abort the COPY, so a partial
    // set of rows is not kept.
    if (PQputCopyEnd(pg, sent ? nullptr : "sending the rows failed") != 1) sent = false;
    bool ok = sent;
    QString why, state;
    // Bad values and broken constraints are reported only here, after the data has gone out.
    // Reading until null also frees the connection for the next statement.
    while ((r = PQgetResult(pg))) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK) {
            ok = false;
            if (why.isEmpty()) {
                why = QString::fromUtf8(PQresultErrorMessage(r));
                state = QString::fromLatin1(PQresultErrorField(r, PG_DIAG_SQLSTATE));
            }
        } else if (affected) {
            *affected = QByteArray(PQcmdTuples(r)).toLongLong();
        }
        PQclear(r);
    }
    if (!ok) {
        fail(why.isEmpty() ? QString::fromUtf8(PQerrorMessage(pg)) : why);
        if (err) err->state = state;
    }
    return ok;
}

// Sends nothing: it tells what libpq has already noticed, so a session the server dropped a moment
// ago can still look alive until a statement meets the break.
bool Connection::sessionLost() const
{
    if (isSqlite()) return false;
    const QSqlDatabase d = db();
    if (!d.isOpen()) return true;
    const PGconn *pg = libpqConnection(d);
    return pg && PQstatus(pg) == CONNECTION_BAD;
}

// Does not repeat the failed statement or restore a transaction; after Reopened the caller starts
// its work again and fetches the pointer anew from AppCn().
AppCnReopen reopenAppCnIfLost(const Error &failure, Error *err)
{
    if (!g_appCn || g_appCn->isSqlite() || !failure) return AppCnReopen::NotLost;
    if (!connectionLost(failure) && !g_appCn->sessionLost()) return AppCnReopen::NotLost;
    Error e;
    // Opened before the old one is given up: its URL is needed here, and when the server cannot be
    // reached the old object stays in place.
    auto cn = Connection::open(g_appCn->url(), &e);
    if (!cn) {
        if (err) *err = e;
        return AppCnReopen::Unreachable;
    }
    setAppCn(std::move(cn));
    return AppCnReopen::Reopened;
}

// 3 gives "?,?,?" and 0 gives an empty text.
QString placeholders(qsizetype n)
{
    QString s;
    s.reserve(n * 2);
    for (qsizetype i = 0; i < n; ++i)
        s += i ? QStringLiteral(",?") : QStringLiteral("?");
    return s;
}

// Each element is quoted, so commas, braces, an empty text and the word NULL are kept as plain
// values.
void PgArray::add(const QString &v)
{
    // Anything beyond a single character means that an element is already there and needs a comma
    // after it.
    if (m_text.size() > 1) m_text += QLatin1Char(',');
    m_text += QLatin1Char('"');
    // Most of the cost is spared when nothing needs escaping; otherwise a"b is written as "a\"b".
    if (!v.contains(QLatin1Char('"')) && !v.contains(QLatin1Char('\\'))) {
        m_text += v;
    } else {
        for (QChar c : v) {
            if (c == QLatin1Char('"') || c == QLatin1Char('\\')) m_text += QLatin1Char('\\');
            m_text += c;
        }
    }
    m_text += QLatin1Char('"');
}

} // namespace att
