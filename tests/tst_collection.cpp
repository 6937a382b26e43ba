// A terminal's collection through the link: the stages of a collection and
// their outcomes, the simulator and external links, collections side by
// side that never mix their files, and a tool that hangs stopped with its
// children.
#include "support/testdb.h"
#include "common/core/paths.h"
#include "common/core/recoimport.h"
#include "terminal/collect.h"
#include "common/core/dbcheck.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>

#include <csignal>
#include <sys/stat.h>

using namespace att;
using test::runAttendctlEnv;

namespace {

// A terminal link whose answers a test sets.
class FakeLink : public TerminalLink {
public:
    // portOk is tested before downloads, so a closed port wins whatever downloads says; with both
    // true a download succeeds.
    bool portOk = true;
    bool downloads = true;
    QByteArray fileContent; // written to SourceRecordSet.txt when not empty
    // This flag alone decides whether download() writes fileContent. It stays set, so later
    // collections in a test get the file anew each time.
    bool writeFile = false;
    // ports logs every call and addrs only the calls that got past the port check, so an empty
    // addrs proves that no terminal was addressed.
    QList<int> ports, addrs;
    Download download(int addr, int port) override
    {
        ports << port;
        if (!portOk) {
            Download d = Download::failed(QStringLiteral("no port"));
            d.portFailed = true;
            return d;
        }
        addrs << addr;
        // The file is written before the outcome is chosen and truncated first, so a second
        // download replaces the records instead of appending to them.
        if (writeFile) {
            QDir().mkpath(QFileInfo(sourceRecordSetPath()).absolutePath());
            QFile f(sourceRecordSetPath());
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write(fileContent);
        }
        return downloads ? Download::done() : Download::failed(QStringLiteral("no answer"));
    }
};

} // namespace

namespace {

// The environment of an attendctl that collects through a site's tool.
QStringList collectEnv(const QString &sourceDir)
{
    return {QStringLiteral("ATTENDANCE_SOURCE_DIR=") + sourceDir};
}

// Replaces the whole terminals.ini under XDG_CONFIG_HOME, so a test has to call it before it
// starts the attendctl that should read the setting. A lockWait of 0.0 is written as "0".
void writeTerminalsIni(const QString &tool, int timeout, double lockWait)
{
    const QString dir = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/attendance");
    test::writeFile(dir + QStringLiteral("/terminals.ini"),
                    QStringLiteral("[link]\nbackend=external\ncommand=%1\ntimeout=%2\nlock_wait=%3\n").arg(tool).arg(timeout).arg(lockWait).toUtf8());
}

// True once the process has ended. A zombie counts as ended too, because its /proc entry stays
// until a parent reaps it.
bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray s = stat.readAll();
    // The command name stands in parentheses and may itself hold blanks or a ')', so the state is
    // looked for after the last one: in "812 (sh) Z 1" the ')' is at 7 and the state at 9.
    const qsizetype close = s.lastIndexOf(')');
    return close > 0 && s.size() > close + 2 && (s[close + 2] == 'Z' || s[close + 2] == 'X');
}

} // namespace

class TestCollection : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void collection_data() { test::addDialectRows(); }
    void collection();
    void simulatorAndExternalLinks_data() { test::addDialectRows(); }
    void simulatorAndExternalLinks();
    void parallelCollections_data();
    void parallelCollections();
    void timedOutToolStoppedWithItsChildren();
};

void TestCollection::initTestCase()
{
    // Static, so that the folder outlives this slot and is removed only when the program ends; the
    // later tests still write their record file there.
    static QTemporaryDir source;
    qputenv("ATTENDANCE_SOURCE_DIR", source.path().toUtf8());
}

// One link and one database go through all the stages in turn, so each step builds on the flags
// and rows the step before left behind.
void TestCollection::collection()
{
    ATT_OPEN_DB(cn);
    FakeLink link;
    QStringList statuses, messages;
    CollectHooks hooks;
    hooks.status = [&](const QString &t) { statuses << t; };
    // The notice kind is put in front of the text as a number, so a comparison checks both: "0:"
    // for the port that did not open, "1:" for a terminal without data.
    hooks.notice = [&](CollectNotice kind, const QString &t) { messages << QString::number(int(kind)) + QLatin1Char(':') + t; };
    // Both lists are emptied first, so each check sees the messages of one collection only.
    const auto collect = [&](int addr, int port) {
        statuses.clear();
        messages.clear();
        return collectTerminal(*cn, link, addr, port, hooks);
    };

    link.portOk = false;
    CollectOutcome r = collect(5, 2);
    QCOMPARE(messages, QStringList{QStringLiteral("0:機器[5]的串口打開失敗......")});
    QCOMPARE(statuses, (QStringList{QStringLiteral("正在進行機器[5]的數據采集......"), QStringLiteral("機器[5]的任務處理中止。原因：{串口打開失敗}")}));
    QVERIFY(link.addrs.isEmpty());

    link.portOk = true;
    // The port opens but the download fails: that is told by the status alone, without a notice.
    link.downloads = false;
    r = collect(5, 2);
    QVERIFY(messages.isEmpty());
    QCOMPARE(statuses.last(), QStringLiteral("機器[5]數據采集失敗......"));

    link.downloads = true;
    // The fake writes nothing yet reports success here. A record file left from earlier would be
    // imported, so it has to be gone for the "no data" outcome.
    QFile::remove(sourceRecordSetPath());
    r = collect(12, 2);
    QCOMPARE(messages, QStringList{QStringLiteral("1:考勤機：[12]沒有數據可采集!")});
    QCOMPARE(statuses.last(), QStringLiteral("機器[12]的任務處理中止。"));

    link.writeFile = true;
    // A line is the address in hex, the card, then yyMMddHHmm: 0C is terminal 12, 123456 the card,
    // 2403050830 is 2024-03-05 08:30.
    link.fileContent = "0C1234562403050830\r\n0C1234562403050831\r\n";
    r = collect(12, 2);
    QVERIFY(r.collected);
    QCOMPARE(statuses.last(), QStringLiteral("機器[12]數據采集成功,記錄總數：2,正確處理記錄數：2"));
    QCOMPARE(link.ports.last(), 2);
    // Only stored records: counted, none added.
    r = collect(12, 2);
    QCOMPARE(statuses.last(), QStringLiteral("機器[12]數據采集成功,記錄總數：2,正確處理記錄數：0"));
    // A bad line stops the import; the status keeps the last step reached.
    link.fileContent = "0C1234562403050900\r\n0C1234562413050830\r\n";
    // The second line has month 13. The first one, 09:00, is good and stays stored although the
    // import fails.
    r = collect(12, 2);
    QVERIFY(r.error);
    QVERIFY(r.error.text.contains(QStringLiteral("第 2 行")));
    QCOMPARE(statuses.last(), QStringLiteral("正在進行機器[12]的數據采集......"));
    // Two rows from the first collection and the 09:00 one from the failed import.
    QCOMPARE(test::storedRows(*cn).size(), 3);
}

void TestCollection::simulatorAndExternalLinks()
{
    ATT_OPEN_DB(cn);
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("terminals/COM1")));
    test::writeFileIn(dir, QStringLiteral("terminals/COM1/3.txt"), "031234562403050830\r\n");
    // The simulator reads a folder for each port and in it a file for each address, here
    // COM1/3.txt. COM2 has no folder, which makes it a port failure and not an empty terminal.
    SimulatorLink sim(dir.filePath(QStringLiteral("terminals")));
    const Download noPort = sim.download(3, 2);
    QVERIFY(!noPort.ok && noPort.portFailed);
    // Why there is none, and where the setting goes.
    QVERIFY2(noPort.error.startsWith(QStringLiteral("沒有串口 COM2：這台考勤機由模擬器讀取")) && noPort.error.contains(QStringLiteral("[terminal-3]")),
             qPrintable(noPort.error));
    // The order matters: terminal 3 leaves a record file, and the download of terminal 4 must
    // clear it, or the records of 3 would be imported as those of 4.
    QVERIFY(sim.download(3, 1).ok);
    QVERIFY(QFile::exists(sourceRecordSetPath()));
    QVERIFY(sim.download(4, 1).ok); // a terminal without records leaves no file
    QVERIFY(!QFile::exists(sourceRecordSetPath()));

    // A site's download tool: run without a shell, arguments apart.
    const QString tool = test::writeFileIn(dir, QStringLiteral("download tool.sh"),
                                           "#!/bin/sh\n"
                                           "[ \"$1\" = 2 ] || { echo \"bad port $1\" >&2; exit 3; }\n"
                                           "printf '%02X1234562403051000\\r\\n' \"$2\" > \"$3\"\n");
    // The tool is started directly, so it needs the execute bit, and the blank in its name shows
    // that the path is not split.
    QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ExternalLink ext(tool, 10);
    // The tool gets port, address and output path in that order: $1 is 2, $2 is 7, and the line it
    // writes begins with 07.
    QVERIFY(ext.download(7, 2).ok);
    QStringList statuses;
    CollectHooks hooks;
    hooks.status = [&](const QString &t) { statuses << t; };
    const CollectOutcome r = collectTerminal(*cn, ext, 7, 2, hooks);
    QCOMPARE(statuses.last(), QStringLiteral("機器[7]數據采集成功,記錄總數：1,正確處理記錄數：1"));
    QVERIFY(r.collected);
    // Any port but 2 makes the script exit with 3, which the link reports as a port failure, with
    // the script's stderr in the error text.
    const Download bad = ext.download(7, 9);
    QVERIFY(!bad.ok && bad.portFailed);
    QVERIFY2(bad.error.contains(QLatin1String("bad port 9")), qPrintable(bad.error));
}

void TestCollection::parallelCollections_data()
{
    QTest::addColumn<double>("lockWait");
    QTest::addColumn<bool>("secondWaits");
    QTest::newRow("the second waits for the first") << 60.0 << true;
    QTest::newRow("the second is told that a collection is running") << 0.0 << false;
}

// Two attendctl processes share one database and one Source folder. Whether the second waits or
// gives up depends on lock_wait alone.
void TestCollection::parallelCollections()
{
    QFETCH(double, lockWait);
    QFETCH(bool, secondWaits);
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    QTemporaryDir dir;
    // Two terminals with large memories; the tool writes its output slowly,
    // in pieces, as a serial download does.
    for (const int addr : {1, 2}) {
        // Each terminal holds 200 cards with 100 punches, 20000 lines. The cards run from 100000
        // and from 200000, so a record that landed in the wrong collection would show.
        QByteArray mem;
        for (int card = 0; card < 200; ++card)
            for (int m = 0; m < 100; ++m)
                mem += test::punchLine(addr, addr * 100000 + card, m);
        test::writeFile(dir.filePath(QStringLiteral("mem/%1.txt").arg(addr)), mem);
    }
    // split's filter runs under sh, where $3 is not set: the path goes over in OUT.
    const QString tool = test::writeFile(dir.filePath(QStringLiteral("download")),
                                         QStringLiteral("#!/bin/sh\nmem=%1/mem/$2.txt\nexport OUT=\"$3\"\n: > \"$OUT\"\n"
                                                        "split -l 5000 --filter='cat >> \"$OUT\"; sleep 0.3' \"$mem\"\n")
                                             .arg(dir.path())
                                             .toUtf8(),
                                         true);
    writeTerminalsIni(tool, 60, lockWait);
    const QString source = dir.filePath(QStringLiteral("Source"));
    // Built on the system environment, so that both processes still find terminals.ini through
    // XDG_CONFIG_HOME.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ATTENDANCE_SOURCE_DIR"), source);
    QProcess a, b;
    for (QProcess *p : {&a, &b})
        p->setProcessEnvironment(env);
    a.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("1"),
                                                QStringLiteral("--port"), QStringLiteral("1")});
    QVERIFY(a.waitForStarted());
    // The second starts once the first holds the Source folder.
    QElapsedTimer t;
    t.start();
    // The tool sleeps 0.3 s after each of its four pieces of 5000 lines, which leaves over a
    // second in which the second process can meet the first. The wait ends after 20 s even if no
    // part file shows up.
    while (!QDir(source).entryList({QStringLiteral("*.part-*")}, QDir::Files).size() && t.elapsed() < 20000)
        QTest::qWait(20);
    b.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("2"),
                                                QStringLiteral("--port"), QStringLiteral("1")});
    QVERIFY(a.waitForFinished(120000) && b.waitForFinished(120000));
    const QString aOut = QString::fromUtf8(a.readAllStandardOutput()), bOut = QString::fromUtf8(b.readAllStandardOutput());
    const QString bErr = QString::fromUtf8(b.readAllStandardError());
    QCOMPARE(a.exitCode(), 0);
    QCOMPARE(aOut, QStringLiteral("機器[1]數據采集成功,記錄總數：20000,正確處理記錄數：20000\n"));
    // Exactly the records the terminals hold, each once.
    QStringList expect;
    // A refused second collection must add nothing, so then only the punches of terminal 1 are
    // expected. Minute 99 becomes 8 + 99 / 60 = 9 and 99 % 60 = 39, that is 09:39.
    for (const int addr : secondWaits ? QList<int>{1, 2} : QList<int>{1})
        for (int card = 0; card < 200; ++card)
            for (int m = 0; m < 100; ++m)
                expect << QStringLiteral("%1|2024-03-05 %2:%3")
                              .arg(addr * 100000 + card)
                              .arg(8 + m / 60, 2, 10, QLatin1Char('0'))
                              .arg(m % 60, 2, 10, QLatin1Char('0'));
    expect.sort();
    QCOMPARE(test::storedPunches(*cn), expect);
    if (secondWaits) {
        QCOMPARE(b.exitCode(), 0);
        QCOMPARE(bOut, QStringLiteral("機器[2]數據采集成功,記錄總數：20000,正確處理記錄數：20000\n"));
    } else {
        QCOMPARE(b.exitCode(), 1);
        QCOMPARE(bOut, QStringLiteral("機器[2]的任務處理中止。原因：{另一個采集正在進行}\n"));
        QVERIFY2(bErr.contains(QStringLiteral("另一個采集正在進行")), qPrintable(bErr));
    }
    // Neither a finished nor a refused collection may leave its part file behind.
    QVERIFY(QDir(source).entryList({QStringLiteral("*.part-*")}, QDir::Files).isEmpty());
}

void TestCollection::timedOutToolStoppedWithItsChildren()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("child.pid"));
    // A wrapper whose download runs in a child that would write later.
    const QString tool =
        test::writeFile(dir.filePath(QStringLiteral("wrapper")),
                        QStringLiteral("#!/bin/sh\n(sleep 30; echo 0A1234562403050830 > \"$3\") &\necho $! > %1\nwait\n").arg(pidFile).toUtf8(), true);
    // The tool gets one second, while its child sleeps for 30.
    writeTerminalsIni(tool, 1, 5);
    QElapsedTimer t;
    t.start();
    const auto r = runAttendctlEnv(
        {QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("5"), QStringLiteral("--port"), QStringLiteral("1")},
        collectEnv(dir.filePath(QStringLiteral("Source"))));
    QCOMPARE(r.exitCode, 1);
    // The bound lies well under the child's 30 s, so a collection that waited for the child to end
    // would fail here.
    QVERIFY(t.elapsed() < 15000);
    QCOMPARE(r.out, QStringLiteral("機器[5]數據采集失敗......\n"));
    QVERIFY2(r.err.contains(QStringLiteral("超過 1 秒未完成")), qPrintable(r.err));
    QFile f(pidFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The shell's echo ends the number with a newline, hence the trim; an empty file would give 0
    // and fail the next check.
    const qint64 child = f.readAll().trimmed().toLongLong();
    QVERIFY(child > 0);
    // Polled, because the child may still be vanishing when attendctl has already returned.
    QTRY_VERIFY_WITH_TIMEOUT(processGone(child), 5000);

    // Exit status 3: the port could not be opened.
    const QString noPort = test::writeFile(dir.filePath(QStringLiteral("noport")), "#!/bin/sh\necho \"COM$1 busy\" >&2\nexit 3\n", true);
    // The same file is written again, now naming the tool that fails at once.
    writeTerminalsIni(noPort, 10, 5);
    const auto p = runAttendctlEnv(
        {QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("5"), QStringLiteral("--port"), QStringLiteral("4")},
        collectEnv(dir.filePath(QStringLiteral("Source"))));
    QCOMPARE(p.exitCode, 1);
    QCOMPARE(p.out, QStringLiteral("機器[5]的任務處理中止。原因：{串口打開失敗}\n"));
    // stdout carries only the status line; the notice and the tool's own words go to stderr.
    QVERIFY2(p.err.contains(QStringLiteral("機器[5]的串口打開失敗......")) && p.err.contains(QLatin1String("COM4 busy")), qPrintable(p.err));
}

// Runs under a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestCollection)
#include "tst_collection.moc"
