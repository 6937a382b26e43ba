/*
 * Runs SQL through Qt's database classes and turns what the driver reports into Error values.
 * Connection::open() has the dialect's Engine register and set up the database; query(), exec()
 * and Transaction then go through runText(), where a pending interrupt can refuse a statement.
 * Transactions nest by a depth counter kept in the Connection: the outermost is a real one, those
 * inside it are savepoints. Errors keep the driver's state and text, from which connectionLost()
 * tells whether reopenIfLost() should open a new session.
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
#include <cstdio>
#include <unistd.h>

namespace att {

namespace {

// A plain pointer: nothing of it is destroyed after main has returned, or
// when the toolkit ends the program from inside (its display gone).
Connection *g_appCn = nullptr;

} // namespace

// The number is the native code when that reads as a nonzero integer: "23505" gives 23505, while
// "57P01" gives ErrDatabase. The raw code stays in state and the message without its context in
// driverText, because connectionLost() examines those two.
Error Connection::errorFrom(const QSqlError &e, const QString &context)
{
    bool ok = false;
    const int native = e.nativeErrorCode().toInt(&ok);
    QString text = e.databaseText().trimmed();
    if (text.isEmpty()) text = e.text().trimmed();
    if (text.isEmpty()) text = QStringLiteral("資料庫錯誤");
    const QString driverText = text;
    if (!context.isEmpty()) text = context + QStringLiteral("：") + text;
    Error out(ok && native != 0 ? native : ErrDatabase, text);
    out.state = e.nativeErrorCode();
    out.driverText = driverText;
    return out;
}

bool Connection::isReadOnlyFile() const
{
    return m_engine->readOnlyFile(*this);
}

Error Connection::errorOf(const QSqlError &qe) const
{
    Error e = errorFrom(qe);
    // The driver refuses a statement on a session it knows is gone without
    // a word: said as what it is, so the caller reaches the database again.
    if (qe.databaseText().trimmed().isEmpty() && qe.text().trimmed().isEmpty() && sessionLost()) {
        e.text = e.driverText = QStringLiteral("伺服器已結束這個連線");
        // A state starting with "08" is what connectionLost() recognises, so this silent refusal
        // leads to a reopen like any other lost session.
        e.state = QStringLiteral("08006");
    }
    return m_engine->refine(*this, e, qe);
}

int busyTimeoutMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("ATTENDANCE_BUSY_TIMEOUT_MS", &ok);
    // Unset, not a number or negative means 10000 ms; 0 is accepted as given.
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

std::unique_ptr<Connection> Connection::open(const DbUrl &url, Error *err, bool createFile)
{
    static QAtomicInt counter;
    // Qt keeps connections in a registry by name, so each one needs a name of its own; reusing one
    // would replace the connection already there.
    const QString name = QStringLiteral("att-%1").arg(counter.fetchAndAddRelaxed(1));
    const Engine &engine = engineFor(url.dialect);
    bool newFile = false;
    Error refused;
    QSqlDatabase db = engine.addDatabase(url, name, createFile, &newFile, &refused);
    const auto fail = [&](const Error &e) {
        if (err) *err = e;
        // The handle must let go before removeDatabase(), which otherwise warns that the
        // connection is still in use.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return nullptr;
    };
    if (refused) return fail(refused);
    if (!db.isValid()) return fail(Error(ErrDbOpen, QStringLiteral("缺少資料庫驅動程式，無法開啟 %1").arg(url.display())));
    if (!db.open()) {
        Error e = errorFrom(db.lastError());
        e.number = ErrDbOpen;
        e.text = QStringLiteral("無法開啟資料庫 %1：%2").arg(url.display(), e.text);
        return fail(e);
    }
    // From here the Connection's destructor does the closing and unregistering, also when setUp()
    // fails; fail() is for the steps before.
    std::unique_ptr<Connection> cn(new Connection(name, url));
    if (!engine.setUp(*cn, newFile, err)) return nullptr;
    return cn;
}

Connection::~Connection()
{
    // The engine's tearDown() comes first, while the session is still open. The inner block then
    // ends the local handle before the name is removed from Qt's registry.
    m_engine->tearDown(*this);
    {
        QSqlDatabase d = db();
        if (d.isValid()) d.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

bool Connection::prepare(QSqlQuery &q, const QString &sql, Error *err)
{
    q = QSqlQuery(db());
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
    // Counts statements attempted: one that fails is included, one refused by an interrupt is not.
    ++m_statements;
    if (q.exec()) return true;
    if (err) *err = errorOf(q.lastError());
    return false;
}

bool Connection::runText(QSqlQuery &q, const QString &sql, const QVariantList &params, Error *err)
{
    // Undoing must still work after a signal, so text starting with ROLLBACK passes, which covers
    // ROLLBACK TO SAVEPOINT too. The test is case-sensitive and looks at the very start of the
    // text.
    if (!sql.startsWith(QLatin1String("ROLLBACK")) && interrupts::refused(err)) return false;
    ++m_statements;
    q = QSqlQuery(db());
    q.setForwardOnly(true);
    bool ok;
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

// Copies the whole result into memory, so the ResultSet does not depend on the query staying open.
// Column names are taken before the first row and are there for an empty result too.
Result<ResultSet> Connection::query(const QString &sql, const QVariantList &params)
{
    QSqlQuery q;
    Error e;
    if (!runText(q, sql, params, &e)) return Failure{e};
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
    // next() returns false both at the end and on an error; without this check a read broken off
    // midway would pass as a complete, shorter result.
    if (q.lastError().isValid()) return Failure{errorOf(q.lastError())};
    return ResultSet(names, std::move(rows));
}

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

Result<QStringList> Connection::tables(bool withViews) const
{
    QSqlQuery q(db());
    // Executed directly rather than through runText(), so this look-up is neither counted nor
    // refused by an interrupt.
    if (!q.exec(m_engine->tablesSql(withViews))) return Failure{errorOf(q.lastError())};
    QStringList out;
    while (q.next())
        out << q.value(0).toString();
    if (q.lastError().isValid()) return Failure{errorOf(q.lastError())};
    return out;
}

// An exact match anywhere in the list wins over one that differs in case: with "Staff" and "staff"
// both present, "staff" finds the second.
std::optional<QString> matchName(const QStringList &names, const QString &name)
{
    for (const QString &n : names)
        if (n == name) return n;
    for (const QString &n : names)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return n;
    return std::nullopt;
}

Result<std::optional<QString>> Connection::tableNamed(const QString &name) const
{
    auto all = tables();
    if (!all) return Failure{all.error()};
    return matchName(*all, name);
}

Result<bool> Connection::hasTable(const QString &name) const
{
    return m_engine->hasTable(const_cast<Connection &>(*this), name);
}

Result<QStringList> Connection::columns(const QString &table)
{
    auto real = tableNamed(table);
    if (!real.ok()) return Failure{real.error()};
    QSqlQuery q(db());
    // The condition is never true, so no rows are read but the record still carries the column
    // names. For an unknown table the given name is used, and the database itself reports the
    // error.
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
    // A missing table is an empty answer here, not an error as in columns().
    if (!*real) return std::optional<QString>();
    auto cols = columns(**real);
    if (!cols) return Failure{cols.error()};
    return matchName(*cols, column);
}

QVariant Connection::dayParam(const QDate &d) const
{
    return d.isValid() ? QVariant(isoDayText(d)) : QVariant();
}

QVariant Connection::momentParam(const QDateTime &t) const
{
    // A local time in a daylight-saving gap is invalid, yet its day and time
    // are what was written: they are stored as they stand.
    return t.date().isValid() && t.time().isValid() ? QVariant(isoMomentText(t)) : QVariant();
}

Transaction::~Transaction()
{
    if (m_active) rollback();
}

// At depth 0 this starts a real transaction, and m_reads matters just there; at depth 1 it sets
// savepoint tx_1, at depth 2 tx_2. After a failure the object stays inactive, so a later
// rollback() does nothing and the depth is unchanged.
bool Transaction::begin(Error *err)
{
    if (m_cn.m_txDepth > 0) {
        m_savepoint = QStringLiteral("tx_%1").arg(m_cn.m_txDepth);
        if (!m_cn.exec(QStringLiteral("SAVEPOINT ") + m_savepoint, {}, err)) return false;
    } else {
        if (!m_cn.exec(m_cn.engine().beginSql(m_reads == Reads::Snapshot), {}, err)) return false;
    }
    ++m_cn.m_txDepth;
    m_active = true;
    return true;
}

// Releasing a nested savepoint only merges its changes into the outer transaction, which can still
// undo them. A failed commit rolls back here, so the caller need not; calling it when nothing is
// active succeeds.
bool Transaction::commit(Error *err)
{
    if (!m_active) return true;
    const QString sql = m_savepoint.isEmpty() ? QStringLiteral("COMMIT") : QStringLiteral("RELEASE SAVEPOINT ") + m_savepoint;
    if (!m_cn.exec(sql, {}, err)) {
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
        Error ignored; // as above: the outer transaction's end tells
        (void)m_cn.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + m_savepoint, {}, &ignored);
        (void)m_cn.exec(QStringLiteral("RELEASE SAVEPOINT ") + m_savepoint, {}, &ignored);
    }
    m_active = false;
    --m_cn.m_txDepth;
}

// The name goes into the SQL unquoted, so it must be a plain identifier. These three leave
// m_txDepth alone.
bool Transaction::savepoint(const QString &name, Error *err)
{
    return m_cn.exec(QStringLiteral("SAVEPOINT ") + name, {}, err);
}

bool Transaction::releaseSavepoint(const QString &name, Error *err)
{
    return m_cn.exec(QStringLiteral("RELEASE SAVEPOINT ") + name, {}, err);
}

bool Transaction::rollbackToSavepoint(const QString &name, Error *err)
{
    return m_cn.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + name, {}, err);
}

Connection *AppCn()
{
    return g_appCn;
}
void setAppCn(std::unique_ptr<Connection> cn)
{
    // The old connection is destroyed here, so a pointer obtained earlier from AppCn() must not be
    // used afterwards.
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
    if (e.state.startsWith(QLatin1String("08")) || e.state == QLatin1String("57P01") || e.state == QLatin1String("57P02") || e.state == QLatin1String("57P03"))
        return true;
    // The driver's own words are preferred, since text may carry context put in front. The phrases
    // are English; a server message in another language is recognised by its state alone.
    const QString &t = e.driverText.isEmpty() ? e.text : e.driverText;
    for (const char *words : {"server closed the connection", "no connection to the server", "terminating connection", "could not send data to server",
                              "could not receive data from server", "connection has been closed unexpectedly"})
        if (t.contains(QLatin1String(words), Qt::CaseInsensitive)) return true;
    return false;
}

// Escapes one value for PostgreSQL's COPY text format, where a raw tab ends a field and a newline
// ends a row. Working byte by byte is sound because the bytes of a multibyte UTF-8 character are
// all 0x80 or above. The separators between fields are left to the caller.
void Connection::appendCopyField(QByteArray &row, const QString &value)
{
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

bool Connection::sessionLost() const
{
    return m_engine->sessionLost(*this);
}

// Three outcomes: a null pointer when the session was not lost or the engine has no server
// session, a Failure when reopening fails, otherwise a new connection. The old one is left to its
// owner, and its open transaction does not carry over.
Result<std::unique_ptr<Connection>> reopenIfLost(const Connection &cn, const Error &failure)
{
    if (!cn.engine().traits.serverSession || (!connectionLost(failure) && !cn.sessionLost())) return std::unique_ptr<Connection>();
    Error e;
    auto fresh = Connection::open(cn.url(), &e);
    if (!fresh) return Failure{e};
    return fresh;
}

AppCnReopen reopenAppCnIfLost(const Error &failure, Error *err)
{
    if (!g_appCn || !failure) return AppCnReopen::NotLost;
    auto fresh = reopenIfLost(*g_appCn, failure);
    if (!fresh.report(err)) return AppCnReopen::Unreachable;
    if (!*fresh) return AppCnReopen::NotLost;
    setAppCn(std::move(*fresh));
    return AppCnReopen::Reopened;
}

QString placeholders(qsizetype n)
{
    QString s;
    s.reserve(n * 2);
    // For 3 this gives "?,?,?"; for 0 an empty string.
    for (qsizetype i = 0; i < n; ++i)
        s += i ? QStringLiteral(",?") : QStringLiteral("?");
    return s;
}

void PgArray::add(const QString &v)
{
    // A text longer than one character already holds an element, so a comma is due.
    if (m_text.size() > 1) m_text += QLatin1Char(',');
    // Every element is quoted, so an empty string, a comma, a brace or the word NULL stays plain
    // text in the array literal. Inside the quotes a quote or backslash needs a backslash: a"b
    // becomes "a\"b".
    m_text += QLatin1Char('"');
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
