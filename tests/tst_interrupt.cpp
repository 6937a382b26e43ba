// A command stopped half-way (Ctrl-C, a stop request, or killed outright)
// leaves the data as they were before its transaction, and a summary reads
// one state of the database while another workstation purges.
#include "support/testdb.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QElapsedTimer>

#include <csignal>

using namespace att;
using test::runAttendctl;

namespace {

// Reads the first column of the query's first row as a 64-bit number, so the SQL has to be an
// aggregate such as COUNT(*). A value that is not a number would read as 0.
qint64 count(Connection &cn, const QString &sql)
{
    return test::query(cn, sql).field(0).toLongLong();
}

// Flattens the stored summary into one text per row, such as "000001|2024-12-01|…|…", so that two
// states of the table can be compared with a plain ==. Rows are ordered by employee and day
// because a table read without ORDER BY may come back in another order though nothing changed.
QStringList sheet(Connection &cn)
{
    QStringList out;
    // Only these four columns take part in the comparison; a change in another column of EmpSheet
    // would go unnoticed by the tests that use this.
    ResultSet rs = test::query(cn, QStringLiteral("SELECT EmpID, DateValue, EmpInOut, IOSum FROM EmpSheet ORDER BY EmpID, DateValue"));
    for (const auto &r : rs.rows())
        out << QStringList{r[0].toString(), dayFromVariant(r[1]).toString(Qt::ISODate), r[2].toString(), r[3].toString()}.join(QLatin1Char('|'));
    return out;
}

// The dates are passed on in ISO form whatever the locale, e.g. "--from 2024-12-01 --to
// 2024-12-03".
QStringList range(const QDate &from, const QDate &to)
{
    return {QStringLiteral("--from"), from.toString(Qt::ISODate), QStringLiteral("--to"), to.toString(Qt::ISODate)};
}

} // namespace

// Each test opens a test database of its own, runs the command-line program against its url and
// judges it by exit code, error output and what the tables hold afterwards. Where a test must act
// on a command that is still running, it starts the program named by ATTENDCTL through QProcess,
// which gives it the process id; elsewhere runAttendctl returns the finished result. Qt Test pairs
// a slot with the one of the same name ending in _data, and runs it once for each row made there.
class TestInterrupt : public QObject {
    Q_OBJECT
private slots:
    void stoppedCommandChangesNothing_data();
    void stoppedCommandChangesNothing();
    void summaryDuringPurgeReadsOneState();
    // The rows have to fill a "dialect" column, the only value the test fetches.
    void interruptedImportLogged_data() { test::addDialectRows(); }
    void interruptedImportLogged();
    void auditTellsTheTruth();
    void stoppedOnTheServerToldOnceAndLogged_data();
    void stoppedOnTheServerToldOnceAndLogged();
    void dryRunTakesNoLogNumber();
    void largeImportStoppedHalfWay_data();
    void largeImportStoppedHalfWay();
    void auditUnderConcurrentWriters();
};

// Crosses two commands with three signals, on each engine. SIGINT and SIGTERM can be handled by
// the program; SIGKILL cannot, so there the database alone has to undo the work.
void TestInterrupt::stoppedCommandChangesNothing_data()
{
    // The columns are declared in the order in which a row's values are filled in: the engine,
    // then the command and the signal.
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("sig");
    for (const QString &c : {QStringLiteral("purge"), QStringLiteral("summary")})
        for (const int sig : {SIGINT, SIGTERM, SIGKILL})
            test::caseOnEachEngine(QStringLiteral("%1, signal %2").arg(c).arg(sig), c, sig);
}

// Takes a picture of the punches and the summary, starts a command that gets stuck behind a lock,
// signals it there, and compares the picture with what a new connection reads. The lock has to
// stay held until the command is gone, or the command could finish its work after all.
void TestInterrupt::stoppedCommandChangesNothing()
{
    QFETCH(QString, dialect);
    QFETCH(QString, command);
    QFETCH(int, sig);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, false, &url);
    QVERIFY(cn);
    const QStringList db{QStringLiteral("--db"), url};
    QCOMPARE(
        runAttendctl(db + QStringList{QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("200"), QStringLiteral("--no-terminals")}).exitCode, 0);
    const QDate today = QDate::currentDate();
    // Summarises three days, so that the sheet has rows to lose. The summary stopped later covers
    // ten days (today and the nine before), so a half-done run would show as extra rows as well as
    // changed ones.
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("summary")} + range(today.addDays(-2), today)).exitCode, 0);
    const qint64 punches = count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    const QStringList before = sheet(*cn);
    // Without punches and summary rows the comparisons at the end would hold for an empty database
    // and prove nothing.
    QVERIFY(punches > 0 && !before.isEmpty());

    // Another session holds what the command needs, so it is surely in the
    // middle of its transaction when the signal comes.
    Error e;
    test::LockHolder holder;
    // The two commands need different locks on PostgreSQL. A purge deletes rows, so a row lock on
    // the newest punch is enough to stop it, with other rows possibly deleted before it gets
    // there. A summary reads the punches, and plain reads pass row locks; only ACCESS EXCLUSIVE on
    // the table makes them wait.
    QVERIFY(holder.hold(url, command == QLatin1String("purge") ? QStringLiteral("SELECT 1 FROM InOutReco ORDER BY datatime DESC LIMIT 1 FOR UPDATE")
                                                               : QStringLiteral("LOCK TABLE InOutReco IN ACCESS EXCLUSIVE MODE")));
    const qint64 blockerPid = holder.pid();
    // Started directly and not through runAttendctl, because the test needs the process id while
    // the command is still running.
    QProcess p;
    p.start(qEnvironmentVariable("ATTENDCTL"),
            db + (command == QLatin1String("purge")
                      ? QStringList{QStringLiteral("purge"), QStringLiteral("--yes")} + range(QDate(2000, 1, 1), QDate(2099, 12, 31))
                      : QStringList{QStringLiteral("summary")} + range(today.addDays(-9), today)));
    QVERIFY(p.waitForStarted());
    // The server session of the stopped command. It stays 0 on SQLite, which has no server, and so
    // switches off the two server checks further down.
    qint64 waiting = 0;
    if (test::isSqlite(*cn)) {
        // It has the database open (and waits on the lock): well past start-up.
        const QString dbPath = QFileInfo(url.mid(7)).canonicalFilePath();
        // Looks through the links in /proc/<pid>/fd for one that points at the database file, so
        // this works on Linux only. The links name the resolved path, which is why the path taken
        // from the url (without its first seven characters) is made canonical before the
        // comparison.
        const auto hasOpen = [&] {
            const QDir fds(QStringLiteral("/proc/%1/fd").arg(p.processId()));
            for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
                if (fd.symLinkTarget() == dbPath) return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(hasOpen(), 30000);
    } else {
        // Its statement waits behind the blocker on the server.
        auto watch = Connection::open(url, &e);
        QVERIFY(watch);
        // pg_blocking_pids lists the sessions that a given one waits for, so the query finds the
        // session stuck behind the lock holder. The expression is evaluated again on each try and
        // keeps the pid it found; a value of 0 means nobody waits yet and the polling goes on, for
        // up to 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            (waiting = test::query(*watch, QStringLiteral("SELECT pid FROM pg_stat_activity WHERE ? = ANY (pg_blocking_pids(pid))"), {blockerPid})
                           .field(0)
                           .toLongLong()) > 0,
            30000);
    }
    ::kill(pid_t(p.processId()), sig);
    QVERIFY(p.waitForFinished(30000));
    // A handled signal gives the shell's usual code: 130 for SIGINT (2), 143 for SIGTERM (15).
    // After SIGKILL the program had no chance to choose a code, so none is compared.
    if (sig != SIGKILL) QCOMPARE(p.exitCode(), 128 + sig);
    // A signal the program sees cancels the statement on the server, which
    // says so to the command (a killed one is noticed gone instead).
    if (sig != SIGKILL && waiting) {
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(QLatin1String("canceling statement due to user request")), qPrintable(err));
    }
    if (waiting) {
        // The server gives the session up: the client cancelled it, or it
        // noticed the client gone.
        auto watch = Connection::open(url, &e);
        // Checked while the lock is still held: the statement can then only have stopped by being
        // given up, not by getting its lock and running to the end.
        QTRY_VERIFY_WITH_TIMEOUT(
            test::query(*watch, QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ? AND state = 'active'"), {waiting}).field(0).toInt() == 0,
            15000);
    }
    // Not earlier: a statement still waiting on the server would get the lock now and could go on
    // changing data.
    holder.release();
    // The old connection is dropped and the result read over a new one, so that no state kept by
    // the earlier session can colour the comparison.
    cn.reset();
    cn = Connection::open(url, &e);
    QVERIFY(cn);
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")), punches);
    QCOMPARE(sheet(*cn), before);
}

// Runs a summary and a purge over the same thirty days at once. Two sheets are right: the one from
// all the punches, if the summary read before the purge took effect, or the one from what the
// purge left. Anything else would be a mixture of both.
void TestInterrupt::summaryDuringPurgeReadsOneState()
{
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), false, &url);
    QVERIFY(cn);
    const QStringList db{QStringLiteral("--db"), url};
    QCOMPARE(
        runAttendctl(db + QStringList{QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("1000"), QStringLiteral("--no-terminals")}).exitCode,
        0);
    const QDate today = QDate::currentDate();
    const QStringList days = range(today.addDays(-29), today);
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("summary")} + days).exitCode, 0);
    // The first reference: the sheet computed while all the punches were there.
    const QStringList before = sheet(*cn);
    QProcess summary, purge;
    // Both are started before either is waited for. Which one comes first is left open, so the
    // check below has to accept both results.
    summary.start(qEnvironmentVariable("ATTENDCTL"), db + QStringList{QStringLiteral("summary")} + days);
    purge.start(qEnvironmentVariable("ATTENDCTL"), db + QStringList{QStringLiteral("purge"), QStringLiteral("--yes")} + days);
    QVERIFY(summary.waitForFinished(120000) && purge.waitForFinished(120000));
    QCOMPARE(summary.exitCode(), 0);
    QCOMPARE(purge.exitCode(), 0);
    const QStringList during = sheet(*cn);
    // With the purge finished, one more summary gives the second reference.
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("summary")} + days).exitCode, 0);
    const QStringList after = sheet(*cn);
    // If the purge made no difference to the sheet, the two references would be equal and a
    // mixture could not be told from them.
    QVERIFY(before != after);
    QVERIFY2(during == before || during == after, "the summary mixed the states before and after the purge");
}

void TestInterrupt::interruptedImportLogged()
{
    // An import held by another session's lock, then stopped with Ctrl-C:
    // nothing stored, the server's statement cancelled, the stop logged and told.
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("r.txt")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Fifty lines of equal length that differ only in the card: i = 7 gives "01C010072412010800".
    // No two are the same punch.
    for (int i = 0; i < 50; ++i)
        f.write(QByteArrayLiteral("01C0") + QByteArray::number(1000 + i) + "2412010800\r\n");
    f.close();
    Error e;
    test::LockHolder holder;
    // ACCESS EXCLUSIVE on the punch table keeps the import from storing a line, so the count of 0
    // expected below does not depend on how fast the import is.
    QVERIFY(holder.hold(url, QStringLiteral("LOCK TABLE InOutReco IN ACCESS EXCLUSIVE MODE")));
    QProcess p;
    p.start(qEnvironmentVariable("ATTENDCTL"),
            {QStringLiteral("--db"), test::urlWithSessionName(url, QStringLiteral("import")), QStringLiteral("import"), f.fileName()});
    QVERIFY(p.waitForStarted());
    if (test::isSqlite(*cn)) {
        QTest::qWait(1500); // well into its wait for the lock (ten seconds at most)
    } else {
        const qint64 blockerPid = holder.pid();
        auto watch = Connection::open(url, &e);
        QVERIFY(watch);
        QTRY_VERIFY_WITH_TIMEOUT(
            test::query(*watch, QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE ? = ANY (pg_blocking_pids(pid))"), {blockerPid})
                    .field(0)
                    .toLongLong() > 0,
            30000);
    }
    // Makes sure the import is still held up. Had it failed early, the signal would go to a
    // finished process and the checks below would test something else.
    QCOMPARE(p.state(), QProcess::Running);
    QElapsedTimer clock;
    // Started just before the signal, so it measures only how long the command takes to stop,
    // including the 300 ms for which the lock is still held.
    clock.start();
    ::kill(pid_t(p.processId()), SIGINT);
    // The other session ends soon after (on SQLite the log waits for it).
    QTest::qWait(300);
    holder.release();
    // waitForFinished returns false for a process that has already ended, which would look like a
    // failure; hence the look at the state first.
    if (p.state() != QProcess::NotRunning) QVERIFY(p.waitForFinished(8000));        // it may have ended already
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed()))); // not after the lock's whole wait
    QCOMPARE(p.exitCode(), 128 + SIGINT);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("已中斷（SIGINT）")), qPrintable(err));
    // Told once, in one line, without a wait it did not make.
    QVERIFY2(err.count(QLatin1Char('\n')) == 1 && !err.contains(QStringLiteral("秒後仍未釋放")), qPrintable(err));
    // The server cancelled the statement: its own words reach the command.
    if (!test::isSqlite(*cn)) QVERIFY2(err.contains(QLatin1String("canceling statement due to user request")), qPrintable(err));
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")), 0);
    // The highest LogID is the latest entry, here the one for the stopped import.
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT Action, Outcome FROM AuditLog ORDER BY LogID DESC LIMIT 1"));
    QCOMPARE(rs.field(0).toString(), QStringLiteral("import"));
    // Only the beginning and the end of the outcome are fixed.
    QVERIFY2(rs.field(1).toString().startsWith(QLatin1String("failed")) && rs.field(1).toString().endsWith(QLatin1String("interrupted")),
             qPrintable(rs.field(1).toString()));
}

// Makes three log entries through the program (one success, one refusal, one failure) and checks
// that each tells what really happened and that the user name is not taken from the environment.
void TestInterrupt::auditTellsTheTruth()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    const QStringList db{QStringLiteral("--db"), url};
    // These two employees set up the clash: 000001 is to be renamed to 000002, which is taken. The
    // new card C1 is the employee's own, so the number alone is in the way.
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO PersInfo (EmpID, CardID, Employee) VALUES ('000001', 'C1', 'A'), ('000002', 'C2', 'B')")));
    // Who is the account the program runs as, whatever the environment says.
    auto r = test::runAttendctlEnv(db + QStringList{QStringLiteral("terminals"), QStringLiteral("add"), QStringLiteral("--addr"), QStringLiteral("1"),
                                                    QStringLiteral("--port"), QStringLiteral("1")},
                                   {QStringLiteral("USER=payroll-boss"), QStringLiteral("LOGNAME=payroll-boss")});
    QCOMPARE(r.exitCode, 0);
    // A change-id refused for a clash, and one that fails inside its transaction.
    r = runAttendctl(db + QStringList{QStringLiteral("change-id"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--new-emp"),
                                      QStringLiteral("000002"), QStringLiteral("--new-card"), QStringLiteral("C1")});
    QCOMPARE(r.exitCode, 1);
    // Registers a table that does not exist as one holding employee numbers. The next change-id,
    // to the free number 000009 and card C9, passes the clash check that stopped the one before
    // and fails at this table, whose name must then appear in the log.
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO TableA (TableName, TableType) VALUES ('NoSuchTable', 0)")));
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO TableInfo (TableName, FieldName, Info) VALUES ('NoSuchTable', 'EmpID', '用戶ID')")));
    r = runAttendctl(db + QStringList{QStringLiteral("change-id"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--new-emp"),
                                      QStringLiteral("000009"), QStringLiteral("--new-card"), QStringLiteral("C9")});
    QCOMPARE(r.exitCode, 1);
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT Who, Action, Outcome FROM AuditLog ORDER BY LogID"));
    // One entry for each run of the program, in the order of the runs: the added terminal, the
    // refusal, the failure. The rows inserted directly by the test add none.
    QCOMPARE(rs.rows().size(), 3);
    const QString me = QString::fromLocal8Bit(qgetenv("USER"));
    QVERIFY2(!rs.rows()[0][0].toString().contains(QLatin1String("payroll-boss")), qPrintable(rs.rows()[0][0].toString()));
    QVERIFY2(rs.rows()[1][2].toString().startsWith(QLatin1String("refused: ")), qPrintable(rs.rows()[1][2].toString()));
    QVERIFY2(rs.rows()[2][2].toString().startsWith(QLatin1String("failed: ")) && rs.rows()[2][2].toString().contains(QLatin1String("NoSuchTable")),
             qPrintable(rs.rows()[2][2].toString()));
}

// The command names are also the Action expected in the log, so a new row here must use the word
// that the program logs.
void TestInterrupt::stoppedOnTheServerToldOnceAndLogged_data()
{
    QTest::addColumn<QString>("how"); // lock timeout, or the session killed on the server
    QTest::addColumn<QString>("command");
    QTest::newRow("staff import past the lock timeout") << "timeout"
                                                        << "staff";
    QTest::newRow("record import past the lock timeout") << "timeout"
                                                         << "import";
    QTest::newRow("staff import, session killed") << "killed"
                                                  << "staff";
    QTest::newRow("record import, session killed") << "killed"
                                                   << "import";
}

// Lets the server, not a signal, stop an import that waits on a lock: either its statement runs
// into a time limit, or its session is ended from outside. In both cases the user must get one
// line and the log one entry.
void TestInterrupt::stoppedOnTheServerToldOnceAndLogged()
{
    QFETCH(QString, how);
    QFETCH(QString, command);
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), false, &url);
    QVERIFY(cn);
    QCOMPARE(
        runAttendctl({QStringLiteral("--db"), url, QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("5"), QStringLiteral("--no-terminals")})
            .exitCode,
        0);
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("in.txt")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    if (command == QLatin1String("staff"))
        f.write("id,card,name,Dept\n900001,900001,新人,生產部\n");
    else
        for (int i = 0; i < 50; ++i)
            f.write(QByteArrayLiteral("01C0") + QByteArray::number(1000 + i) + "2412010800\r\n");
    f.close();
    // Another session holds the table the command needs.
    test::LockHolder holder;
    // A staff import needs PersInfo and a record import InOutReco, so each is held up at its own
    // table. AuditLog stays free, or the failure could not be logged.
    QVERIFY(holder.hold(url, command == QLatin1String("staff") ? QStringLiteral("LOCK TABLE PersInfo IN ACCESS EXCLUSIVE MODE")
                                                               : QStringLiteral("LOCK TABLE InOutReco IN ACCESS EXCLUSIVE MODE")));
    // Counted after the demo run, so that anything logged up to here does not count as the
    // import's entry.
    const qint64 before = count(*cn, QStringLiteral("SELECT count(*) FROM AuditLog"));
    // Decoded, the option is "-c statement_timeout=1000", which makes the server cancel a
    // statement after 1000 ms. It is joined with "&", so the url must already have a query part.
    // Only the import gets this url; the lock holder and the test's own sessions have no such
    // limit.
    const QString db = how == QLatin1String("timeout") ? url + QStringLiteral("&options=-c%20statement_timeout%3D1000") : url;
    const QStringList args = command == QLatin1String("staff")
                                 ? QStringList{QStringLiteral("--db"), db, QStringLiteral("staff"), QStringLiteral("import"), f.fileName()}
                                 : QStringList{QStringLiteral("--db"), db, QStringLiteral("import"), f.fileName()};
    QProcess p;
    p.start(qEnvironmentVariable("ATTENDCTL"), args);
    QVERIFY(p.waitForStarted());
    if (how == QLatin1String("killed")) {
        Error e;
        auto watch = Connection::open(url, &e);
        QVERIFY(watch);
        qint64 waiting = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            (waiting = test::query(*watch, QStringLiteral("SELECT pid FROM pg_stat_activity WHERE ? = ANY (pg_blocking_pids(pid))"), {holder.pid()})
                           .field(0)
                           .toLongLong()) > 0,
            30000);
        // Ends the whole session and not just its statement, so the import loses its connection.
        QVERIFY(test::run(*watch, QStringLiteral("SELECT pg_terminate_backend(?)"), {waiting}));
    }
    QVERIFY(p.waitForFinished(30000));
    // Released only after the import has ended, so the end cannot come from getting the lock.
    holder.release();
    // The program itself received no signal, so this is the ordinary failure code and not 128 plus
    // a number.
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // One line naming what happened: never the header, never the driver's own lines.
    QVERIFY2(err.count(QLatin1Char('\n')) == 1, qPrintable(err));
    QVERIFY2(!err.contains(QStringLiteral("組織層級欄位")) && !err.contains(QLatin1String("QSql")) && !err.contains(QLatin1String("QPSQL")), qPrintable(err));
    // The server's own wording tells the cases apart: "canceling statement due to statement
    // timeout" or "terminating connection due to administrator command".
    QVERIFY2(err.contains(how == QLatin1String("timeout") ? QStringLiteral("timeout") : QStringLiteral("terminat")), qPrintable(err));
    // And logged, on a new session when the old one was killed.
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT Action, Outcome FROM AuditLog ORDER BY LogID DESC LIMIT 1"));
    // Exactly one more: a failure logged twice is as wrong as one not logged.
    QCOMPARE(count(*cn, QStringLiteral("SELECT count(*) FROM AuditLog")), before + 1);
    QCOMPARE(rs.field(0).toString(), command);
    QVERIFY2(rs.field(1).toString().startsWith(QLatin1String("failed")), qPrintable(rs.field(1).toString()));
}

// SQLite has no row for a killed session, since it has no server on which a session could be
// ended.
void TestInterrupt::largeImportStoppedHalfWay_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("how");
    QTest::newRow("sqlite, Ctrl-C") << QStringLiteral("sqlite") << QStringLiteral("int");
    QTest::newRow("postgresql, Ctrl-C") << QStringLiteral("postgresql") << QStringLiteral("int");
    QTest::newRow("postgresql, session killed") << QStringLiteral("postgresql") << QStringLiteral("killed");
}

// A large import stopped after some batches were stored: told once, by its
// own cause (no line is blamed for a lost session), with what was stored.
void TestInterrupt::largeImportStoppedHalfWay()
{
    QFETCH(QString, dialect);
    QFETCH(QString, how);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("in.txt")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The lines form 30 rounds of 20,000 cards. Each round is an hour later than the last, and the
    // minute is i % 50. For i = 20001 the card is 100001 and the time 01:01, giving
    // "011000012401010101". A card comes back only in a later hour, so all 600,000 punches differ.
    // The count at the end relies on this: a repeated punch could make fewer rows than lines.
    QByteArray body;
    for (int i = 0; i < 600000; ++i)
        body += QStringLiteral("01%1%2\r\n")
                    .arg(100000 + i % 20000)
                    .arg(QDateTime(QDate(2024, 1, 1), QTime(0, 0)).addSecs(60 * (i / 20000) * 60 + 60 * (i % 50)).toString(QStringLiteral("yyMMddHHmm")))
                    .toLatin1();
    f.write(body);
    f.close();
    QProcess p;
    p.start(qEnvironmentVariable("ATTENDCTL"),
            {QStringLiteral("--db"), test::urlWithSessionName(url, QStringLiteral("import")), QStringLiteral("import"), f.fileName()});
    QVERIFY(p.waitForStarted());
    Error e;
    auto watch = Connection::open(url, &e);
    QVERIFY(watch);
    // Another session sees rows only once they are committed, so a count above 0 means that at
    // least one batch is stored for good. The file is large so that much is still to come at that
    // moment.
    QTRY_VERIFY_WITH_TIMEOUT(count(*watch, QStringLiteral("SELECT count(*) FROM InOutReco")) > 0, 60000);
    if (how == QLatin1String("int")) {
        ::kill(pid_t(p.processId()), SIGINT);
    } else {
        // Finds the import by the session name put into its url above. The test's own connections
        // use the plain url.
        QVERIFY(test::endSessionsNamed(*watch, QStringLiteral("import")));
    }
    QVERIFY(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.count(QLatin1Char('\n')) == 1, qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("筆已儲存")) && !err.contains(QStringLiteral("行：")), qPrintable(err));
    QVERIFY2(err.count(QStringLiteral("已中斷")) <= 1, qPrintable(err));
    if (how == QLatin1String("killed")) QVERIFY2(err.contains(QStringLiteral("連線中斷")), qPrintable(err));
    // The line named is the first not stored: every line before it is
    // stored (each is a punch of its own), none from it on, so an
    // administrator who goes on from there loses nothing.
    const auto named = QRegularExpression(QStringLiteral("第 (\\d+) 行起未匯入")).match(err);
    QVERIFY2(named.hasMatch(), qPrintable(err));
    QCOMPARE(count(*watch, QStringLiteral("SELECT count(*) FROM InOutReco")), named.captured(1).toLongLong() - 1);
}

// Imports the same file for real, as a dry run, and for real again. The log must hold two entries
// with consecutive numbers: a third row would mean the dry run was logged, and a gap such as 1 and
// 3 that it used up a number.
void TestInterrupt::dryRunTakesNoLogNumber()
{
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), true, &url);
    QVERIFY(cn);
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("r.txt")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("01C000012412010800\r\n");
    f.close();
    const QStringList import{QStringLiteral("--db"), url, QStringLiteral("import"), f.fileName()};
    QCOMPARE(runAttendctl(import).exitCode, 0);
    QCOMPARE(runAttendctl(import + QStringList{QStringLiteral("--dry-run")}).exitCode, 0);
    // The same record comes in a second time here; that still counts as success and gets its own
    // log entry.
    QCOMPARE(runAttendctl(import).exitCode, 0);
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT LogID FROM AuditLog ORDER BY LogID"));
    QCOMPARE(rs.rows().size(), 2);
    QCOMPARE(rs.rows()[1][0].toLongLong(), rs.rows()[0][0].toLongLong() + 1);
}

void TestInterrupt::auditUnderConcurrentWriters()
{
    // Twenty writers at once: twenty entries, twenty numbers.
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), true, &url);
    QVERIFY(cn);
    QList<QProcess *> runs;
    // All twenty are started before the first is waited for, so that they overlap. Each adds a
    // different address, 1 to 20, so they compete for log numbers and not for the same terminal.
    for (int i = 0; i < 20; ++i) {
        auto *p = new QProcess;
        p->start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, QStringLiteral("terminals"), QStringLiteral("add"), QStringLiteral("--addr"),
                                                     QString::number(i + 1), QStringLiteral("--port"), QStringLiteral("1")});
        runs << p;
    }
    for (QProcess *p : std::as_const(runs)) {
        QVERIFY(p->waitForFinished(60000));
        QCOMPARE(p->exitCode(), 0);
        delete p;
    }
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM AuditLog")), 20);
    // The total shows that no entry was lost, the distinct count that no number was given twice:
    // 20 rows with 19 numbers would mean two writers shared one.
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(DISTINCT LogID) FROM AuditLog")), 20);
}

// Supplies a main without a GUI, so the tests run with no display. The .moc include after it is
// needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestInterrupt)
#include "tst_interrupt.moc"
