#pragma once
// Test databases: a fresh SQLite file per test, and, when ATTENDANCE_TEST_PG
// holds a connection URL, a fresh PostgreSQL schema per test.
#include "common/core/db.h"
#include "common/core/prompt.h"

#include <QList>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

namespace att::test {

bool pgAvailable();
// Running in CI, where every database test must run.
bool inCi();
// Columns "dialect" with rows "sqlite" and "postgresql".
void addDialectRows();
// The engines every database test runs on, as the "dialect" column names them.
inline QStringList engines()
{
    return {QStringLiteral("sqlite"), QStringLiteral("postgresql")};
}
// A case of a table crossed with both engines: one row per engine, named
// "ENGINE case", the engine in the "dialect" column (the table's first),
// then the case's values in the order of its columns.
template <class... Values> void caseOnEachEngine(const QString &name, const Values &...values)
{
    for (const QString &d : engines()) {
        QTestData &row = QTest::newRow(qPrintable(d + QLatin1Char(' ') + name));
        row << d;
        (row << ... << values);
    }
}
// A connection to a new, empty database of that dialect; with schema created
// unless bare. urlOut gets the URL another process can open.
std::unique_ptr<Connection> openTestDb(const QString &dialect, bool withSchema = true, QString *urlOut = nullptr);
// The tests share one PostgreSQL database, each in a schema of its own: a
// test that ends sessions names its programs' sessions (the URL they open)
// and ends only those.
QString urlWithSessionName(const QString &url, const QString &name);
bool endSessionsNamed(Connection &cn, const QString &name);
// A statement whose failure a test sees in what it then compares (the data
// layer itself asks every caller for its error).
// Without err, a failure is warned of and gives an empty result.
ResultSet query(Connection &cn, const QString &sql, const QVariantList &params = {});
ResultSet query(Connection &cn, const QString &sql, const QVariantList &params, Error *err);
bool run(Connection &cn, const QString &sql, const QVariantList &params = {});
bool run(Connection &cn, const QString &sql, const QVariantList &params, Error *err, qint64 *affected = nullptr);
// The fixtures that differ by engine.
inline bool isSqlite(const Connection &cn)
{
    return cn.dialect() == Dialect::SQLite;
}
// Record lines and what they store, for the import's and the collection's tests.
// Writes content to path (its folders made), executable when asked; the path.
QString writeFile(const QString &path, const QByteArray &content, bool executable = false);
// Writes a file named name in dir; its path.
QString writeFileIn(const QTemporaryDir &dir, const QString &name, const QByteArray &content);
// A record line of terminal addr for card, on 2024-03-05 at 08:00 plus minute.
QByteArray punchLine(int addr, int card, int minute);
// Stored rows as "addr|card|day|moment", ordered by moment and card.
QStringList storedRows(Connection &cn);
// Every stored punch as "card|moment" (moments in any written form read as
// the moments they name), sorted.
QStringList storedPunches(Connection &cn);
// The classic InOutReco columns and nothing else: no key, no index.
bool makeBareInOutReco(Connection &cn);
// Runs sql (separated by ';\n') and fails the test on error.
bool execAll(Connection &cn, const QString &sql);
// Inserts rows into a table: each row a list of values for the named columns.
bool insertRows(Connection &cn, const QString &table, const QStringList &columns, const QList<QVariantList> &rows);
// Another session that holds a lock of the test database until released (or
// destroyed): on SQLite the sqlite3 shell in BEGIN EXCLUSIVE (after the
// statements given), on PostgreSQL a connection in a transaction that ran the
// statement given (a LOCK TABLE, a SELECT ... FOR UPDATE).
class LockHolder {
public:
    ~LockHolder() { release(); }
    bool hold(const QString &url, const QString &pgStatement, const QByteArray &sqliteFirst = {});
    void release();
    // PostgreSQL: the holding session's process, for pg_blocking_pids().
    qint64 pid() const { return m_pid; }

private:
    std::unique_ptr<Connection> m_cn;
    std::unique_ptr<QProcess> m_shell;
    qint64 m_pid = 0;
};
// A small organisation: company "測試公司" (ChiID 1), departments and teams.
bool seedOrganisation(Connection &cn);

// Records every box and answers from a queue (default: OK / Yes).
class ScriptedPrompt : public Prompt {
public:
    struct Box {
        Icon icon;
        QString title;
        QString text;
        Buttons buttons;
        QString details;
    };
    QList<Box> boxes;
    QList<Answer> answers;
    QStringList files;
    // Run as each box is shown, before it is answered (what happens while a
    // clerk reads a question).
    std::function<void(const Box &)> onShow;

    ScriptedPrompt() { setPrompt(this); }
    ~ScriptedPrompt() override { setPrompt(nullptr); }
    Answer show(Icon icon, const QString &title, const QString &text, Buttons buttons) override;
    Answer showDetailed(Icon icon, const QString &title, const QString &text, const QString &details, Buttons buttons) override;
    QString chooseOpenFile(const QString &, const QString &filter, const QString &) override;
    QString lastFilter;
    QStringList texts() const;
};

} // namespace att::test

// A PostgreSQL test without a server skips; in CI (CI=true), where the test
// command always starts one, it fails instead.
#define ATT_REQUIRE_PG()                                                                                                                                       \
    do {                                                                                                                                                       \
        if (!att::test::pgAvailable()) {                                                                                                                       \
            if (att::test::inCi()) QFAIL("ATTENDANCE_TEST_PG is not set in CI: the PostgreSQL cluster did not start");                                         \
            QSKIP("ATTENDANCE_TEST_PG is not set: PostgreSQL rows skipped");                                                                                   \
        }                                                                                                                                                      \
    } while (false)

#define ATT_OPEN_DB(var)                                                                                                                                       \
    QFETCH(QString, dialect);                                                                                                                                  \
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();                                                                                              \
    auto var = att::test::openTestDb(dialect);                                                                                                                 \
    QVERIFY2(var, "cannot open the test database")

namespace att::test {
struct CtlResult {
    int exitCode = -1;
    QString out;
    QString err;
};
// Runs the real attendctl executable (path from the ATTENDCTL variable).
CtlResult runAttendctl(const QStringList &args, int timeoutMs = 120000);
// The same with extra environment variables ("NAME=value").
CtlResult runAttendctlEnv(const QStringList &args, const QStringList &env, int timeoutMs = 120000);
} // namespace att::test
