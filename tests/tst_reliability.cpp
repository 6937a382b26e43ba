// What the suite promises under pressure: two workstations at once, a server
// that goes away, a locked or full database, and hostile values everywhere
// they can enter. Driven through the real attendctl processes.
#include "support/testdb.h"
#include "common/core/schema.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <unistd.h>

using namespace att;
using test::runAttendctl;

namespace {

QString ctl()
{
    return qEnvironmentVariable("ATTENDCTL");
}

// Record lines: `cards` cards punching every minute for `minutes` minutes.
QString writeRecords(const QString &path, int cards, int minutes, int firstCard = 0)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray buf;
    // Each line is "02", a six-digit card number, ten digits of time and CR LF, 20 bytes in all. A
    // card appears once per minute, so the file holds cards * minutes different records; the tests
    // rely on this when they compare "added" with the line count.
    for (int m = 0; m < minutes; ++m) {
        // Counting from midnight on 1 March 2024, m = 61 gives 2403010101.
        const QByteArray when = QDateTime(QDate(2024, 3, 1), QTime(0, 0)).addSecs(qint64(m) * 60).toString(QStringLiteral("yyMMddHHmm")).toLatin1();
        for (int c = 0; c < cards; ++c)
            buf += "02" + QByteArray::number(500000 + firstCard + c) + when + "\r\n";
        // The buffer is written out whenever it passes 1 MiB, which keeps memory small for large
        // files; the write after the loop stores what is left.
        if (buf.size() > (1 << 20)) {
            f.write(buf);
            buf.clear();
        }
    }
    f.write(buf);
    return path;
}

// Reads the first field of the result as a 64-bit number, so it suits queries that return a single
// count.
qint64 count(Connection &cn, const QString &sql, const QVariantList &params = {})
{
    return test::query(cn, sql, params).field(0).toLongLong();
}

// Returned as a set, so that it compares with staffOf whatever order the database returns the rows
// in. Repeated rows don't show here; a separate row count has to catch them.
QSet<QString> sheetIds(Connection &cn)
{
    QSet<QString> ids;
    ResultSet rs = test::query(cn, QStringLiteral("SELECT DISTINCT EmpID FROM EmpSheet"));
    for (const auto &r : rs.rows())
        ids << r[0].toString();
    return ids;
}

QSet<QString> staffOf(Connection &cn, const QString &dept)
{
    QSet<QString> ids;
    ResultSet rs = test::query(cn, QStringLiteral("SELECT EmpID FROM PersInfo WHERE Dept = ?"), {dept});
    for (const auto &r : rs.rows())
        ids << r[0].toString();
    return ids;
}

// A macro and not a function, because QFETCH, the skip for a missing server and QVERIFY must
// return from the test itself. It declares dialect as well as the two names it is given. The false
// leaves the schema to the test, which builds it through demo or createSchema.
#define OPEN_URL(cn, url)                                                                                                                                      \
    QFETCH(QString, dialect);                                                                                                                                  \
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();                                                                                              \
    QString url;                                                                                                                                               \
    auto cn = test::openTestDb(dialect, false, &url);                                                                                                          \
    QVERIFY(cn)

} // namespace

// The tests with a _data method run once per database dialect. The others depend on something
// particular to one of them: a server that can be stopped, or a database file that can be locked,
// filled or write-protected.
class TestReliability : public QObject {
    Q_OBJECT
private slots:
    void twoSummariesLeaveOneWholeRun_data() { test::addDialectRows(); }
    void twoSummariesLeaveOneWholeRun();
    void importDuringSummaryLosesNothing_data() { test::addDialectRows(); }
    void importDuringSummaryLosesNothing();
    void serverStoppedDuringImport();
    void lockedSqliteFailsAfterBoundedWait();
    void fullDiskKeepsDatabaseWhole();
    void readOnlyDatabase();
    void hostileValues_data() { test::addDialectRows(); }
    void hostileValues();
};

void TestReliability::twoSummariesLeaveOneWholeRun()
{
    OPEN_URL(cn, url);
    const QStringList db{QStringLiteral("--db"), url};
    QCOMPARE(
        runAttendctl(db + QStringList{QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("400"), QStringLiteral("--no-terminals")}).exitCode, 0);
    // The expected results come from PersInfo, not from an earlier summary, so a summary that
    // leaves out employees is noticed as well.
    const QSet<QString> production = staffOf(*cn, QStringLiteral("生產部")), quality = staffOf(*cn, QStringLiteral("品管部"));
    QVERIFY(!production.isEmpty() && !quality.isEmpty());
    const QDate today = QDate::currentDate();
    // Both ends count: today - 29 up to today is 30 days, the factor used in the row count below.
    const QStringList range{QStringLiteral("--from"), today.addDays(-29).toString(Qt::ISODate), QStringLiteral("--to"), today.toString(Qt::ISODate)};
    // How the two processes overlap differs from run to run, so the race is repeated.
    for (int round = 0; round < 3; ++round) {
        QProcess a, b;
        // Both processes are started before either is waited for, so that they compete for
        // EmpSheet. Root.10 and Root.11 select the two departments read above, and either run may
        // finish last.
        a.start(ctl(), db + QStringList{QStringLiteral("summary"), QStringLiteral("--node"), QStringLiteral("Root.10")} + range);
        b.start(ctl(), db + QStringList{QStringLiteral("summary"), QStringLiteral("--node"), QStringLiteral("Root.11")} + range);
        QVERIFY(a.waitForFinished(120000) && b.waitForFinished(120000));
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);
        const QSet<QString> ids = sheetIds(*cn);
        QVERIFY2(ids == production || ids == quality, "EmpSheet mixes the rows of two runs");
        // One row per employee and day. The ID sets can't show a row written twice or a missing
        // day, but the total can: 50 employees must give 1500 rows.
        QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM EmpSheet")), ids.size() * 30);
    }
}

void TestReliability::importDuringSummaryLosesNothing()
{
    OPEN_URL(cn, url);
    const QStringList db{QStringLiteral("--db"), url};
    QCOMPARE(
        runAttendctl(db + QStringList{QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("400"), QStringLiteral("--no-terminals")}).exitCode, 0);
    // demo has already stored punch records of its own, so the check at the end is relative to
    // this number.
    const qint64 before = count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    QTemporaryDir dir;
    // 100 cards for 200 minutes make 20000 different records.
    const QString file = writeRecords(dir.filePath(QStringLiteral("r.txt")), 100, 200);
    const QDate today = QDate::currentDate();
    QProcess s, i;
    // With no --node the summary covers the 400 employees, which keeps it working while the import
    // writes to the same database.
    s.start(ctl(), db + QStringList{QStringLiteral("summary"), QStringLiteral("--from"), today.addDays(-29).toString(Qt::ISODate), QStringLiteral("--to"),
                                    today.toString(Qt::ISODate)});
    i.start(ctl(), db + QStringList{QStringLiteral("import"), file});
    QVERIFY(s.waitForFinished(120000) && i.waitForFinished(120000));
    QCOMPARE(s.exitCode(), 0);
    QCOMPARE(i.exitCode(), 0);
    // added equals lines, so no record was dropped as a duplicate or lost to a lock conflict with
    // the summary.
    QCOMPARE(QString::fromUtf8(i.readAllStandardOutput()), QStringLiteral("lines=20000 added=20000\n"));
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")), before + 20000);
    // The summary has to be complete too: 400 employees times 30 days is 12000 rows.
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM EmpSheet")), 400 * 30);
}

void TestReliability::serverStoppedDuringImport()
{
    const QString script = qEnvironmentVariable("ATT_SOURCE_DIR") + QStringLiteral("/scripts/pg-cluster.sh");
    if (QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty()) QSKIP("PostgreSQL server is not installed");
    QTemporaryDir base(QStringLiteral("/tmp/attpg-fault-XXXXXX"));
    // The server may run as another user (postgres, when the tests run as root).
    QFile::setPermissions(base.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::ExeOther);
    const QString dir = base.filePath(QStringLiteral("c"));
    // Runs one command of the cluster script on the same folder and returns its exit code with its
    // trimmed output. For "start" that output is the URL of the server.
    const auto cluster = [&](const QString &cmd) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PG_DURABLE"), QStringLiteral("1")); // commits survive the crash
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("bash"), {script, cmd, dir});
        p.waitForFinished(120000);
        return qMakePair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).trimmed());
    };
    const auto started = cluster(QStringLiteral("start"));
    QCOMPARE(started.first, 0);
    const QString url = started.second;
    const QStringList db{QStringLiteral("--db"), url};
    // init creates the tables without punch records, so the counts below are those of the imported
    // file alone.
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("init")}).exitCode, 0);
    QTemporaryDir files;
    const QString file = writeRecords(files.filePath(QStringLiteral("big.txt")), 500, 240); // 120,000 lines
    QProcess imp;
    imp.start(ctl(), db + QStringList{QStringLiteral("import"), file});
    QVERIFY(imp.waitForStarted());
    // Once the first batch is committed, hold the table so that the import
    // waits in its next batch: it is surely still importing when the server goes.
    Error e;
    // A second connection, independent of the importing process: it sees just what that process
    // has committed, and it can hold a lock against it.
    auto watch = Connection::open(url, &e);
    QVERIFY(watch);
    QTRY_VERIFY_WITH_TIMEOUT(count(*watch, QStringLiteral("SELECT COUNT(*) FROM InOutReco")) > 0, 120000);
    // EXCLUSIVE mode blocks inserts by others but still allows plain reads. LOCK TABLE needs the
    // open transaction, and the lock lasts until that ends, here when the server goes down. If a
    // batch is being written, the statement first waits for it to commit.
    QVERIFY(test::run(*watch, QStringLiteral("BEGIN")) && test::run(*watch, QStringLiteral("LOCK TABLE InOutReco IN EXCLUSIVE MODE")));
    // Had the import finished before the lock was taken, stopping the server would prove nothing.
    QCOMPARE(imp.state(), QProcess::Running);
    cluster(QStringLiteral("stop"));
    QVERIFY(imp.waitForFinished(60000));
    // Losing the server must end in an ordinary failure: exit code 1, not a crash and not a hang
    // beyond the minute allowed above.
    QCOMPARE(imp.exitCode(), 1);
    const QString error = QString::fromUtf8(imp.readAllStandardError());
    // The message has to name the file and speak of a line ("行"), so that the operator knows how
    // far the import came.
    QVERIFY2(error.contains(file) && error.contains(QStringLiteral("行")), qPrintable(error));
    // This connection died with the server, so it is dropped and a new one opened after the
    // restart.
    watch.reset();
    QCOMPARE(cluster(QStringLiteral("resume")).first, 0);
    auto cn = Connection::open(url, &e);
    QVERIFY2(cn, qPrintable(e.text));
    const qint64 kept = count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    // Some batches were committed and some were not. Either extreme would mean that the stop
    // missed the middle of the import.
    QVERIFY(kept > 0 && kept < 120000);
    // The whole file is imported again and the records already stored are skipped. With 5000 kept,
    // the output must be lines=120000 added=115000.
    const auto again = runAttendctl(db + QStringList{QStringLiteral("import"), file}, 300000);
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(again.out, QStringLiteral("lines=120000 added=%1\n").arg(120000 - kept));
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")), 120000);
    // The connection is closed before the server it belongs to is stopped.
    cn.reset();
    cluster(QStringLiteral("stop"));
}

void TestReliability::lockedSqliteFailsAfterBoundedWait()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    // The test gives up its own connection, so that the lock holder is the one other user of the
    // file.
    cn.reset();
    const QString path = url.mid(7);
    test::LockHolder holder; // a writer in the middle of its transaction
    // The insert stays uncommitted while the holder lives, and SQLite allows a single writer at a
    // time, so the import can't begin to write.
    QVERIFY(holder.hold(url, {}, "INSERT INTO TableA (TableName, TableType) VALUES ('x', 9);\n"));
    QTemporaryDir dir;
    const QString file = writeRecords(dir.filePath(QStringLiteral("r.txt")), 3, 3);
    QElapsedTimer t;
    t.start();
    // The busy timeout is set to 1500 ms through the environment, so the test need not sit through
    // whatever wait applies otherwise.
    const auto r = test::runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("import"), file}, {QStringLiteral("ATTENDANCE_BUSY_TIMEOUT_MS=1500")});
    // Read before the checks, and it includes starting the process. The lower limit of 1400 leaves
    // a little slack under the 1500 ms timeout.
    const qint64 waited = t.elapsed();
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QStringLiteral("正被另一個程式寫入")) && r.err.contains(path), qPrintable(r.err));
    // It waited the whole busy timeout, and not without bound.
    QVERIFY2(waited >= 1400 && waited < 60000, qPrintable(QString::number(waited)));
    // Once the lock is gone the same command succeeds. added=9 for 3 cards times 3 minutes also
    // shows that the failed attempt left no records behind.
    holder.release();
    const auto ok = runAttendctl({QStringLiteral("--db"), url, QStringLiteral("import"), file});
    QCOMPARE(ok.exitCode, 0);
    QCOMPARE(ok.out, QStringLiteral("lines=9 added=9\n"));
}

void TestReliability::fullDiskKeepsDatabaseWhole()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    QTemporaryDir dir;
    const QString file = writeRecords(dir.filePath(QStringLiteral("big.txt")), 1000, 100); // 100,000 lines
    // The files this process may write stop growing at 4 MiB: after a few of
    // its transactions.
    QProcess p;
    // bash counts ulimit -f in units of 1024 bytes, so 4096 means 4 MiB. exec replaces the shell,
    // so the exit status is attendctl's own. The program, URL and file go in as arguments $0 to
    // $2, which spares quoting them inside the script.
    p.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("ulimit -f 4096; exec \"$0\" --db \"$1\" import \"$2\""), ctl(), url, file});
    QVERIFY(p.waitForFinished(120000));
    // Growing a file past the limit raises SIGXFSZ, which kills a process by default. attendctl
    // must survive it and report the failed write instead.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QString error = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(error.contains(QStringLiteral("磁碟已滿")) && error.contains(QStringLiteral("行")), qPrintable(error));
    // The failed transaction must not leave half-written pages: SQLite's own check has to find the
    // file sound.
    QCOMPARE(test::query(*cn, QStringLiteral("PRAGMA integrity_check")).text(0), QStringLiteral("ok"));
    const qint64 kept = count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    // More than none shows that earlier transactions stayed committed; fewer than 100000 shows
    // that the limit really struck during the import.
    QVERIFY(kept > 0 && kept < 100000);
    // With room again the rest of the file goes in, each record once.
    const auto again = runAttendctl({QStringLiteral("--db"), url, QStringLiteral("import"), file});
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")), 100000);
}

void TestReliability::readOnlyDatabase()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    // Closed before the file is copied, so that the copy is not taken from a database still in
    // use.
    cn.reset();
    // A folder every user can read, holding a database file nobody may write.
    // Root writes to any file, so as root attendctl runs as nobody.
    QTemporaryDir dir(QStringLiteral("/tmp/att-readonly-XXXXXX"));
    // attendctl is copied too, because the account nobody may have no access to the folder it was
    // built in.
    const QString db = dir.filePath(QStringLiteral("ro.db")), ctlCopy = dir.filePath(QStringLiteral("attendctl"));
    QVERIFY(QFile::copy(url.mid(7), db) && QFile::copy(ctl(), ctlCopy));
    // The record file has to be written now, while the folder still allows new files.
    const QString records = writeRecords(dir.filePath(QStringLiteral("r.txt")), 2, 2);
    const auto readable = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const auto runnable = readable | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    // The folder comes last and loses its write permission as well, so SQLite can't create a
    // journal next to the database either.
    QVERIFY(QFile::setPermissions(db, readable) && QFile::setPermissions(records, readable) && QFile::setPermissions(ctlCopy, runnable) &&
            QFile::setPermissions(dir.path(), runnable));
    QStringList cmd{ctlCopy, QStringLiteral("--db"), QStringLiteral("sqlite:") + db, QStringLiteral("import"), records};
    // Permission bits don't stop root, so without the change of user the import would succeed and
    // the test would fail. The "--" ends setpriv's own options; what follows is the command from
    // above.
    if (geteuid() == 0)
        cmd = QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                          QStringLiteral("--")} +
              cmd;
    QProcess p;
    p.start(cmd.first(), cmd.mid(1));
    QVERIFY(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), 1);
    // The message must say that the database is read-only ("唯讀") and name the file.
    QVERIFY2(err.contains(QStringLiteral("唯讀")) && err.contains(db), qPrintable(err));
    // The owner gets write permission back, because QTemporaryDir can't delete the contents of a
    // folder it may not write to.
    QFile::setPermissions(dir.path(), runnable | QFileDevice::WriteOwner);
}

void TestReliability::hostileValues()
{
    OPEN_URL(cn, url);
    Error schemaError;
    // OPEN_URL leaves the database without tables, and this test fills them by hand instead of
    // running demo.
    QVERIFY2(createSchema(*cn, &schemaError), qPrintable(schemaError.text));
    // Holds both kinds of quote, a statement separator, a DROP and a comment mark. Pasted into an
    // SQL string literal, the apostrophe would end the literal early. It serves as both employee
    // name and department.
    const QString evil = QStringLiteral("O'Brien \"x\"; DROP TABLE PersInfo; -- 名");
    QVERIFY(test::seedOrganisation(*cn));
    // ChiID 30 under parent 1 is the node that the summary later addresses as Root.30, so the
    // hostile department name has to pass through the department filter.
    QVERIFY(test::insertRows(*cn, QStringLiteral("Dict_Pub"),
                             {QStringLiteral("ChiID"), QStringLiteral("ParID"), QStringLiteral("SubItem"), QStringLiteral("PubItem")},
                             {{30, 1, evil, QStringLiteral("部門")}}));
    // The hostile card number is exactly six characters long, so it fits the fixed-width card
    // field of a record line. The second, ordinary employee shows whether other rows suffer.
    QVERIFY(test::insertRows(*cn, QStringLiteral("PersInfo"),
                             {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept")},
                             {{QStringLiteral("'; --Z"), QStringLiteral("'; --X"), evil, evil},
                              {QStringLiteral("000002"), QStringLiteral("C00002"), QStringLiteral("平常"), QStringLiteral("生產部")}}));
    QVERIFY(test::insertRows(*cn, QStringLiteral("TableA"), {QStringLiteral("TableName"), QStringLiteral("TableType")}, {{QStringLiteral("PersInfo"), 0}}));
    QVERIFY(test::insertRows(*cn, QStringLiteral("TableInfo"), {QStringLiteral("TableName"), QStringLiteral("FieldName"), QStringLiteral("Info")},
                             {{QStringLiteral("PersInfo"), QStringLiteral("EmpID"), QStringLiteral("用戶ID")},
                              {QStringLiteral("PersInfo"), QStringLiteral("CardID"), QStringLiteral("卡號")}}));
    QTemporaryDir dir;
    // A file whose path carries quotes, a semicolon and Chinese; a card with SQL in it.
    const QString sub = dir.filePath(QStringLiteral("it's \"here\"; 資料 -- x"));
    QVERIFY(QDir().mkpath(sub));
    const QString file = sub + QStringLiteral("/o'k; \"rec\".txt");
    {
        // The inner block closes the file, and so writes it out, before attendctl reads it.
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // "01", the card '; --X and the time: 08:00 and 17:00 on 5 March 2024.
        f.write("01'; --X2403050800\r\n01'; --X2403051700\r\n");
    }
    const QStringList db{QStringLiteral("--db"), url};
    auto r = runAttendctl(db + QStringList{QStringLiteral("import"), file});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral("lines=2 added=2\n"));
    // One employee belongs to the department and the range is one day, so exactly one row is
    // expected. A broken filter would give none, or include the second employee.
    r = runAttendctl(db + QStringList{QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2024-03-05"), QStringLiteral("--to"),
                                      QStringLiteral("2024-03-05"), QStringLiteral("--node"), QStringLiteral("Root.30")});
    QCOMPARE(r.out, QStringLiteral("rows=1\n"));
    r = runAttendctl(db + QStringList{QStringLiteral("view"), QStringLiteral("--from"), QStringLiteral("2024-03-05"), QStringLiteral("--to"),
                                      QStringLiteral("2024-03-05"), QStringLiteral("--option"), QStringLiteral("2")});
    // arg() fills both places marked %1, name and department. The text contains no tab, line break
    // or backslash, so it must come out unchanged. The name has a space before it, and the two
    // punches are joined by a slash and counted as 2.
    QCOMPARE(r.out, QStringLiteral("'; --Z\t %1\t%1\t2024-03-05\t08:00:00[1]/17:00:00[1] \t2\n").arg(evil));
    // The output path carries the same kinds of characters as the input path, so writing is tested
    // as well as reading.
    const QString xlsx = sub + QStringLiteral("/out'; x.xlsx");
    r = runAttendctl(db + QStringList{QStringLiteral("export"), QStringLiteral("--from"), QStringLiteral("2024-03-05"), QStringLiteral("--to"),
                                      QStringLiteral("2024-03-05"), QStringLiteral("--option"), QStringLiteral("4"), QStringLiteral("--out"), xlsx});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(QFile::exists(xlsx));
    // The new ID and card are hostile too, so both the values searched for and the values stored
    // go through the update.
    r = runAttendctl(db + QStringList{QStringLiteral("change-id"), QStringLiteral("--emp"), QStringLiteral("'; --Z"), QStringLiteral("--new-emp"),
                                      QStringLiteral("x'); --"), QStringLiteral("--new-card"), QStringLiteral("\"; --")});
    QCOMPARE(r.exitCode, 0);
    // Nothing ran that nobody asked for, and nothing is lost.
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM PersInfo")), 2);
    // The new ID is bound as a parameter, so the check itself doesn't depend on quoting.
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM PersInfo WHERE EmpID = ?"), {QStringLiteral("x'); --")}), 1);
    // Both punches are still found under the old card number after the change of ID.
    QCOMPARE(count(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco WHERE cardid = ?"), {QStringLiteral("'; --X")}), 2);
    // valueOr(false) makes a failed lookup count as a missing table, so an error can't pass for
    // success.
    QVERIFY(cn->hasTable(QStringLiteral("PersInfo")).valueOr(false));
}

QTEST_GUILESS_MAIN(TestReliability)
#include "tst_reliability.moc"
