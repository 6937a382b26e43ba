// A live watch that heals: whatever fails on its path (events lost in a
// burst or on a poor network, a terminal restarted under it, the database
// going away, the database file replaced), every punch is stored once, and
// terminals status says where the watch stands.
#include "support/faultproxy.h"
#include "support/livefixture.h"
#include "support/testdb.h"

#include "common/core/site.h"
#include "terminal/collect.h"
#include "terminal/heldback.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using namespace att;
using namespace att::test::live;

namespace {

const QStringList kAddr5{QStringLiteral("--addr"), QStringLiteral("5"), QStringLiteral("--port"), QStringLiteral("1")};

// A fresh database with in/out terminal 5 on port 1; null when it could not be made.
std::unique_ptr<Connection> siteWithTerminal5(const QString &dialect, QString *url)
{
    auto cn = test::openTestDb(dialect, true, url);
    if (cn && !test::insertRows(*cn, QStringLiteral("MachineInfo"), {QStringLiteral("MachAddr"), QStringLiteral("ComX"), QStringLiteral("MachDesc")},
                                {{5, 1, QStringLiteral("進出登記")}}))
        cn.reset();
    return cn;
}

// The state terminals status gives terminal 5.
QString statusState(const QString &url)
{
    const auto r = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("terminals"), QStringLiteral("status")});
    for (const QString &line : r.out.split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("5\t"))) return line.section(QLatin1Char('\t'), -1);
    return QStringLiteral("(none: %1 %2)").arg(r.out, r.err);
}

// Waits until terminals status says state; the states seen meanwhile in seen.
bool untilState(const QString &url, const QString &state, int ms, QStringList *seen = nullptr)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        const QString now = statusState(url);
        if (seen && (seen->isEmpty() || seen->last() != now)) *seen << now;
        if (now == state) return true;
        QThread::msleep(200);
    }
    return false;
}

QList<Punch> newPunches(int n, int from = 0)
{
    QList<Punch> out;
    const QDateTime start(QDate(2026, 12, 17), QTime(6, 0));
    for (int i = from; i < from + n; ++i)
        out << Punch{QStringLiteral("%1").arg(30000 + i % 50, 6, 10, QLatin1Char('0')), start.addSecs(61 * i)};
    return out;
}

// Everything the watch printed so far (read now, so that a failure message
// shows it even where the test waited on the database rather than a line).
QString said(Watch &w)
{
    w.saw(QStringLiteral("\x01"), 0);
    return w.lines.join(QLatin1Char('\n'));
}

// Runs scripts/pg-cluster.sh; what it printed, or nullopt when it failed.
std::optional<QString> pgCluster(const QStringList &args)
{
    QProcess p;
    p.start(qEnvironmentVariable("ATT_SOURCE_DIR") + QStringLiteral("/scripts/pg-cluster.sh"), args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("pg-cluster.sh %s: %s", qPrintable(args.join(QLatin1Char(' '))), p.readAllStandardError().constData());
        return std::nullopt;
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The punches stored, read on a connection of its own (-1: none answers).
qint64 storedAt(const QString &url)
{
    Error e;
    auto cn = Connection::open(url, &e);
    if (!cn) return -1;
    const auto rs = cn->query(QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    return rs ? rs->field(0).toLongLong() : -1;
}

} // namespace

class TestLiveWatch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A Source folder of this run's own: the folder beside the program is
        // shared with every other test program's collections, whose lock a
        // catch-up would wait for.
        QVERIFY(m_source.isValid());
        qputenv("ATTENDANCE_SOURCE_DIR", m_source.path().toUtf8());
    }
    void everyPunchOnce_data();
    void everyPunchOnce();
    void terminalRestarted_data();
    void terminalRestarted();
    void databaseAway_data() { test::addDialectRows(); }
    void databaseAway();
    void replacedDatabaseFileEndsTheWatch();
    void newUsersOverUdp_data() { test::addDialectRows(); }
    void newUsersOverUdp();
    void cardChangedWhileWatched_data() { test::addDialectRows(); }
    void cardChangedWhileWatched();
    void clerkCollectsAWatchThatIsNotLive_data() { test::addDialectRows(); }
    void clerkCollectsAWatchThatIsNotLive();
    void failoverToTheStandby_data();
    void failoverToTheStandby();
    void rowsRemovedBehindTheWatch();
    void blockedWatchIsNotLive_data() { test::addDialectRows(); }
    void blockedWatchIsNotLive();
    void terminalWithoutEvents_data();
    void terminalWithoutEvents();
    void clearedAndRefilled();
    void lookingNeverTakesALock();
    void stopDuringAFarCatchUp_data();
    void stopDuringAFarCatchUp();
    void heldBackNeverStoredByTheWatch_data() { test::addDialectRows(); }
    void heldBackNeverStoredByTheWatch();
    void oneWatchPerTerminalInOneProcess_data() { test::addDialectRows(); }
    void oneWatchPerTerminalInOneProcess();

private:
    QTemporaryDir m_source;
};

// A burst the socket cannot hold, events lost on a poor network (never sent
// again), a burst over TCP: the reconciliation stores what the events did
// not, each punch once.
void TestLiveWatch::everyPunchOnce_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<int>("punches");
    QTest::addColumn<double>("drop");
    QTest::addColumn<int>("eventTries"); // 0: sent at once, never again
    QTest::addColumn<int>("withinMs");
    QTest::addColumn<int>("loseEveryNth");
    const QString udp = QStringLiteral("udp"), tcp = QStringLiteral("tcp");
    test::caseOnEachEngine(QStringLiteral("udp burst of 2000"), udp, 2000, 0.0, 5, 60000, 0);
    test::caseOnEachEngine(QStringLiteral("udp burst sent without waiting"), udp, 2000, 0.0, 0, 60000, 0);
    test::caseOnEachEngine(QStringLiteral("udp 20% lost, events never sent again"), udp, 100, 0.2, 1, 60000, 0);
    test::caseOnEachEngine(QStringLiteral("udp 20% lost"), udp, 100, 0.2, 5, 60000, 0);
    test::caseOnEachEngine(QStringLiteral("udp every 7th event lost"), udp, 100, 0.0, 5, 10000, 7);
    test::caseOnEachEngine(QStringLiteral("tcp every 7th event lost"), tcp, 100, 0.0, 5, 10000, 7);
    test::caseOnEachEngine(QStringLiteral("tcp burst of 2000"), tcp, 2000, 0.0, 5, 5000, 0);
}

void TestLiveWatch::everyPunchOnce()
{
    QFETCH(QString, dialect);
    QFETCH(QString, transport);
    QFETCH(int, punches);
    QFETCH(double, drop);
    QFETCH(int, eventTries);
    QFETCH(int, withinMs);
    QFETCH(int, loseEveryNth);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(dialect, &url);
    QVERIFY(cn);
    // Every user known to the watch from the start: a new one would be read
    // with the users, and a catch-up would hide a lost event.
    QList<Punch> all = newPunches(50);
    EmulatedTerminal::Options o;
    o.eventTries = eventTries;
    o.eventsWaitForAck = eventTries > 0;
    o.loseEveryNthEvent = loseEveryNth;
    RunningTerminal t(all, o);
    QVERIFY(t.start());
    const bool udp = transport == QLatin1String("udp");
    std::unique_ptr<test::FaultProxy> proxy;
    quint16 port = t.terminal.port();
    if (drop > 0) {
        test::FaultProxy::Faults f;
        f.drop = drop;
        proxy = std::make_unique<test::FaultProxy>(port, udp, f);
        QVERIFY(proxy->start());
        port = proxy->port();
    }
    writeTerminals(section(port, transport, QStringLiteral("timeout=2\nkeepalive=2\n")));
    Watch w;
    QVERIFY(w.start(url, kAddr5));
    // The first catch-up: over a lossy link each lost datagram waits out its
    // step's timeout, which a loaded machine stretches.
    QVERIFY2(untilStored(*cn, 50, drop > 0 ? 60000 : 30000) >= 0, qPrintable(said(w)));
    QVERIFY2(w.saw(QStringLiteral("已補齊考勤機上的記錄")), qPrintable(said(w)));

    const QList<Punch> burst = newPunches(punches, 50);
    QElapsedTimer took;
    took.start();
    for (const Punch &p : burst)
        t.terminal.punch(p);
    all += burst;
    const qint64 ms = untilStored(*cn, all.size(), withinMs);
    QVERIFY2(ms >= 0, qPrintable(QStringLiteral("%1 of %2 stored; the watch said:\n%3")
                                     .arg(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")).field(0).toLongLong())
                                     .arg(all.size())
                                     .arg(said(w))));
    qInfo("%d punches stored %lld ms after the first was made", punches, took.elapsed());
    QThread::msleep(500); // nothing comes twice afterwards
    QCOMPARE(storedLines(*cn), linesOf(5, all));
    // On a lossy link the watch may be reconnecting at any moment: its state
    // is asked of the others only.
    if (drop == 0) QVERIFY2(untilState(url, QStringLiteral("live"), 30000), qPrintable(statusState(url) + QLatin1Char('\n') + said(w)));
    QVERIFY(untilLiveCount(*cn, QStringLiteral("Added"), all.size(), 30000));
}

// The terminal restarted under the watch (it forgets the session and the
// registration for events): found out at the next keep-alive, connected
// again, the punches made meanwhile caught up.
void TestLiveWatch::terminalRestarted_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("transport");
    for (const QString &tr : {QStringLiteral("udp"), QStringLiteral("tcp")})
        test::caseOnEachEngine(tr, tr);
}

void TestLiveWatch::terminalRestarted()
{
    QFETCH(QString, dialect);
    QFETCH(QString, transport);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(dialect, &url);
    QVERIFY(cn);
    QList<Punch> all = newPunches(3);
    auto t = std::make_unique<RunningTerminal>(all);
    QVERIFY(t->start());
    const quint16 port = t->terminal.port();
    writeTerminals(section(port, transport, QStringLiteral("keepalive=1\n")));
    Watch w;
    QVERIFY(w.start(test::urlWithSessionName(url, QStringLiteral("watch")), kAddr5));
    QVERIFY2(w.saw(QStringLiteral("已補齊考勤機上的記錄，新增 3 筆")), qPrintable(said(w)));
    QVERIFY(untilState(url, QStringLiteral("live"), 5000));

    // Restarted within a keep-alive: its memory kept, the session forgotten.
    t.reset();
    t = std::make_unique<RunningTerminal>(all);
    QVERIFY(t->start(port));
    const QList<Punch> later = newPunches(60, 3);
    for (const Punch &p : later) {
        t->terminal.punch(p);
        QThread::msleep(20);
    }
    all += later;
    // Found at a keep-alive and caught up; a loaded machine (the suite runs
    // two programs at once) may take several of them.
    QVERIFY2(untilStored(*cn, all.size(), 40000) >= 0, qPrintable(said(w)));
    QCOMPARE(storedLines(*cn), linesOf(5, all));
    QVERIFY2(untilState(url, QStringLiteral("live"), 10000), qPrintable(statusState(url)));

    // Gone for good: terminal-lost, live again once it is back with the
    // punches made meanwhile stored. On PostgreSQL the watch's session ends
    // too while the terminal is away: its first act when the terminal is
    // back, the catch-up, finds the session dead and reaches the database
    // again rather than saying live and storing nothing.
    t.reset();
    QStringList seen;
    QVERIFY2(untilState(url, QStringLiteral("terminal-lost"), 10000, &seen), qPrintable(seen.join(QLatin1Char(','))));
    if (dialect == QLatin1String("postgresql")) QVERIFY(test::endSessionsNamed(*cn, QStringLiteral("watch")));
    all += newPunches(5, 63);
    t = std::make_unique<RunningTerminal>(all);
    QVERIFY(t->start(port));
    QVERIFY2(untilStored(*cn, all.size(), 40000) >= 0, qPrintable(said(w)));
    QCOMPARE(storedLines(*cn), linesOf(5, all));
    QVERIFY2(untilState(url, QStringLiteral("live"), 15000, &seen), qPrintable(seen.join(QLatin1Char(','))));
}

// The database goes away under the watch: on PostgreSQL every session of the
// test database ended by the server (as a restart does), on SQLite the
// database locked by another program for longer than a statement waits.
// Punches made meanwhile stay on the terminal and are stored once it is
// back; status says database-lost meanwhile and live again after.
void TestLiveWatch::databaseAway()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(dialect, &url);
    QVERIFY(cn);
    QList<Punch> all = newPunches(3);
    RunningTerminal t(all);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("keepalive=1\n")));
    // A statement waits a second for a lock, not ten.
    qputenv("ATTENDANCE_BUSY_TIMEOUT_MS", "1000");
    const auto unset = qScopeGuard([] { qunsetenv("ATTENDANCE_BUSY_TIMEOUT_MS"); });
    Watch w;
    QVERIFY(w.start(test::urlWithSessionName(url, QStringLiteral("watch")), kAddr5));
    QVERIFY2(w.saw(QStringLiteral("已補齊考勤機上的記錄，新增 3 筆")), qPrintable(said(w)));
    QVERIFY(untilState(url, QStringLiteral("live"), 5000));

    const QList<Punch> away = newPunches(75, 3);
    if (dialect == QLatin1String("postgresql")) {
        // The watch's sessions are ended, as a restart of the server does.
        QVERIFY(test::endSessionsNamed(*cn, QStringLiteral("watch")));
        for (const Punch &p : away.mid(0, 40))
            t.terminal.punch(p);
        QStringList seen;
        QVERIFY2(untilState(url, QStringLiteral("database-lost"), 5000, &seen) || untilStored(*cn, all.size() + 40, 100) >= 0,
                 qPrintable(seen.join(QLatin1Char(','))));
        for (const Punch &p : away.mid(40))
            t.terminal.punch(p);
    } else {
        // Another program holds the write lock for longer than a statement waits.
        QProcess holder;
        holder.start(QStringLiteral("sqlite3"), {cn->url().path});
        QVERIFY(holder.waitForStarted());
        holder.write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
        QVERIFY(holder.waitForReadyRead(5000));
        for (const Punch &p : away)
            t.terminal.punch(p);
        QVERIFY2(w.saw(QStringLiteral("資料庫連線中斷或無法寫入"), 30000), qPrintable(said(w)));
        holder.write("ROLLBACK;\n.quit\n");
        QVERIFY(holder.waitForFinished(5000));
    }
    all += away;
    QVERIFY2(untilStored(*cn, all.size(), 30000) >= 0, qPrintable(said(w)));
    QCOMPARE(storedLines(*cn), linesOf(5, all));
    QVERIFY2(untilState(url, QStringLiteral("live"), 15000), qPrintable(statusState(url) + said(w)));
    QVERIFY(w.p.state() == QProcess::Running);
}

// A SQLite database file replaced under the watch (a restore into a new
// file put in its place): the watch ends with a non-zero status and the
// cause, instead of holding its lock and storing nowhere.
void TestLiveWatch::replacedDatabaseFileEndsTheWatch()
{
    QString url;
    auto cn = siteWithTerminal5(QStringLiteral("sqlite"), &url);
    QVERIFY(cn);
    RunningTerminal t(newPunches(2));
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("keepalive=1\n")));
    Watch w;
    QVERIFY(w.start(url, kAddr5));
    QVERIFY2(w.saw(QStringLiteral("已補齊考勤機上的記錄，新增 2 筆")), qPrintable(said(w)));
    const QString path = cn->url().path;
    QVERIFY(QFile::copy(path, path + QStringLiteral(".new")));
    QVERIFY(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(), QFile::encodeName(path).constData()) == 0);
    QVERIFY(w.p.waitForFinished(10000));
    QCOMPARE(w.p.exitCode(), 1);
    QVERIFY2(w.saw(QStringLiteral("已被替換或移走")), qPrintable(said(w)));
    QVERIFY(!terminalWatched(*Connection::open(cn->url(), nullptr), 5).valueOr(true));
}

// Punches of users enrolled after the watch read the users, over UDP, where
// the short event names the user by serial number only: each filed under its
// user's card, none under the serial number.
void TestLiveWatch::newUsersOverUdp()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(dialect, &url);
    QVERIFY(cn);
    RunningTerminal t({});
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("udp"), QStringLiteral("keepalive=1\n")));
    Watch w;
    QVERIFY(w.start(url, kAddr5));
    QVERIFY2(w.saw(QStringLiteral("已補齊考勤機上的記錄，新增 0 筆")), qPrintable(said(w)));
    const QList<Punch> punches = newPunches(40);
    for (const Punch &p : punches)
        t.terminal.punch(p);
    QVERIFY2(untilStored(*cn, punches.size(), 15000) >= 0, qPrintable(said(w)));
    QThread::msleep(1500); // a reconciliation's catch-up adds nothing more
    QCOMPARE(storedLines(*cn), linesOf(5, punches));
}

// A card given to a user on the terminal while it is watched: the user's
// punches after the change are filed under the new card. The third event is
// lost, so a catch-up reads every record after the change: the punch before
// it, stored from its event, is not filed again under the new card.
void TestLiveWatch::cardChangedWhileWatched()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(dialect, &url);
    QVERIFY(cn);
    EmulatedTerminal::Options o;
    o.loseEveryNthEvent = 3;
    RunningTerminal t({}, o);
    // User IDs differ from the cards, so filing by user ID is told apart.
    t.terminal.setUsers({{1, QStringLiteral("7"), 200001, QStringLiteral("A")}, {2, QStringLiteral("8"), 200002, QStringLiteral("B")}});
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("udp"), QStringLiteral("keepalive=1\n")));
    Watch w;
    QVERIFY(w.start(url, kAddr5));
    QVERIFY2(w.saw(QStringLiteral("已補齊考勤機上的記錄，新增 0 筆")), qPrintable(said(w)));
    const QDateTime at(QDate(2026, 12, 17), QTime(8, 0));
    t.terminal.punch({QStringLiteral("7"), at});
    QVERIFY(untilStored(*cn, 1) >= 0);
    // User 7's card goes to user 8, user 7 gets a new one; the watch's next
    // event comes at once, before any keep-alive could read the users.
    t.terminal.setUsers({{1, QStringLiteral("7"), 200009, QStringLiteral("A")}, {2, QStringLiteral("8"), 200001, QStringLiteral("B")}});
    t.terminal.punch({QStringLiteral("7"), at.addSecs(3600)});
    t.terminal.punch({QStringLiteral("8"), at.addSecs(3660)});
    QVERIFY2(untilStored(*cn, 3) >= 0, qPrintable(said(w)));
    QVERIFY2(w.saw(QStringLiteral("已補齊考勤機上的記錄，新增 1 筆"), 30000), qPrintable(said(w))); // the lost event's punch
    const QStringList expected{recordLine(5, QStringLiteral("200001"), at), recordLine(5, QStringLiteral("200001"), at.addSecs(3660)),
                               recordLine(5, QStringLiteral("200009"), at.addSecs(3600))};
    QCOMPARE(storedLines(*cn), expected);
    // A collection after the watch has ended stores none of them again
    // (the punch before the change stays under the card it was made with).
    w.p.terminate();
    QVERIFY(w.p.waitForFinished(15000));
    const auto c = test::runAttendctl(
        {QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("5"), QStringLiteral("--port"), QStringLiteral("1")});
    QVERIFY2(c.exitCode == 0 || c.exitCode == 1, qPrintable(c.out + c.err));
    QCOMPARE(storedLines(*cn), expected);
}

// A clerk's collection of a watched terminal: refused while the watch is
// live (not logged as failed, the history's last outcome kept), carried out
// when the watch is away from the terminal.
void TestLiveWatch::clerkCollectsAWatchThatIsNotLive()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(dialect, &url);
    QVERIFY(cn);
    QList<Punch> all = newPunches(4);
    RunningTerminal t(all);
    QVERIFY(t.start());
    // The watch reaches the terminal through a relay that can be cut.
    auto relay = std::make_unique<test::FaultProxy>(t.terminal.port(), false, test::FaultProxy::Faults{});
    QVERIFY(relay->start());
    const quint16 relayed = relay->port();
    writeTerminals(section(relayed, QStringLiteral("tcp"), QStringLiteral("keepalive=1\n")));
    Watch w;
    QVERIFY(w.start(url, kAddr5));
    QVERIFY(untilState(url, QStringLiteral("live"), 10000));
    const auto collect = [&] {
        return test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("5"),
                                   QStringLiteral("--port"), QStringLiteral("1")});
    };
    // A reconciliation may be catching up at the moment asked: then the
    // collection runs, and is asked again once the watch is live.
    qint64 rowsBefore = 0;
    test::CtlResult refused;
    for (int attempt = 0; attempt < 5 && !refused.err.contains(QStringLiteral("無須讀取")); ++attempt) {
        QVERIFY(untilState(url, QStringLiteral("live"), 10000));
        rowsBefore = test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM CollectHistory")).field(0).toLongLong();
        refused = collect();
    }
    QVERIFY2(refused.err.contains(QStringLiteral("無須讀取")), qPrintable(refused.out + refused.err));
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM CollectHistory")).field(0).toLongLong(), rowsBefore);
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM AuditLog WHERE Action = 'collect' AND Outcome LIKE 'failed%'")).field(0).toLongLong(), 0);

    // The watch loses the terminal: a clerk's collection is no longer
    // refused, it runs (and here finds the terminal away too).
    relay.reset();
    QVERIFY(untilState(url, QStringLiteral("terminal-lost"), 10000));
    const auto ran = collect();
    QVERIFY2(ran.exitCode == 1 && !ran.err.contains(QStringLiteral("無須讀取")), qPrintable(ran.out + ran.err));
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM CollectHistory")).field(0).toLongLong(), rowsBefore + 1);
}

void TestLiveWatch::failoverToTheStandby_data()
{
    QTest::addColumn<bool>("behind");
    QTest::newRow("standby up to date") << false;
    QTest::newRow("standby behind") << true;
}

// A site's PostgreSQL is a primary with a streaming standby and the address
// names both (libpq picks the writable one): the primary stops, the standby
// is promoted, and the watch goes on against it within 30 seconds with every
// punch made meanwhile stored once; a scheduled collection goes on too. A
// standby that was behind lacks punches the watch stored on the primary:
// its catch-up on the new primary stores them again.
void TestLiveWatch::failoverToTheStandby()
{
    QFETCH(bool, behind);
    ATT_REQUIRE_PG();
    // Clusters of its own, in a folder their server's user can enter.
    QTemporaryDir dir(QStringLiteral("/tmp/attfailover-XXXXXX"));
    QVERIFY(dir.isValid());
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                                  QFile::ExeGroup));
    const QString primary = dir.path() + QStringLiteral("/primary"), standby = dir.path() + QStringLiteral("/standby");
    const auto primaryUrl = pgCluster({QStringLiteral("start"), primary});
    QVERIFY(primaryUrl);
    const auto stopBoth = qScopeGuard([&] {
        (void)pgCluster({QStringLiteral("stop"), primary});
        (void)pgCluster({QStringLiteral("stop"), standby});
    });
    QCOMPARE(test::runAttendctl({QStringLiteral("--db"), *primaryUrl, QStringLiteral("init")}).exitCode, 0);
    QCOMPARE(test::runAttendctl({QStringLiteral("--db"), *primaryUrl, QStringLiteral("terminals"), QStringLiteral("add"), QStringLiteral("--addr"),
                                 QStringLiteral("5"), QStringLiteral("--port"), QStringLiteral("1")})
                 .exitCode,
             0);
    QVERIFY(pgCluster({QStringLiteral("standby"), primary, standby}));
    const QString url =
        QStringLiteral("postgresql://postgres@/attendance_test?host=%1,%2&target_session_attrs=read-write&connect_timeout=2").arg(primary, standby);

    QList<Punch> all = newPunches(3);
    RunningTerminal t(all);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("keepalive=1\n")));
    Watch w;
    QVERIFY(w.start(url, kAddr5));
    QVERIFY2(w.saw(QStringLiteral("已補齊考勤機上的記錄，新增 3 筆")), qPrintable(said(w)));
    if (behind) {
        // The standby stops receiving: what the watch stores from now on is
        // on the primary alone.
        const QString standbyUrl = QStringLiteral("postgresql://postgres@/attendance_test?host=%1").arg(standby);
        QTRY_COMPARE_WITH_TIMEOUT(storedAt(standbyUrl), 3, 10000);
        Error se;
        auto s = Connection::open(standbyUrl, &se);
        QVERIFY2(s, qPrintable(se.text));
        QVERIFY(test::run(*s, QStringLiteral("ALTER SYSTEM SET primary_conninfo = ''")));
        QVERIFY(test::run(*s, QStringLiteral("SELECT pg_reload_conf()")));
        QTRY_VERIFY_WITH_TIMEOUT(test::query(*s, QStringLiteral("SELECT count(*) FROM pg_stat_wal_receiver")).field(0).toInt() == 0, 10000);
        const QList<Punch> onThePrimary = newPunches(15, 100);
        for (const Punch &p : onThePrimary)
            t.terminal.punch(p);
        all += onThePrimary;
        auto p = Connection::open(*primaryUrl, &se);
        QVERIFY2(p, qPrintable(se.text));
        QVERIFY2(untilStored(*p, all.size()) >= 0, qPrintable(said(w)));
        QCOMPARE(storedAt(standbyUrl), 3);
    }

    // The primary stops; punches go on; the standby is promoted.
    QVERIFY(pgCluster({QStringLiteral("stop"), primary}));
    const QList<Punch> meanwhile = newPunches(20, 3);
    for (const Punch &p : meanwhile.mid(0, 10))
        t.terminal.punch(p);
    QVERIFY(pgCluster({QStringLiteral("promote"), standby}));
    QElapsedTimer since;
    since.start();
    for (const Punch &p : meanwhile.mid(10))
        t.terminal.punch(p);
    all += meanwhile;
    while (storedAt(url) < all.size() && since.elapsed() < 30000)
        QThread::msleep(200);
    qInfo("every punch stored on the new primary %lld ms after its promotion", since.elapsed());
    Error e;
    auto cn = Connection::open(url, &e);
    QVERIFY2(cn, qPrintable(e.text));
    QCOMPARE(storedLines(*cn), linesOf(5, all));
    QVERIFY2(untilState(url, QStringLiteral("live"), 30000), qPrintable(statusState(url) + said(w)));
    const auto timer = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--all"), QStringLiteral("--quiet")});
    QVERIFY2(timer.exitCode == 0, qPrintable(timer.out + timer.err));
}

// Punches the database lost behind the watch's back (a restore, a standby
// that was behind): once the watch is on a new session they are stored
// again from the terminal, not taken as stored because it filed them once.
void TestLiveWatch::rowsRemovedBehindTheWatch()
{
    ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(QStringLiteral("postgresql"), &url);
    QVERIFY(cn);
    RunningTerminal t({});
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("keepalive=1\n")));
    Watch w;
    QVERIFY(w.start(test::urlWithSessionName(url, QStringLiteral("watch")), kAddr5));
    QVERIFY(untilState(url, QStringLiteral("live"), 10000));
    const QList<Punch> all = newPunches(20);
    for (const Punch &p : all)
        t.terminal.punch(p);
    QVERIFY2(untilStored(*cn, all.size(), 10000) >= 0, qPrintable(said(w)));
    QVERIFY(test::run(*cn, QStringLiteral("DELETE FROM InOutReco")));
    QVERIFY(test::endSessionsNamed(*cn, QStringLiteral("watch")));
    QVERIFY2(untilStored(*cn, all.size(), 40000) >= 0, qPrintable(said(w)));
    QCOMPARE(storedLines(*cn), linesOf(5, all));
}

// A watch whose stores are blocked by another program's lock is not live:
// status says stalled within a few keep-alives, the watch does not say the
// database is back while the lock is held, and once it is released every
// punch is stored and the watch is live again.
void TestLiveWatch::blockedWatchIsNotLive()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(dialect, &url);
    QVERIFY(cn);
    RunningTerminal t({});
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("keepalive=1\n")));
    Watch w;
    QVERIFY(w.start(url, kAddr5));
    QVERIFY(untilState(url, QStringLiteral("live"), 10000));
    test::LockHolder pgHolder;
    QProcess sqliteHolder;
    if (dialect == QLatin1String("postgresql")) {
        QVERIFY(pgHolder.hold(url, QStringLiteral("LOCK TABLE InOutReco IN EXCLUSIVE MODE")));
    } else {
        sqliteHolder.start(QStringLiteral("sqlite3"), {cn->url().path});
        QVERIFY(sqliteHolder.waitForStarted());
        sqliteHolder.write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
        QVERIFY(sqliteHolder.waitForReadyRead(5000));
    }
    const QList<Punch> all = newPunches(5);
    for (const Punch &p : all)
        t.terminal.punch(p);
    QStringList seen;
    QVERIFY2(untilState(url, QStringLiteral("stalled"), 15000, &seen), qPrintable(seen.join(QLatin1Char(',')) + said(w)));
    QThread::msleep(3000);
    QVERIFY2(statusState(url) != QLatin1String("live"), qPrintable(said(w)));
    QVERIFY2(!said(w).contains(QStringLiteral("資料庫已恢復連線")), qPrintable(said(w)));
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT count(*) FROM InOutReco")).field(0).toInt(), 0);
    if (dialect == QLatin1String("postgresql")) {
        pgHolder.release();
    } else {
        sqliteHolder.write("ROLLBACK;\n.quit\n");
        QVERIFY(sqliteHolder.waitForFinished(5000));
    }
    QVERIFY2(untilStored(*cn, all.size(), 30000) >= 0, qPrintable(said(w)));
    QCOMPARE(storedLines(*cn), linesOf(5, all));
    QVERIFY2(untilState(url, QStringLiteral("live"), 15000), qPrintable(statusState(url) + said(w)));
}

void TestLiveWatch::terminalWithoutEvents_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("transport");
    test::caseOnEachEngine(QStringLiteral("tcp"), QStringLiteral("tcp"));
    test::caseOnEachEngine(QStringLiteral("udp"), QStringLiteral("udp"));
}

// A terminal that will not send events (older firmware answers the
// registration "unknown command") is still watched: told once, caught up
// at every keep-alive, so each punch is stored within one.
void TestLiveWatch::terminalWithoutEvents()
{
    QFETCH(QString, dialect);
    QFETCH(QString, transport);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(dialect, &url);
    QVERIFY(cn);
    EmulatedTerminal::Options o;
    o.noEvents = true;
    QList<Punch> all = newPunches(3);
    RunningTerminal t(all, o);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), transport, QStringLiteral("keepalive=2\n")));
    Watch w;
    QVERIFY(w.start(url, kAddr5));
    QVERIFY2(w.saw(QStringLiteral("不肯傳送即時打卡")), qPrintable(said(w)));
    QVERIFY2(untilStored(*cn, all.size(), 10000) >= 0, qPrintable(said(w)));
    for (const Punch &p : newPunches(4, 3)) {
        t.terminal.punch(p);
        all << p;
        // Within a keep-alive (2 s), with room for a loaded machine.
        QVERIFY2(untilStored(*cn, all.size(), 4 * 2000) >= 0, qPrintable(said(w)));
    }
    QCOMPARE(storedLines(*cn), linesOf(5, all));
    QCOMPARE(said(w).count(QStringLiteral("不肯傳送即時打卡")), 1);
    QVERIFY2(untilState(url, QStringLiteral("live"), 10000), qPrintable(statusState(url) + said(w)));
}

// A terminal cleared and filled again to the same count while its events
// were lost: the count alone cannot tell, the periodic full catch-up does.
void TestLiveWatch::clearedAndRefilled()
{
    QString url;
    auto cn = siteWithTerminal5(QStringLiteral("sqlite"), &url);
    QVERIFY(cn);
    QList<Punch> all = newPunches(5);
    RunningTerminal t(all);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("keepalive=1\nfull_catchup=10\n")));
    Watch w;
    QVERIFY(w.start(url, kAddr5));
    QVERIFY2(untilStored(*cn, 5, 10000) >= 0, qPrintable(said(w)));
    QVERIFY(untilState(url, QStringLiteral("live"), 10000));
    // Five other punches in place of the five, no event sent.
    const QList<zk::DeviceUser> users = t.terminal.users();
    QList<zk::DeviceRecord> records = t.terminal.records();
    for (zk::DeviceRecord &r : records)
        r.time = r.time.addDays(1);
    t.terminal.setContents(users, records);
    QVERIFY2(untilStored(*cn, 10, 20000) >= 0, qPrintable(said(w)));
}

// Collections side by side with no watch never say a watch stored their
// punches (another collection's lock is no watch), and a watch starts while
// others look at the terminals' states.
void TestLiveWatch::lookingNeverTakesALock()
{
    ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(QStringLiteral("postgresql"), &url);
    QVERIFY(cn);
    RunningTerminal t(newPunches(200));
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("keepalive=1\n")));
    QList<QProcess *> runs;
    const auto endAll = qScopeGuard([&] { qDeleteAll(runs); });
    for (int i = 0; i < 6; ++i) {
        auto *p = new QProcess;
        p->start(qEnvironmentVariable("ATTENDCTL"), QStringList{QStringLiteral("--db"), url, QStringLiteral("collect")} + kAddr5);
        runs << p;
    }
    for (QProcess *p : std::as_const(runs)) {
        QVERIFY(p->waitForFinished(60000));
        const QString out = QString::fromUtf8(p->readAllStandardOutput() + p->readAllStandardError());
        QVERIFY2(!out.contains(QStringLiteral("即時")), qPrintable(out));
    }
    qDeleteAll(std::exchange(runs, {}));
    QCOMPARE(storedLines(*cn).size(), 200);
    // Six that look at the states all the time; a watch starts among them.
    for (int i = 0; i < 6; ++i) {
        auto *p = new QProcess;
        p->start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("for i in $(seq 40); do \"$ATTENDCTL\" --db '%1' terminals status >/dev/null 2>&1; done").arg(url)});
        runs << p;
    }
    for (int i = 0; i < 5; ++i) {
        Watch w;
        QVERIFY(w.start(url, kAddr5));
        QVERIFY2(w.saw(QStringLiteral("已連線")), qPrintable(said(w)));
        QVERIFY2(!said(w).contains(QStringLiteral("已由另一個即時接收")), qPrintable(said(w)));
        w.p.terminate();
        QVERIFY(w.p.waitForFinished(15000));
    }
    for (QProcess *p : std::as_const(runs))
        p->waitForFinished(60000);
}

void TestLiveWatch::stopDuringAFarCatchUp_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("udp") << QStringLiteral("udp");
    QTest::newRow("tcp") << QStringLiteral("tcp");
}

// A stop (systemctl restart, an upgrade) while the watch catches up a
// terminal 200 ms away: the terminal is enabled again before the watch ends,
// so staff can punch.
void TestLiveWatch::stopDuringAFarCatchUp()
{
    QFETCH(QString, transport);
    QString url;
    auto cn = siteWithTerminal5(QStringLiteral("sqlite"), &url);
    QVERIFY(cn);
    RunningTerminal t(newPunches(3000));
    QVERIFY(t.start());
    test::FaultProxy::Faults f;
    f.delayMs = 100;                                      // each way: 200 ms a round trip
    f.drop = transport == QLatin1String("udp") ? 0.1 : 0; // and a datagram lost now and then
    f.seed = 7;
    test::FaultProxy proxy(t.terminal.port(), transport == QLatin1String("udp"), f);
    QVERIFY(proxy.start());
    writeTerminals(section(proxy.port(), transport, QStringLiteral("keepalive=5\n")));
    Watch w;
    QVERIFY(w.start(url, kAddr5));
    // The catch-up has disabled the terminal to read it.
    QTRY_VERIFY_WITH_TIMEOUT(!t.terminal.enabled(), 20000);
    QThread::msleep(1500); // its records on their way
    ::kill(pid_t(w.p.processId()), SIGTERM);
    QVERIFY(w.p.waitForFinished(30000));
    QVERIFY2(t.terminal.enabled(), qPrintable(said(w)));
    const QList<quint16> heard = proxy.commands();
    QVERIFY(heard.indexOf(quint16(zk::CmdEnableDevice), heard.lastIndexOf(quint16(zk::CmdDisableDevice))) >= 0);
}

QTEST_GUILESS_MAIN(TestLiveWatch)
// A record held back once and filed since is not stored again by a watch,
// neither by its catch-up nor when the terminal sends it as an event.
void TestLiveWatch::heldBackNeverStoredByTheWatch()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(dialect, &url);
    QVERIFY(cn);
    const QList<Punch> punches = newPunches(3);
    RunningTerminal t(punches.mid(0, 2));
    QVERIFY(t.start());
    HeldBackRecord filed{5,
                         punches[0].card,
                         zk::encodeTime(punches[0].moment),
                         punches[0].moment,
                         QStringLiteral("held"),
                         HeldBackRecord::Kind::Clock,
                         punches[0].card,
                         punches[0].moment.addDays(-3)};
    filed.filedAt = punches[0].moment.addDays(-3);
    filed.filedBy = QStringLiteral("clerk");
    Error e;
    QVERIFY2(keepHeldBack(*cn, {filed}, &e), qPrintable(e.text));
    writeTerminals(section(t.terminal.port(), QStringLiteral("udp"), QStringLiteral("keepalive=1\n")));
    Watch w;
    QVERIFY(w.start(url, kAddr5));
    QVERIFY2(w.saw(QStringLiteral("已補齊考勤機上的記錄，新增 1 筆")), qPrintable(said(w)));
    t.terminal.punch(punches[0]); // sent again as an event
    t.terminal.punch(punches[2]);
    QVERIFY2(untilStored(*cn, 2, 10000) >= 0, qPrintable(said(w)));
    QThread::msleep(2500); // reconciliations and their catch-ups add nothing more
    QCOMPARE(storedLines(*cn), linesOf(5, punches.mid(1, 2)));
}

// A terminal named twice to one watch is watched once, on both engines.
void TestLiveWatch::oneWatchPerTerminalInOneProcess()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = siteWithTerminal5(dialect, &url);
    QVERIFY(cn);
    RunningTerminal t(newPunches(3));
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp")));
    Watch w;
    QVERIFY(w.start(url, kAddr5 + kAddr5));
    QVERIFY2(w.saw(QStringLiteral("已由另一個即時接收")), qPrintable(said(w)));
    QVERIFY2(w.saw(QStringLiteral("已補齊考勤機上的記錄，新增 3 筆")), qPrintable(said(w)));
    QCOMPARE(storedLines(*cn), linesOf(5, newPunches(3)));
}

#include "tst_livewatch.moc"
