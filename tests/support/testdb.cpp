#include "testdb.h"
#include "common/core/dbcheck.h"
#include "common/core/schema.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QCoreApplication>
#include <QTemporaryDir>

namespace att::test {

// A caller that passes err gets the error there and no warning is printed; with a null err it is
// printed. Either way a failed query gives an empty ResultSet, so check err where no rows is also
// a valid result.
ResultSet query(Connection &cn, const QString &sql, const QVariantList &params, Error *err)
{
    auto rs = cn.query(sql, params);
    if (err)
        *err = rs.error();
    else if (!rs)
        qWarning("%s: %s", qPrintable(sql), qPrintable(rs.error().text));
    return rs ? std::move(*rs) : ResultSet();
}

ResultSet query(Connection &cn, const QString &sql, const QVariantList &params)
{
    return query(cn, sql, params, nullptr);
}

// Reports errors as query() does. After a success err is overwritten too, so an earlier error does
// not linger in it.
bool run(Connection &cn, const QString &sql, const QVariantList &params, Error *err, qint64 *affected)
{
    Error e;
    const bool ok = cn.exec(sql, params, &e, affected);
    if (err)
        *err = e;
    else if (e)
        qWarning("%s: %s", qPrintable(sql), qPrintable(e.text));
    return ok;
}

bool run(Connection &cn, const QString &sql, const QVariantList &params)
{
    return run(cn, sql, params, nullptr);
}

// Creates missing parent directories and replaces an existing file. The result is the path, or an
// empty string if the file cannot be opened.
QString writeFile(const QString &path, const QByteArray &content, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    f.write(content);
    f.close();
    if (executable) f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    return path;
}

QString writeFileIn(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    return writeFile(dir.filePath(name), content);
}

// Address 5, card 20001 and minute 65 give 050200012403050905: hex address, six-digit card, the
// fixed 240305, then 09:05 as 0905. Minutes count from 08:00, so 0 to 959 stay within the day.
QByteArray punchLine(int addr, int card, int minute)
{
    return QStringLiteral("%1%2").arg(addr, 2, 16, QLatin1Char('0')).arg(card, 6, 10, QLatin1Char('0')).toUpper().toLatin1() + "240305" +
           QStringLiteral("%1%2\n").arg(8 + minute / 60, 2, 10, QLatin1Char('0')).arg(minute % 60, 2, 10, QLatin1Char('0')).toLatin1();
}

QStringList storedRows(Connection &cn)
{
    QStringList out;
    ResultSet rs = query(cn, QStringLiteral("SELECT MachAddr, cardid, datadate, datatime FROM InOutReco ORDER BY datatime, cardid"));
    for (const auto &r : rs.rows())
        out << QStringLiteral("%1|%2|%3|%4")
                   .arg(r[0].toString(), r[1].toString(), dayFromVariant(r[2]).toString(Qt::ISODate),
                        momentFromVariant(r[3]).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    return out;
}

// Seconds are cut off, so punches within one minute look alike, but each row still gives a line.
// Sorting here gives the same order on both databases.
QStringList storedPunches(Connection &cn)
{
    QStringList out;
    // Moments however a site wrote them, as the moments they name.
    ResultSet rs = query(
        cn,
        QStringLiteral("SELECT cardid, %1 FROM InOutReco").arg(isSqlite(cn) ? canonicalMomentSql(cn, QStringLiteral("datatime")) : QStringLiteral("datatime")));
    for (const auto &r : rs.rows())
        out << r[0].toString() + QLatin1Char('|') + momentFromVariant(r[1]).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    out.sort();
    return out;
}

// The table has no key or constraint, so a test can store repeated or incomplete rows in it.
bool makeBareInOutReco(Connection &cn)
{
    return execAll(cn, isSqlite(cn) ? QStringLiteral("CREATE TABLE InOutReco (MachAddr INTEGER, cardid TEXT, datadate TEXT, datatime TEXT)")
                                    : QStringLiteral("CREATE TABLE InOutReco (MachAddr INTEGER, cardid TEXT, datadate DATE, datatime TIMESTAMP(0))"));
}

namespace {
// Test databases live until the test program ends.
std::vector<std::unique_ptr<QTemporaryDir>> &dirs()
{
    // Each QTemporaryDir removes its directory when destroyed, which for a static happens at
    // program exit.
    static std::vector<std::unique_ptr<QTemporaryDir>> d;
    return d;
}
} // namespace

bool pgAvailable()
{
    return !qEnvironmentVariable("ATTENDANCE_TEST_PG").isEmpty();
}
bool inCi()
{
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

void addDialectRows()
{
    QTest::addColumn<QString>("dialect");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// Any dialect but sqlite is taken as PostgreSQL and needs ATTENDANCE_TEST_PG. On failure the
// result is null and urlOut is left untouched.
std::unique_ptr<Connection> openTestDb(const QString &dialect, bool withSchema, QString *urlOut)
{
    Error e;
    QString url;
    if (dialect == QLatin1String("sqlite")) {
        dirs().push_back(std::make_unique<QTemporaryDir>());
        QTemporaryDir *dir = dirs().back().get();
        url = QStringLiteral("sqlite:") + dir->filePath(QStringLiteral("test.db"));
    } else {
        static int counter = 0;
        const QString base = qEnvironmentVariable("ATTENDANCE_TEST_PG");
        auto admin = Connection::open(base, &e);
        if (!admin) {
            qWarning("%s", qPrintable(e.text));
            return nullptr;
        }
        // Program att-tests with process id 4242 gets t_att_tests_4242_1 first. Hyphens are
        // replaced because the name stands unquoted in the SQL.
        const QString schema = QStringLiteral("t_%1_%2_%3")
                                   .arg(QCoreApplication::applicationName().replace(QLatin1Char('-'), QLatin1Char('_')))
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(++counter);
        // Process ids come round again, so a schema of the same name may be left from an earlier
        // run.
        if (!test::run(*admin, QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(schema), {}, &e) ||
            !test::run(*admin, QStringLiteral("CREATE SCHEMA %1").arg(schema), {}, &e)) {
            qWarning("%s", qPrintable(e.text));
            return nullptr;
        }
        url = base + (base.contains(QLatin1Char('?')) ? QStringLiteral("&schema=") : QStringLiteral("?schema=")) + schema;
    }
    auto cn = Connection::open(url, &e, true);
    if (!cn) {
        qWarning("%s", qPrintable(e.text));
        return nullptr;
    }
    if (withSchema && !createSchema(*cn, &e)) {
        qWarning("%s", qPrintable(e.text));
        return nullptr;
    }
    if (urlOut) *urlOut = url;
    return cn;
}

namespace {
// The process id keeps test programs that share a server from ending each other's sessions.
QString uniqueSessionName(const QString &name)
{
    return QStringLiteral("%1-%2").arg(name).arg(QCoreApplication::applicationPid());
}
} // namespace

QString urlWithSessionName(const QString &url, const QString &name)
{
    if (!url.startsWith(QLatin1String("postgres"))) return url;
    return url + (url.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?")) + QStringLiteral("application_name=") + uniqueSessionName(name);
}

// Takes the same plain name as urlWithSessionName() and works on PostgreSQL only. The asking
// session is spared, and finding no session to end is still a success. The server only signals the
// sessions, so they may live a moment longer.
bool endSessionsNamed(Connection &cn, const QString &name)
{
    return test::run(cn, QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = ? AND pid <> pg_backend_pid()"),
                     {uniqueSessionName(name)});
}

// Splits only where a semicolon ends a line, so one inside a line stays in its statement. It stops
// at the first failure, and this function does not undo the statements before it.
bool execAll(Connection &cn, const QString &sql)
{
    const QStringList parts = sql.split(QStringLiteral(";\n"), Qt::SkipEmptyParts);
    for (const QString &s : parts) {
        if (s.trimmed().isEmpty()) continue;
        Error e;
        if (!test::run(cn, s, {}, &e)) {
            qWarning("%s\n  in: %s", qPrintable(e.text), qPrintable(s));
            return false;
        }
    }
    return true;
}

// Columns a and b give VALUES (?,?), so each row must hold its values in column order. Values are
// bound, but table and column names go into the SQL as they are.
bool insertRows(Connection &cn, const QString &table, const QStringList &columns, const QList<QVariantList> &rows)
{
    QStringList marks;
    for (int i = 0; i < columns.size(); ++i)
        marks << QStringLiteral("?");
    const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, columns.join(QLatin1Char(',')), marks.join(QLatin1Char(',')));
    for (const QVariantList &r : rows) {
        Error e;
        if (!test::run(cn, sql, r, &e)) {
            qWarning("%s", qPrintable(e.text));
            return false;
        }
    }
    return true;
}

// Needs the tables TableInfo and Dict_Pub. In Dict_Pub a row's ParID is the ChiID of its parent,
// and 0 marks the top.
bool seedOrganisation(Connection &cn)
{
    // 測試公司 (1) -> 生產部 (12) -> 一組 (7), 二組 (8); 品管部 (13) -> 檢驗組 (9)
    return insertRows(cn, QStringLiteral("TableInfo"), {QStringLiteral("TableName"), QStringLiteral("FieldName"), QStringLiteral("Info")},
                      {{QStringLiteral("Persinfo"), QStringLiteral("Factory"), QStringLiteral("測試公司")},
                       {QStringLiteral("PersInfo"), QStringLiteral("Dept"), QStringLiteral("部門")},
                       {QStringLiteral("PersInfo"), QStringLiteral("team"), QStringLiteral("班組")}}) &&
           insertRows(cn, QStringLiteral("Dict_Pub"), {QStringLiteral("ChiID"), QStringLiteral("ParID"), QStringLiteral("SubItem"), QStringLiteral("PubItem")},
                      {{1, 0, QStringLiteral("測試公司"), QStringLiteral("公司")},
                       {12, 1, QStringLiteral("生產部"), QStringLiteral("部門")},
                       {7, 12, QStringLiteral("一組"), QStringLiteral("班組")},
                       {8, 12, QStringLiteral("二組"), QStringLiteral("班組")},
                       {13, 1, QStringLiteral("品管部"), QStringLiteral("部門")},
                       {9, 13, QStringLiteral("檢驗組"), QStringLiteral("班組")}});
}

// For SQLite a separate sqlite3 process holds the lock. sqliteFirst is pasted in as it is, so its
// statements need their own semicolons and newlines. For PostgreSQL the locks of pgStatement last
// as long as the open transaction.
bool LockHolder::hold(const QString &url, const QString &pgStatement, const QByteArray &sqliteFirst)
{
    if (url.startsWith(QLatin1String("sqlite:"))) {
        m_shell = std::make_unique<QProcess>();
        m_shell->start(QStringLiteral("sqlite3"), {url.mid(7)});
        if (!m_shell->waitForStarted()) return false;
        m_shell->write("BEGIN EXCLUSIVE;\n" + sqliteFirst + "SELECT 'locked';\n");
        // The shell's output comes after it has worked through BEGIN EXCLUSIVE, so the caller does
        // not run ahead of it.
        return m_shell->waitForReadyRead(10000);
    }
    Error e;
    m_cn = Connection::open(url, &e);
    if (!m_cn || !run(*m_cn, QStringLiteral("BEGIN")) || !run(*m_cn, pgStatement)) return false;
    m_pid = query(*m_cn, QStringLiteral("SELECT pg_backend_pid()")).field(0).toLongLong();
    return true;
}

void LockHolder::release()
{
    if (m_shell) {
        m_shell->write("ROLLBACK;\n.quit\n");
        m_shell->closeWriteChannel();
        // Waiting for the shell to exit lets the lock go before the caller continues.
        if (m_shell->state() != QProcess::NotRunning) m_shell->waitForFinished(10000);
        m_shell.reset();
    }
    if (m_cn) {
        (void)run(*m_cn, QStringLiteral("ROLLBACK"));
        m_cn.reset();
    }
}

Answer ScriptedPrompt::show(Icon icon, const QString &title, const QString &text, Buttons buttons)
{
    boxes << Box{icon, title, text, buttons};
    // Runs before the queue is looked at, so onShow can still add the answer to this very box.
    if (onShow) onShow(boxes.last());
    // With the queue empty, a yes/no box gets Yes and other boxes get Ok.
    if (!answers.isEmpty()) return answers.takeFirst();
    return buttons == Buttons::YesNo ? Answer::Yes : Answer::Ok;
}

Answer ScriptedPrompt::showDetailed(Icon icon, const QString &title, const QString &text, const QString &details, Buttons buttons)
{
    // The details are added after show() returns, so onShow does not see them yet.
    const Answer a = show(icon, title, text, buttons);
    boxes.last().details = details;
    return a;
}

QString ScriptedPrompt::chooseOpenFile(const QString &, const QString &filter, const QString &)
{
    lastFilter = filter;
    // No file left gives an empty string, as a cancelled file dialog does.
    return files.isEmpty() ? QString() : files.takeFirst();
}

QStringList ScriptedPrompt::texts() const
{
    QStringList t;
    for (const Box &b : boxes)
        t << b.text;
    return t;
}

} // namespace att::test

#include <QProcess>

namespace att::test {
CtlResult runAttendctl(const QStringList &args, int timeoutMs)
{
    return runAttendctlEnv(args, {}, timeoutMs);
}

// Entries of env have the form NAME=value and are laid over the inherited environment. The split
// is at the first equals sign, so A=b=c sets A to b=c.
CtlResult runAttendctlEnv(const QStringList &args, const QStringList &env, int timeoutMs)
{
    QProcess p;
    if (!env.isEmpty()) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const QString &kv : env)
            e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
        p.setProcessEnvironment(e);
    }
    p.start(qEnvironmentVariable("ATTENDCTL"), args);
    CtlResult r;
    if (!p.waitForStarted(10000)) {
        r.err = QStringLiteral("cannot start attendctl: ") + p.errorString();
        return r;
    }
    // A program that reads its standard input meets the end at once instead of waiting for the
    // timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("attendctl timed out");
        return r;
    }
    // After a crash the exit code means nothing, so -1 stands for it.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}
} // namespace att::test
