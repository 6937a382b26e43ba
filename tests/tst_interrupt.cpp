// A command stopped half-way (Ctrl-C, a stop request, or killed outright)
// leaves the data as they were before its transaction, and a summary reads
// one state of the database while another workstation purges.
#include "support/testdb.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

using namespace att;
using test::runAttendctl;

namespace {

qint64 count(Connection &cn, const QString &sql) { return cn.execute(sql).field(0).toLongLong(); }

QStringList sheet(Connection &cn)
{
    QStringList out;
    ResultSet rs = cn.execute(QStringLiteral("SELECT EmpID, DateValue, EmpInOut, IOSum FROM EmpSheet ORDER BY EmpID, DateValue"));
    for (const auto &r : rs.rows()) out << QStringList{r[0].toString(), dayFromVariant(r[1]).toString(Qt::ISODate), r[2].toString(), r[3].toString()}.join(QLatin1Char('|'));
    return out;
}

QStringList range(const QDate &from, const QDate &to)
{
    return {QStringLiteral("--from"), from.toString(Qt::ISODate), QStringLiteral("--to"), to.toString(Qt::ISODate)};
}

} // namespace

class TestInterrupt : public QObject {
    Q_OBJECT
private slots:
    void stoppedCommandChangesNothing_data();
    void stoppedCommandChangesNothing();
    void summaryDuringPurgeReadsOneState();
};

void TestInterrupt::stoppedCommandChangesNothing_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("sig");
    for (const QString &d : {QStringLiteral("sqlite"), QStringLiteral("postgresql")})
        for (const QString &c : {QStringLiteral("purge"), QStringLiteral("summary")})
            for (const int sig : {SIGINT, SIGTERM, SIGKILL})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2, signal %3").arg(d, c).arg(sig))) << d << c << sig;
}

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
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("200"), QStringLiteral("--no-terminals")}).exitCode, 0);
    const QDate today = QDate::currentDate();
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("summary")} + range(today.addDays(-2), today)).exitCode, 0);
    const qint64 punches = count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    const QStringList before = sheet(*cn);
    QVERIFY(punches > 0 && !before.isEmpty());

    // Another session holds what the command needs, so it is surely in the
    // middle of its transaction when the signal comes.
    Error e;
    auto blocker = Connection::open(url, &e);
    QVERIFY(blocker);
    QProcess holder;
    if (cn->isSqlite()) {
        holder.start(QStringLiteral("sqlite3"), {url.mid(7)});
        QVERIFY(holder.waitForStarted());
        holder.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
        QVERIFY(holder.waitForReadyRead(10000));
    } else {
        QVERIFY(blocker->exec(QStringLiteral("BEGIN")));
        QVERIFY(blocker->exec(command == QLatin1String("purge") ? QStringLiteral("SELECT 1 FROM InOutReco ORDER BY datatime DESC LIMIT 1 FOR UPDATE")
                                                                 : QStringLiteral("LOCK TABLE InOutReco IN ACCESS EXCLUSIVE MODE")));
    }
    const qint64 blockerPid = cn->isSqlite() ? 0 : blocker->execute(QStringLiteral("SELECT pg_backend_pid()")).field(0).toLongLong();
    QProcess p;
    p.start(qEnvironmentVariable("ATTENDCTL"), db + (command == QLatin1String("purge")
                                                        ? QStringList{QStringLiteral("purge"), QStringLiteral("--yes")} + range(QDate(2000, 1, 1), QDate(2099, 12, 31))
                                                        : QStringList{QStringLiteral("summary")} + range(today.addDays(-9), today)));
    QVERIFY(p.waitForStarted());
    qint64 waiting = 0;
    if (cn->isSqlite()) {
        // It has the database open (and waits on the lock): well past start-up.
        const QString dbPath = QFileInfo(url.mid(7)).canonicalFilePath();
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
        QTRY_VERIFY_WITH_TIMEOUT((waiting = watch->execute(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE ? = ANY (pg_blocking_pids(pid))"), {blockerPid})
                                                .field(0).toLongLong()) > 0,
                                 30000);
    }
    ::kill(pid_t(p.processId()), sig);
    QVERIFY(p.waitForFinished(30000));
    if (sig != SIGKILL) QCOMPARE(p.exitCode(), 128 + sig);
    if (waiting) {
        // The server gives the session up: the client cancelled it, or it
        // noticed the client gone.
        auto watch = Connection::open(url, &e);
        QTRY_VERIFY_WITH_TIMEOUT(watch->execute(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ? AND state = 'active'"), {waiting}).field(0).toInt() == 0,
                                 15000);
    }
    if (cn->isSqlite()) {
        holder.write("ROLLBACK;\n.quit\n");
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
    } else {
        QVERIFY(blocker->exec(QStringLiteral("ROLLBACK")));
    }
    blocker.reset();
    cn.reset();
    cn = Connection::open(url, &e);
    QVERIFY(cn);
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")), punches);
    QCOMPARE(sheet(*cn), before);
}

void TestInterrupt::summaryDuringPurgeReadsOneState()
{
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), false, &url);
    QVERIFY(cn);
    const QStringList db{QStringLiteral("--db"), url};
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("1000"), QStringLiteral("--no-terminals")}).exitCode, 0);
    const QDate today = QDate::currentDate();
    const QStringList days = range(today.addDays(-29), today);
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("summary")} + days).exitCode, 0);
    const QStringList before = sheet(*cn);
    QProcess summary, purge;
    summary.start(qEnvironmentVariable("ATTENDCTL"), db + QStringList{QStringLiteral("summary")} + days);
    purge.start(qEnvironmentVariable("ATTENDCTL"), db + QStringList{QStringLiteral("purge"), QStringLiteral("--yes")} + days);
    QVERIFY(summary.waitForFinished(120000) && purge.waitForFinished(120000));
    QCOMPARE(summary.exitCode(), 0);
    QCOMPARE(purge.exitCode(), 0);
    const QStringList during = sheet(*cn);
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("summary")} + days).exitCode, 0);
    const QStringList after = sheet(*cn);
    QVERIFY(before != after);
    QVERIFY2(during == before || during == after, "the summary mixed the states before and after the purge");
}

QTEST_GUILESS_MAIN(TestInterrupt)
#include "tst_interrupt.moc"
