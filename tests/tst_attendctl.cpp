// attendctl through the real executable: exit statuses, usage, init and demo.
#include "support/testdb.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QThread>
#include <QCoreApplication>

#include <sys/stat.h>

#include "common/core/db.h"
#include "common/core/dburl.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace att;
using test::runAttendctl;

namespace {

// A demo site of that many staff, without terminal memories, as name in
// dir; its path, empty (and the cause warned) when the demo failed.
QString demoSite(const QTemporaryDir &dir, int staff, const QString &name)
{
    const QString db = dir.filePath(name);
    const auto r =
        runAttendctl({QStringLiteral("--db"), db, QStringLiteral("demo"), QStringLiteral("--staff"), QString::number(staff), QStringLiteral("--no-terminals")});
    if (r.exitCode == 0) return db;
    qWarning("demo: %s", qPrintable(r.err));
    return {};
}

// attendctl's arguments (shell words) run with a terminal for its output,
// through script(1): what the terminal showed, stdout and stderr together.
struct OnTerminal {
    int exitCode = -1;
    QByteArray shown;
};
OnTerminal onATerminal(const QString &args)
{
    QProcess p;
    p.start(QStringLiteral("script"),
            {QStringLiteral("-qec"), QStringLiteral("'%1' %2").arg(qEnvironmentVariable("ATTENDCTL"), args), QStringLiteral("/dev/null")});
    if (!p.waitForFinished(60000)) return {};
    return {p.exitCode(), p.readAll()};
}

} // namespace

class TestAttendctl : public QObject {
    Q_OBJECT
private slots:
    void usageErrors_data();
    void usageErrors();
    void sharedOptionsBeforeTheCommand();
    void completionKnowsEveryCommandAndOption();
    void workbookNotWrittenOntoATerminal();
    void watchWithNothingToWatchNeedsItsSettings();
    void progressOnATerminal_data();
    void progressOnATerminal();
    void mistypedNamesSuggested_data();
    void mistypedNamesSuggested();
    void helpDescribesCommands();
    void initThenDemoRefused();
    void demoSameCountsOnBothDatabases();
    void missingDatabaseIsAFailure();
    void summaryViewPurge_data() { test::addDialectRows(); }
    void summaryViewPurge();
    void importAndCollect_data() { test::addDialectRows(); }
    void importAndCollect();
    void concurrentImportsStoreEachRecordOnce_data() { test::addDialectRows(); }
    void concurrentImportsStoreEachRecordOnce();
    void staffDataOwnerOnly();
    void daylightSavingChanges_data() { test::addDialectRows(); }
    void daylightSavingChanges();
    void badValues_data();
    void longRangesNeedYes_data();
    void longRangesNeedYes();
    void scheduledBackupsRotate();
    void statusAsJson();
    void importFromAPipe();
    void badValues();
    void databaseAddresses_data();
    void databaseAddresses();
    void conventions();
    void statusNamesTheSetting_data();
    void statusNamesTheSetting();
    void terminalsStatusTellsStaleness();
    void listingFormats_data();
    void listingFormats();
    void awkwardValuesParseBack();
    void backupWhileAnotherWrites();
    void backupRestoresTheSameSite_data() { test::addDialectRows(); }
    void backupRestoresTheSameSite();
    void restorePutsBackOneSiteAndNothingElse_data() { test::addDialectRows(); }
    void restorePutsBackOneSiteAndNothingElse();
    void restoreCannotBeRaced();
    void readersWaitForAWriter();
    void statusFailsOnUnusableFiles();
    void exportToStdoutAndDryRunImport();
};

void TestAttendctl::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no command") << QStringList{};
    QTest::newRow("unknown command") << QStringList{QStringLiteral("frobnicate")};
    QTest::newRow("unknown global option") << QStringList{QStringLiteral("--nope"), QStringLiteral("init")};
    QTest::newRow("unknown command option") << QStringList{QStringLiteral("init"), QStringLiteral("--nope")};
    QTest::newRow("stray argument") << QStringList{QStringLiteral("init"), QStringLiteral("extra")};
    QTest::newRow("--db without value") << QStringList{QStringLiteral("--db")};
    QTest::newRow("serve-terminal without --listen") << QStringList{QStringLiteral("serve-terminal"), QStringLiteral("--records"), QStringLiteral("x")};
    // Mistakes told as such where no database exists yet.
    const QString none = QStringLiteral("/nonexistent/folder/site.db");
    QTest::newRow("bad day, no database") << QStringList{QStringLiteral("--db"),       none,
                                                         QStringLiteral("view"),       QStringLiteral("--from"),
                                                         QStringLiteral("2024-13-01"), QStringLiteral("--to"),
                                                         QStringLiteral("2024-03-01"), QStringLiteral("--option"),
                                                         QStringLiteral("2")};
    QTest::newRow("bad option, no database") << QStringList{QStringLiteral("--db"),       none,
                                                            QStringLiteral("export"),     QStringLiteral("--from"),
                                                            QStringLiteral("2024-03-01"), QStringLiteral("--to"),
                                                            QStringLiteral("2024-03-01"), QStringLiteral("--option"),
                                                            QStringLiteral("9"),          QStringLiteral("--out"),
                                                            QStringLiteral("x.xlsx")};
    QTest::newRow("bad sub-command, no database") << QStringList{QStringLiteral("--db"), none, QStringLiteral("terminals"), QStringLiteral("lsit")};
    QTest::newRow("bad address, no database") << QStringList{
        QStringLiteral("--db"), none, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("x"), QStringLiteral("--port"), QStringLiteral("1")};
    QTest::newRow("bad format, no database") << QStringList{QStringLiteral("--db"), none, QStringLiteral("log"), QStringLiteral("--format"),
                                                            QStringLiteral("xml")};
    QTest::newRow("terminal address past 255") << QStringList{QStringLiteral("--db"),      none,
                                                              QStringLiteral("terminals"), QStringLiteral("add"),
                                                              QStringLiteral("--addr"),    QStringLiteral("300"),
                                                              QStringLiteral("--port"),    QStringLiteral("1")};
    QTest::newRow("backup to standard output") << QStringList{QStringLiteral("--db"), none, QStringLiteral("backup"), QStringLiteral("-")};
    // --limit is a count of lines: none and part of one are no count.
    for (const char *limit : {"0", "abc", "1.5", "-3"})
        QTest::newRow(qPrintable(QStringLiteral("--limit %1").arg(QLatin1String(limit))))
            << QStringList{QStringLiteral("--db"), none, QStringLiteral("log"), QStringLiteral("--limit"), QLatin1String(limit)};
    QTest::newRow("a shared option before no command") << QStringList{QStringLiteral("--format"), QStringLiteral("csv")};
    QTest::newRow("a shared option before the command, checked by it")
        << QStringList{QStringLiteral("--db"), none, QStringLiteral("--format"), QStringLiteral("xml"), QStringLiteral("log")};
    QTest::newRow("serve-terminal port out of range") << QStringList{QStringLiteral("serve-terminal"), QStringLiteral("--listen"),
                                                                     QStringLiteral("127.0.0.1:99999"), QStringLiteral("--records"), QStringLiteral("x")};
}

void TestAttendctl::usageErrors()
{
    QFETCH(QStringList, args);
    const auto r = runAttendctl(args);
    QCOMPARE(r.exitCode, 2);
    // One line, in one language, that says what is wrong.
    QVERIFY2(r.err.endsWith(QLatin1Char('\n')) && r.err.count(QLatin1Char('\n')) == 1 && r.err.startsWith(QLatin1String("attendctl: ")), qPrintable(r.err));
    QVERIFY2(!r.err.contains(QRegularExpression(QStringLiteral("[A-Z][a-z]+ [a-z]+ '"))), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
}

void TestAttendctl::mistypedNamesSuggested_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("said");
    QTest::newRow("command") << QStringList{QStringLiteral("sumary")} << QStringLiteral("不認識的命令「sumary」，是不是 summary？");
    QTest::newRow("option") << QStringList{QStringLiteral("summary"), QStringLiteral("--frm"), QStringLiteral("2024-03-01")}
                            << QStringLiteral("不認識的選項 --frm，是不是 --from？（attendctl summary --help 列出選項）");
    QTest::newRow("swapped letters") << QStringList{QStringLiteral("terminals"), QStringLiteral("status"), QStringLiteral("--satle"), QStringLiteral("2")}
                                     << QStringLiteral("是不是 --stale？");
    // Nearer by a swap than by any other edits, or only a prefix of a long name.
    QTest::newRow("swapped letters and one dropped") << QStringList{QStringLiteral("terminals"), QStringLiteral("status"), QStringLiteral("--satl"),
                                                                    QStringLiteral("2")}
                                                     << QStringLiteral("是不是 --stale？");
    QTest::newRow("a prefix") << QStringList{QStringLiteral("serve-terminal"), QStringLiteral("--clo"), QStringLiteral("5")}
                              << QStringLiteral("是不是 --clock-offset？");
    QTest::newRow("global option") << QStringList{QStringLiteral("--dv"), QStringLiteral("x"), QStringLiteral("status")} << QStringLiteral("是不是 --db？");
    QTest::newRow("one letter") << QStringList{QStringLiteral("-q"), QStringLiteral("log")} << QStringLiteral("是不是 --quiet？");
    QTest::newRow("nothing near") << QStringList{QStringLiteral("summary"), QStringLiteral("--zzzzzz")} << QStringLiteral("不認識的選項 --zzzzzz（");
}

void TestAttendctl::mistypedNamesSuggested()
{
    QFETCH(QStringList, args);
    QFETCH(QString, said);
    const auto r = runAttendctl(args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(said) && r.err.count(QLatin1Char('\n')) == 1, qPrintable(r.err));
}

void TestAttendctl::helpDescribesCommands()
{
    const auto r = runAttendctl({QStringLiteral("--help")});
    QCOMPARE(r.exitCode, 0);
    for (const char *c : {"init", "demo"})
        QVERIFY2(r.out.contains(QLatin1String(c)), c);
    const auto d = runAttendctl({QStringLiteral("demo"), QStringLiteral("--help")});
    QCOMPARE(d.exitCode, 0);
    QVERIFY(d.out.contains(QLatin1String("--staff")));
    // help [COMMAND] says the same.
    QCOMPARE(runAttendctl({QStringLiteral("help")}).out, r.out);
    QCOMPARE(runAttendctl({QStringLiteral("help"), QStringLiteral("demo")}).out, d.out);
}

// The shell's completion is written by hand: every command of the table and
// every option a command's help names is in it.
void TestAttendctl::completionKnowsEveryCommandAndOption()
{
    QFile f(qEnvironmentVariable("ATT_SOURCE_DIR") + QStringLiteral("/data/completion/attendctl"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString completion = QString::fromUtf8(f.readAll());
    const auto listed = QRegularExpression(QStringLiteral("local commands=\"([^\"]*)\"")).match(completion);
    QVERIFY(listed.hasMatch());
    QStringList completed = listed.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    completed.sort();
    const auto help = runAttendctl({QStringLiteral("--help")});
    QStringList commands{QStringLiteral("help")};
    for (const auto &m : QRegularExpression(QStringLiteral("(?m)^  ([a-z][a-z-]*)")).globalMatch(help.out))
        commands << m.captured(1);
    commands.removeDuplicates();
    commands.sort();
    QCOMPARE(completed, commands);
    for (const QString &c : commands) {
        if (c == QLatin1String("help")) continue;
        const auto own = runAttendctl({c, QStringLiteral("--help")});
        for (const auto &m : QRegularExpression(QStringLiteral("(?m)^  (--[a-z][a-z-]*)")).globalMatch(own.out))
            QVERIFY2(completion.contains(m.captured(1) + QLatin1Char(' ')) || completion.contains(m.captured(1) + QLatin1Char('"')) ||
                         completion.contains(m.captured(1) + QLatin1Char('|')) || completion.contains(m.captured(1) + QLatin1Char(')')),
                     qPrintable(c + QLatin1Char(' ') + m.captured(1)));
    }
}

// On a terminal the bar stops at 100% (an import's estimate from the file's
// size can run past it: lines without a carriage return are shorter) and the
// result line starts a line of its own.
void TestAttendctl::progressOnATerminal_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("result");
    QTest::newRow("import of lines without carriage returns") << QStringLiteral("import %1") << QStringLiteral("lines=3000 added=3000");
    QTest::newRow("summary") << QStringLiteral("summary --from 2024-03-01 --to 2024-03-31") << QStringLiteral("rows=");
}

void TestAttendctl::progressOnATerminal()
{
    QFETCH(QString, command);
    QFETCH(QString, result);
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty()) QSKIP("no script(1) to give attendctl a terminal");
    QTemporaryDir dir;
    const QString db = demoSite(dir, 30, QStringLiteral("a.db"));
    QVERIFY(!db.isEmpty());
    QByteArray lines;
    for (int i = 0; i < 3000; ++i)
        lines += test::punchLine(7, 900000 + i % 300, i / 300).trimmed() + '\n';
    const QString file = test::writeFileIn(dir, QStringLiteral("lf.txt"), lines);
    const auto t =
        onATerminal(QStringLiteral("--db '%1' %2").arg(db, command.contains(QLatin1String("%1")) ? command.arg(QStringLiteral("'%1'").arg(file)) : command));
    const QString shown = QString::fromUtf8(t.shown);
    QCOMPARE(t.exitCode, 0);
    QVERIFY2(shown.contains(QStringLiteral("100%")), qPrintable(shown));
    QVERIFY2(!shown.contains(QRegularExpression(QStringLiteral("\\b(10[1-9]|1[1-9][0-9]|[2-9][0-9][0-9])%"))), qPrintable(shown));
    QVERIFY2(shown.contains(QRegularExpression(QStringLiteral("(^|\\n)") + QRegularExpression::escape(result))), qPrintable(shown));
}

// A watch that has nothing to watch, or settings it cannot read, ends with
// the status that tells its service not to start it again (78).
void TestAttendctl::watchWithNothingToWatchNeedsItsSettings()
{
    QTemporaryDir dir;
    const QString db = demoSite(dir, 5, QStringLiteral("a.db"));
    QVERIFY(!db.isEmpty());
    const QString ini = test::writeFileIn(dir, QStringLiteral("terminals.ini"), "[terminal-1]\nbackend=simulator\n");
    auto r = test::runAttendctlEnv({QStringLiteral("--db"), db, QStringLiteral("watch")}, {QStringLiteral("ATTENDANCE_TERMINALS_INI=") + ini});
    QCOMPARE(r.exitCode, 78);
    QVERIFY2(r.err.contains(QStringLiteral("沒有可即時接收的考勤機")), qPrintable(r.err));
    const QString bad = test::writeFileIn(dir, QStringLiteral("bad.ini"), "[terminal-1]\nbackend=carrier-pigeon\n");
    r = test::runAttendctlEnv({QStringLiteral("--db"), db, QStringLiteral("watch")}, {QStringLiteral("ATTENDANCE_TERMINALS_INI=") + bad});
    QCOMPARE(r.exitCode, 78);
    QVERIFY2(r.err.contains(QStringLiteral("carrier-pigeon")), qPrintable(r.err));
}

// A workbook's bytes never go onto a terminal; through a pipe they do.
void TestAttendctl::workbookNotWrittenOntoATerminal()
{
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty()) QSKIP("no script(1) to give attendctl a terminal");
    QTemporaryDir dir;
    const QString db = demoSite(dir, 5, QStringLiteral("a.db"));
    QVERIFY(!db.isEmpty());
    const auto tty = onATerminal(QStringLiteral("--db '%1' export --from 2024-03-01 --to 2024-03-31 --option 4 --out -").arg(db));
    QCOMPARE(tty.exitCode, 2);
    QVERIFY2(!tty.shown.contains("PK\x03\x04") && QString::fromUtf8(tty.shown).contains(QStringLiteral("標準輸出是終端機")), tty.shown.constData());
    const auto piped =
        runAttendctl({QStringLiteral("--db"), db, QStringLiteral("export"), QStringLiteral("--from"), QStringLiteral("2024-03-01"), QStringLiteral("--to"),
                      QStringLiteral("2024-03-31"), QStringLiteral("--option"), QStringLiteral("4"), QStringLiteral("--out"), QStringLiteral("-")});
    QCOMPARE(piped.exitCode, 0);
    QVERIFY(piped.out.startsWith(QLatin1String("PK")));
}

// The options any command takes may stand before its name.
void TestAttendctl::sharedOptionsBeforeTheCommand()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("a.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("3")}).exitCode, 0);
    const auto after = runAttendctl(
        {QStringLiteral("--db"), db, QStringLiteral("log"), QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--limit"), QStringLiteral("1")});
    QCOMPARE(after.exitCode, 0);
    QVERIFY2(after.out.startsWith(QLatin1String("at,who,action")), qPrintable(after.out)); // CSV, with its header
    const auto before =
        runAttendctl({QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--limit=1"), QStringLiteral("--db"), db, QStringLiteral("log")});
    QCOMPARE(before.exitCode, 0);
    QCOMPARE(before.out, after.out);
}

void TestAttendctl::initThenDemoRefused()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("a.db"));
    auto r = runAttendctl({QStringLiteral("--db"), db, QStringLiteral("init")});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral("schema created\n"));
    r = runAttendctl({QStringLiteral("--db"), db, QStringLiteral("demo")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QLatin1String("PersInfo")));
}

void TestAttendctl::demoSameCountsOnBothDatabases()
{
    QTemporaryDir dir;
    const auto a = runAttendctl({QStringLiteral("--db"), QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("demo.db")), QStringLiteral("demo"),
                                 QStringLiteral("--no-terminals")});
    QCOMPARE(a.exitCode, 0);
    const QStringList lines = a.out.trimmed().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 8);
    QVERIFY(a.out.contains(QLatin1String("PersInfo rows=120")));
    QVERIFY(a.out.contains(QLatin1String("MachineInfo rows=4")));
    // The same installation on PostgreSQL.
    ATT_REQUIRE_PG();
    QString pgUrl;
    auto pg = test::openTestDb(QStringLiteral("postgresql"), false, &pgUrl);
    QVERIFY(pg);
    const auto b = runAttendctl({QStringLiteral("--db"), pgUrl, QStringLiteral("demo"), QStringLiteral("--no-terminals")});
    QCOMPARE(b.exitCode, 0);
    QCOMPARE(a.out, b.out);
}

void TestAttendctl::missingDatabaseIsAFailure()
{
    const auto r = runAttendctl({QStringLiteral("--db"), QStringLiteral("/nonexistent/dir/x.db"), QStringLiteral("purge"), QStringLiteral("--from"),
                                 QStringLiteral("2024-01-01"), QStringLiteral("--to"), QStringLiteral("2024-01-02")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QLatin1String("/nonexistent/dir/x.db")));
    QVERIFY(r.out.isEmpty());
}

void TestAttendctl::summaryViewPurge()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QVERIFY(test::seedOrganisation(*cn));
    QVERIFY(
        test::insertRows(*cn, QStringLiteral("PersInfo"),
                         {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept"), QStringLiteral("team")},
                         {{QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("陳一"), QStringLiteral("生產部"), QStringLiteral("一組")},
                          {QStringLiteral("000002"), QStringLiteral("C00002"), QStringLiteral("林二"), QStringLiteral("品管部"), QStringLiteral("檢驗組")}}));
    for (int day = 1; day <= 3; ++day)
        QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (2, 'C00002', ?, ?)"),
                          {cn->dayParam(QDate(2024, 3, day)), cn->momentParam(QDateTime(QDate(2024, 3, day), QTime(8, 0)))}));
    const QStringList db{QStringLiteral("--db"), url};
    auto r = runAttendctl(db + QStringList{QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2024-03-01"), QStringLiteral("--to"),
                                           QStringLiteral("2024-03-03")});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral("rows=6\n"));
    r = runAttendctl(db + QStringList{QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2024-03-01"), QStringLiteral("--to"),
                                      QStringLiteral("2024-03-03"), QStringLiteral("--node"), QStringLiteral("Root.13.9")});
    QCOMPARE(r.out, QStringLiteral("rows=3\n"));
    r = runAttendctl(db + QStringList{QStringLiteral("view"), QStringLiteral("--from"), QStringLiteral("2024-03-02"), QStringLiteral("--to"),
                                      QStringLiteral("2024-03-03"), QStringLiteral("--option"), QStringLiteral("1")});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral("000002\t 林二\t品管部\t2024-03-02\t08:00:00[2] \t1\n000002\t 林二\t品管部\t2024-03-03\t08:00:00[2] \t1\n"));
    r = runAttendctl(db + QStringList{QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2024-03-01"), QStringLiteral("--to"),
                                      QStringLiteral("2024-03-01"), QStringLiteral("--emp"), QStringLiteral("000002"), QStringLiteral("--emp"),
                                      QStringLiteral("000001")});
    QCOMPARE(r.out, QStringLiteral("rows=2\n"));
    r = runAttendctl(db + QStringList{QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2024-03-01"), QStringLiteral("--to"),
                                      QStringLiteral("2024-03-01"), QStringLiteral("--emp"), QStringLiteral("999999")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QLatin1String("999999")));
    // One ID found and one not, asked together: the missing one is named.
    r = runAttendctl(db + QStringList{QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2024-03-01"), QStringLiteral("--to"),
                                      QStringLiteral("2024-03-01"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--emp"),
                                      QStringLiteral("999998")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QLatin1String("999998")), qPrintable(r.err));

    const QStringList range{QStringLiteral("--from"), QStringLiteral("2024-03-02"), QStringLiteral("--to"), QStringLiteral("2024-03-03")};
    r = runAttendctl(db + QStringList{QStringLiteral("purge")} + range);
    QCOMPARE(r.out, QStringLiteral("would delete=2\n"));
    r = runAttendctl(db + QStringList{QStringLiteral("purge")} + range + QStringList{QStringLiteral("--yes")});
    QCOMPARE(r.out, QStringLiteral("deleted=2\n"));
    ResultSet left = test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    QCOMPARE(left.field(0).toInt(), 1);
}

namespace {
QString writeRecords(QTemporaryDir &dir, const QString &name, int cards, int minutes, int firstMinute = 0)
{
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    for (int m = firstMinute; m < firstMinute + minutes; ++m)
        for (int c = 0; c < cards; ++c)
            f.write("01" + QByteArray::number(300000 + c) +
                    QDateTime(QDate(2024, 3, 5), QTime(6, 0)).addSecs(m * 60).toString(QStringLiteral("yyMMddHHmm")).toLatin1() + "\r\n");
    return f.fileName();
}
} // namespace

void TestAttendctl::importAndCollect()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QTemporaryDir dir;
    const QStringList db{QStringLiteral("--db"), url};
    const QString file = writeRecords(dir, QStringLiteral("r.txt"), 3, 2);
    auto r = runAttendctl(db + QStringList{QStringLiteral("import"), file});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral("lines=6 added=6\n"));
    // The sample file the README points at.
    r = runAttendctl(db + QStringList{QStringLiteral("import"), qEnvironmentVariable("ATT_SOURCE_DIR") + QStringLiteral("/examples/records-sample.txt")});
    QCOMPARE(r.out, QStringLiteral("lines=30 added=30\n"));
    r = runAttendctl(db + QStringList{QStringLiteral("import"), file, QStringLiteral("--terminal-format")});
    QCOMPARE(r.out, QStringLiteral("lines=6 added=0\n"));
    r = runAttendctl(db + QStringList{QStringLiteral("import"), dir.filePath(QStringLiteral("missing.txt"))});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(dir.filePath(QStringLiteral("missing.txt"))));
    {
        QFile f(dir.filePath(QStringLiteral("bad.txt")));
        f.open(QIODevice::WriteOnly);
        f.write("0A1234562403050830\n0A1234562413050830\n");
    }
    r = runAttendctl(db + QStringList{QStringLiteral("import"), dir.filePath(QStringLiteral("bad.txt"))});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("第 2 行")) && r.err.contains(QStringLiteral("月份 13")));
    QVERIFY(r.out.isEmpty());

    // Collection through the simulator in the data folder.
    QVERIFY(test::insertRows(*cn, QStringLiteral("MachineInfo"), {QStringLiteral("MachAddr"), QStringLiteral("ComX"), QStringLiteral("MachDesc")},
                             {{1, 1, QStringLiteral("進出登記")}, {2, 7, QStringLiteral("進出登記")}, {3, 1, QStringLiteral("門禁")}}));
    const QString sim = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/attendance/terminals/COM1");
    QDir().mkpath(sim);
    {
        QFile f(sim + QStringLiteral("/1.txt"));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write("016543212403050830\r\n016543212403050831\r\n");
    }
    r = runAttendctl(db + QStringList{QStringLiteral("collect"), QStringLiteral("--all")});
    QCOMPARE(r.exitCode, 1); // port 7 has no folder
    QCOMPARE(r.out, QStringLiteral("機器[1]數據采集成功,記錄總數：2,正確處理記錄數：2\n機器[2]的任務處理中止。原因：{串口打開失敗}\n"));
    r = runAttendctl(db + QStringList{QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("1"), QStringLiteral("--port"), QStringLiteral("1")});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral("機器[1]數據采集成功,記錄總數：2,正確處理記錄數：0\n"));
}

void TestAttendctl::concurrentImportsStoreEachRecordOnce()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QTemporaryDir dir;
    // Two overlapping files: minutes 0-59 and 30-89 of 200 cards.
    const QString a = writeRecords(dir, QStringLiteral("a.txt"), 200, 60, 0);
    const QString b = writeRecords(dir, QStringLiteral("b.txt"), 200, 60, 30);
    QProcess p1, p2;
    p1.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, QStringLiteral("import"), a});
    p2.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, QStringLiteral("import"), b});
    QVERIFY(p1.waitForFinished(120000) && p2.waitForFinished(120000));
    QCOMPARE(p1.exitCode(), 0);
    QCOMPARE(p2.exitCode(), 0);
    const auto added = [](QProcess &p) { return QString::fromUtf8(p.readAllStandardOutput()).section(QStringLiteral("added="), 1).trimmed().toInt(); };
    QCOMPARE(added(p1) + added(p2), 200 * 90);
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT cardid || CAST(datatime AS TEXT)) FROM InOutReco"));
    QCOMPARE(rs.field(0).toInt(), 200 * 90);
    QCOMPARE(rs.field(1).toInt(), 200 * 90);
}

void TestAttendctl::staffDataOwnerOnly()
{
    // With the usual umask a new database and an exported workbook are still
    // their owner's alone: they hold names and punches.
    const mode_t saved = ::umask(022);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("new.db")), book = dir.filePath(QStringLiteral("out.xlsx"));
    const QStringList at{QStringLiteral("--db"), QStringLiteral("sqlite:") + db};
    QCOMPARE(runAttendctl(at + QStringList{QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("5"), QStringLiteral("--no-terminals")}).exitCode,
             0);
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    QCOMPARE(runAttendctl(at + QStringList{QStringLiteral("summary"), QStringLiteral("--from"), today, QStringLiteral("--to"), today}).exitCode, 0);
    QCOMPARE(runAttendctl(at + QStringList{QStringLiteral("export"), QStringLiteral("--from"), today, QStringLiteral("--to"), today, QStringLiteral("--option"),
                                           QStringLiteral("4"), QStringLiteral("--out"), book})
                 .exitCode,
             0);
    ::umask(saved);
    for (const QString &f : {db, book}) {
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(f).constData(), &st), 0);
        QVERIFY2((st.st_mode & 077) == 0, qPrintable(QStringLiteral("%1: %2").arg(f).arg(st.st_mode & 0777, 0, 8)));
    }
}

void TestAttendctl::daylightSavingChanges()
{
    // In Europe/Berlin 2025-03-30 02:30 does not exist on the clock and
    // 2025-10-26 02:30 comes twice: a terminal writes them all the same.
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QVERIFY(test::seedOrganisation(*cn));
    QVERIFY(test::insertRows(*cn, QStringLiteral("PersInfo"),
                             {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept"), QStringLiteral("team")},
                             {{QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("陳一"), QStringLiteral("生產部"), QStringLiteral("一組")}}));
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("dst.txt")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("01C000012503300130\r\n01C000012503300230\r\n01C000012503300330\r\n01C000012510260130\r\n01C000012510260230\r\n01C000012510260330\r\n");
    f.close();
    const QStringList env{QStringLiteral("TZ=Europe/Berlin")};
    const QStringList db{QStringLiteral("--db"), url};
    for (const QString &added : {QStringLiteral("lines=6 added=6\n"), QStringLiteral("lines=6 added=0\n")}) {
        const auto r = test::runAttendctlEnv(db + QStringList{QStringLiteral("import"), f.fileName()}, env);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, added);
    }
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT datatime FROM InOutReco ORDER BY datatime"));
    QStringList stored;
    for (const auto &row : rs.rows())
        stored << isoMomentText(momentFromVariant(row[0]));
    QCOMPARE(stored, (QStringList{QStringLiteral("2025-03-30 01:30:00"), QStringLiteral("2025-03-30 02:30:00"), QStringLiteral("2025-03-30 03:30:00"),
                                  QStringLiteral("2025-10-26 01:30:00"), QStringLiteral("2025-10-26 02:30:00"), QStringLiteral("2025-10-26 03:30:00")}));
    auto r = test::runAttendctlEnv(db + QStringList{QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2025-03-30"), QStringLiteral("--to"),
                                                    QStringLiteral("2025-10-26")},
                                   env);
    QCOMPARE(r.exitCode, 0);
    r = test::runAttendctlEnv(db + QStringList{QStringLiteral("view"), QStringLiteral("--from"), QStringLiteral("2025-03-30"), QStringLiteral("--to"),
                                               QStringLiteral("2025-10-26"), QStringLiteral("--option"), QStringLiteral("3")},
                              env);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains(QStringLiteral("2025-03-30\t01:30:00[1]/02:30:00[1]/03:30:00[1] \t3")), qPrintable(r.out));
    QVERIFY2(r.out.contains(QStringLiteral("2025-10-26\t01:30:00[1]/02:30:00[1]/03:30:00[1] \t3")), qPrintable(r.out));
}

void TestAttendctl::badValues_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("month 13") << QStringList{QStringLiteral("purge"), QStringLiteral("--from"), QStringLiteral("2024-13-01"), QStringLiteral("--to"),
                                             QStringLiteral("2024-12-01")};
    QTest::newRow("not a day") << QStringList{QStringLiteral("view"),       QStringLiteral("--from"),   QStringLiteral("yesterday"), QStringLiteral("--to"),
                                              QStringLiteral("2024-12-01"), QStringLiteral("--option"), QStringLiteral("1")};
    QTest::newRow("option 5") << QStringList{QStringLiteral("view"),       QStringLiteral("--from"),   QStringLiteral("2024-12-01"), QStringLiteral("--to"),
                                             QStringLiteral("2024-12-01"), QStringLiteral("--option"), QStringLiteral("5")};
    QTest::newRow("missing --to") << QStringList{QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2024-12-01")};
    for (const char *c : {"summary", "view", "export", "purge"})
        QTest::newRow(qPrintable(QStringLiteral("reversed range, %1").arg(QLatin1String(c))))
            << (QStringList{QString::fromLatin1(c), QStringLiteral("--from"), QStringLiteral("2024-12-02"), QStringLiteral("--to"),
                            QStringLiteral("2024-12-01")} +
                (qstrcmp(c, "view") == 0 || qstrcmp(c, "export") == 0 ? QStringList{QStringLiteral("--option"), QStringLiteral("1")} : QStringList{}) +
                (qstrcmp(c, "export") == 0 ? QStringList{QStringLiteral("--out"), QStringLiteral("x.xlsx")} : QStringList{}));
    // More than 400 days: most often a year typed wrong.
    for (const char *c : {"summary", "view", "export"})
        QTest::newRow(qPrintable(QStringLiteral("401 days, %1").arg(QLatin1String(c))))
            << (QStringList{QString::fromLatin1(c), QStringLiteral("--from"), QStringLiteral("2024-01-01"), QStringLiteral("--to"),
                            QStringLiteral("2025-02-04")} +
                (qstrcmp(c, "summary") != 0 ? QStringList{QStringLiteral("--option"), QStringLiteral("1")} : QStringList{}) +
                (qstrcmp(c, "export") == 0 ? QStringList{QStringLiteral("--out"), QStringLiteral("x.xlsx")} : QStringList{}));
}

// The bound: 400 days go, more with --yes.
void TestAttendctl::longRangesNeedYes_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("400 days") << QStringLiteral("2025-02-03") << false << 0;
    QTest::newRow("401 days") << QStringLiteral("2025-02-04") << false << 2;
    QTest::newRow("401 days, meant") << QStringLiteral("2025-02-04") << true << 0;
}

void TestAttendctl::longRangesNeedYes()
{
    QFETCH(QString, to);
    QFETCH(bool, yes);
    QFETCH(int, exitCode);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("a.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("init")}).exitCode, 0);
    QStringList args{QStringLiteral("--db"), db, QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2024-01-01"), QStringLiteral("--to"), to};
    if (yes) args << QStringLiteral("--yes");
    const auto r = runAttendctl(args);
    QVERIFY2(r.exitCode == exitCode, qPrintable(r.err));
    if (exitCode != 0) QVERIFY2(r.err.contains(QStringLiteral("400 天")) && r.err.contains(QStringLiteral("--yes")), qPrintable(r.err));
}

void TestAttendctl::badValues()
{
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("a.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("init")}).exitCode, 0);
    const auto r = runAttendctl(QStringList{QStringLiteral("--db"), db} + args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.count(QLatin1Char('\n')) == 1 && r.err.startsWith(QLatin1String("attendctl: ")), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
}

// A scheduled backup: a named copy into a folder, nothing printed, the
// newest --keep kept.
void TestAttendctl::scheduledBackupsRotate()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("a.db")), into = dir.filePath(QStringLiteral("backups"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("demo")}).exitCode, 0);
    for (int i = 0; i < 3; ++i) {
        const auto r = runAttendctl({QStringLiteral("--db"), db, QStringLiteral("backup"), QStringLiteral("--into"), into, QStringLiteral("--keep"),
                                     QStringLiteral("2"), QStringLiteral("--quiet")});
        QVERIFY2(r.exitCode == 0 && r.out.isEmpty() && r.err.isEmpty(), qPrintable(r.out + r.err));
        QThread::msleep(1100); // a name of its own each second
    }
    const QStringList kept = QDir(into).entryList({QStringLiteral("attendance-*.backup")}, QDir::Files, QDir::Name);
    QCOMPARE(kept.size(), 2);
    // Each a site that restores.
    const auto r = runAttendctl({QStringLiteral("--db"), dir.filePath(QStringLiteral("b.db")), QStringLiteral("restore"), QDir(into).filePath(kept.last())});
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
}

// status for a monitoring system: one JSON object.
void TestAttendctl::statusAsJson()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("a.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("demo")}).exitCode, 0);
    const auto r = runAttendctl({QStringLiteral("--db"), db, QStringLiteral("status"), QStringLiteral("--format"), QStringLiteral("json")});
    QCOMPARE(r.exitCode, 0);
    QJsonParseError pe;
    const QJsonDocument d = QJsonDocument::fromJson(r.out.toUtf8(), &pe);
    QVERIFY2(d.isObject(), qPrintable(pe.errorString() + r.out));
    QCOMPARE(d.object().value(QStringLiteral("answers")).toString(), QStringLiteral("yes"));
    QVERIFY(d.object().value(QStringLiteral("terminals")).toArray().size() > 0);
}

// import - takes the lines a pipe gives, as a file's.
void TestAttendctl::importFromAPipe()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("a.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("init")}).exitCode, 0);
    QProcess p;
    p.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), db, QStringLiteral("import"), QStringLiteral("-")});
    QVERIFY(p.waitForStarted());
    p.write("010000012412071200\r\n010000012412071300\r\n010000012412071200\r\n");
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), QStringLiteral("lines=3 added=2"));
}

QTEST_GUILESS_MAIN(TestAttendctl)
void TestAttendctl::statusNamesTheSetting_data()
{
    // Where the database setting comes from, in the order it is looked for.
    QTest::addColumn<QString>("given"); // flag, env, user, system, default
    QTest::addColumn<QString>("from");
    QTest::newRow("--db") << "flag"
                          << "--db";
    QTest::newRow("ATTENDANCE_DB") << "env"
                                   << "ATTENDANCE_DB";
    QTest::newRow("the user's file") << "user"
                                     << "%U/attendance/database.ini";
    QTest::newRow("the machine's file") << "system"
                                        << "%S/attendance/database.ini";
    QTest::newRow("the default") << "default"
                                 << "default";
}

void TestAttendctl::statusNamesTheSetting()
{
    QFETCH(QString, given);
    QFETCH(QString, from);
    QTemporaryDir dir;
    const QString user = dir.filePath(QStringLiteral("user")), system = dir.filePath(QStringLiteral("system")), data = dir.filePath(QStringLiteral("data"));
    // A whole site (an empty one has no company: a serious finding, exit 1).
    const QString db = demoSite(dir, 3, QStringLiteral("site.db"));
    QVERIFY(!db.isEmpty());
    const auto writeIni = [&](const QString &folder) {
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/attendance")));
        QFile f(folder + QStringLiteral("/attendance/database.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("url=" + db.toUtf8() + "\n");
    };
    QStringList env{QStringLiteral("XDG_CONFIG_HOME=") + user, QStringLiteral("XDG_CONFIG_DIRS=") + system, QStringLiteral("XDG_DATA_HOME=") + data,
                    QStringLiteral("ATTENDANCE_DB=")};
    QStringList args{QStringLiteral("status")};
    if (given == QLatin1String("flag")) args = QStringList{QStringLiteral("--db"), db} + args;
    if (given == QLatin1String("env")) env.last() += db;
    if (given == QLatin1String("user")) writeIni(user);
    if (given == QLatin1String("system")) writeIni(system);
    if (given == QLatin1String("default")) {
        QVERIFY(QDir().mkpath(data + QStringLiteral("/attendance")));
        QVERIFY(QFile::copy(db, data + QStringLiteral("/attendance/attendance.db")));
    }
    const auto r = test::runAttendctlEnv(args, env);
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
    from.replace(QLatin1String("%U"), user).replace(QLatin1String("%S"), system);
    QVERIFY2(r.out.contains(QStringLiteral("\nfrom: ") + from), qPrintable(r.out));
    QVERIFY(r.out.contains(QStringLiteral("answers: yes\ncheck: ")));
    // A database that does not answer: exit 1.
    const auto gone = runAttendctl({QStringLiteral("--db"), dir.filePath(QStringLiteral("none.db")), QStringLiteral("status")});
    QCOMPARE(gone.exitCode, 1);
    QVERIFY(gone.out.contains(QStringLiteral("answers: no")));
}

void TestAttendctl::terminalsStatusTellsStaleness()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("site.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("demo")}).exitCode, 0);
    // Never collected: every terminal is stale, a monitoring check fails.
    auto r = runAttendctl({QStringLiteral("--db"), db, QStringLiteral("terminals"), QStringLiteral("status"), QStringLiteral("--stale"), QStringLiteral("24")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.out.contains(QStringLiteral("\tstale\n")));
    // A scheduled collection, quiet when nothing fails.
    r = runAttendctl({QStringLiteral("--db"), db, QStringLiteral("collect"), QStringLiteral("--all"), QStringLiteral("--quiet")});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QString());
    r = runAttendctl({QStringLiteral("--db"), db, QStringLiteral("terminals"), QStringLiteral("status"), QStringLiteral("--stale"), QStringLiteral("24")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.out));
    QVERIFY(!r.out.contains(QStringLiteral("stale")));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("terminals"), QStringLiteral("status"), QStringLiteral("--stale"), QStringLiteral("x")})
                 .exitCode,
             2);
    // Last collected 25 hours ago: stale within 24 hours, not within 26.
    {
        Error e;
        auto cn = Connection::open(QStringLiteral("sqlite:") + db, &e);
        QVERIFY(cn);
        QVERIFY(test::run(
            *cn, QStringLiteral("UPDATE CollectHistory SET StartedAt = ?, EndedAt = ?"),
            {cn->momentParam(QDateTime::currentDateTime().addSecs(-25 * 3600 - 60)), cn->momentParam(QDateTime::currentDateTime().addSecs(-25 * 3600))}));
    }
    const auto status = [&](const char *hours) {
        return runAttendctl(
            {QStringLiteral("--db"), db, QStringLiteral("terminals"), QStringLiteral("status"), QStringLiteral("--stale"), QString::fromLatin1(hours)});
    };
    r = status("24");
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.out.contains(QStringLiteral("\tstale\n")));
    r = status("26");
    QCOMPARE(r.exitCode, 0);
    QVERIFY(!r.out.contains(QStringLiteral("stale")));
}

void TestAttendctl::listingFormats_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("firstColumn");
    const QString from = QStringLiteral("--from"), to = QStringLiteral("--to");
    QTest::newRow("view") << QStringList{QStringLiteral("view"),       from,
                                         QStringLiteral("2000-01-01"), to,
                                         QStringLiteral("2099-12-31"), QStringLiteral("--yes"),
                                         QStringLiteral("--option"),   QStringLiteral("4")}
                          << "empid";
    QTest::newRow("staff list") << QStringList{QStringLiteral("staff"), QStringLiteral("list")} << "empid";
    QTest::newRow("units list") << QStringList{QStringLiteral("units"), QStringLiteral("list")} << "key";
    QTest::newRow("log") << QStringList{QStringLiteral("log")} << "at";
    QTest::newRow("terminals list") << QStringList{QStringLiteral("terminals"), QStringLiteral("list")} << "addr";
    QTest::newRow("terminals history") << QStringList{QStringLiteral("terminals"), QStringLiteral("history")} << "started";
    QTest::newRow("terminals status") << QStringList{QStringLiteral("terminals"), QStringLiteral("status")} << "addr";
    QTest::newRow("unknown-cards") << QStringList{QStringLiteral("unknown-cards"), from, QStringLiteral("2000-01-01"), to, QStringLiteral("2099-12-31")}
                                   << "card";
}

void TestAttendctl::listingFormats()
{
    QFETCH(QStringList, args);
    QFETCH(QString, firstColumn);
    static QTemporaryDir dir;
    static const QString db = [] {
        const QString path = dir.filePath(QStringLiteral("site.db"));
        runAttendctl({QStringLiteral("--db"), path, QStringLiteral("demo")});
        runAttendctl({QStringLiteral("--db"), path, QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2026-12-01"), QStringLiteral("--to"),
                      QStringLiteral("2026-12-31")});
        runAttendctl({QStringLiteral("--db"), path, QStringLiteral("collect"), QStringLiteral("--all"), QStringLiteral("--quiet")});
        return path;
    }();
    const QStringList base = QStringList{QStringLiteral("--db"), db} + args;
    const auto tsv = runAttendctl(base);
    const auto csv = runAttendctl(base + QStringList{QStringLiteral("--format"), QStringLiteral("csv")});
    const auto json = runAttendctl(base + QStringList{QStringLiteral("--format"), QStringLiteral("json")});
    QVERIFY2(csv.exitCode == tsv.exitCode && json.exitCode == tsv.exitCode, qPrintable(csv.err + json.err));
    // csv: a header row, then as many rows as tsv prints.
    const QStringList csvLines = csv.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts), tsvLines = tsv.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!csvLines.isEmpty());
    QCOMPARE(csvLines.first().section(QLatin1Char(','), 0, 0), firstColumn);
    QCOMPARE(csvLines.size() - 1, tsvLines.size());
    // json: a list of objects named by the same columns.
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json.out.toUtf8(), &pe);
    QVERIFY2(pe.error == QJsonParseError::NoError && doc.isArray(), qPrintable(pe.errorString() + json.out.left(200)));
    QCOMPARE(doc.array().size(), tsvLines.size());
    if (!doc.array().isEmpty()) QVERIFY(doc.array().first().toObject().contains(firstColumn));
    QVERIFY(tsvLines.size() > 0 || args.first() == QLatin1String("unknown-cards"));
    QCOMPARE(runAttendctl(base + QStringList{QStringLiteral("--format"), QStringLiteral("xml")}).exitCode, 2);
}

void TestAttendctl::awkwardValuesParseBack()
{
    // Names with commas, quotes, backslashes and a line end come back whole
    // through parsers nobody here wrote: Qt's JSON reader and Python's csv.
    QTemporaryDir dir;
    const QString db = demoSite(dir, 2, QStringLiteral("site.db"));
    QVERIFY(!db.isEmpty());
    const QStringList names{QStringLiteral("甲,乙"), QStringLiteral("say \"hi\""), QStringLiteral("back\\slash\\"), QStringLiteral("上\n下"),
                            QStringLiteral("\"\",\\\"")};
    {
        Error e;
        auto cn = Connection::open(QStringLiteral("sqlite:") + db, &e);
        QVERIFY(cn);
        for (int i = 0; i < names.size(); ++i)
            QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO PersInfo (EmpID, CardID, Employee) VALUES (?, ?, ?)"),
                              {QStringLiteral("9%1").arg(i, 5, 10, QLatin1Char('0')), QStringLiteral("K%1").arg(i), names[i]}));
    }
    const QStringList list{QStringLiteral("--db"), db, QStringLiteral("staff"), QStringLiteral("list")};
    const auto json = runAttendctl(list + QStringList{QStringLiteral("--format"), QStringLiteral("json")});
    QCOMPARE(json.exitCode, 0);
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json.out.toUtf8(), &pe);
    QVERIFY2(pe.error == QJsonParseError::NoError, qPrintable(pe.errorString()));
    QStringList fromJson;
    for (const QJsonValue &v : doc.array())
        fromJson << v.toObject().value(QStringLiteral("name")).toString();
    for (const QString &n : names)
        QVERIFY2(fromJson.contains(n), qPrintable(n));
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) QSKIP("python3 is not installed: the CSV half needs its csv module");
    const auto csv = runAttendctl(list + QStringList{QStringLiteral("--format"), QStringLiteral("csv")});
    QCOMPARE(csv.exitCode, 0);
    QProcess reader;
    reader.start(python, {QStringLiteral("-c"), QStringLiteral("import csv, json, sys; print(json.dumps(list(csv.reader(sys.stdin, strict=True))))")});
    QVERIFY(reader.waitForStarted());
    reader.write(csv.out.toUtf8());
    reader.closeWriteChannel();
    QVERIFY(reader.waitForFinished(30000));
    QCOMPARE(reader.exitCode(), 0);
    const QJsonArray rows = QJsonDocument::fromJson(reader.readAllStandardOutput()).array();
    QVERIFY(!rows.isEmpty());
    const int nameColumn = int(rows.first().toArray().toVariantList().indexOf(QStringLiteral("name")));
    QVERIFY(nameColumn >= 0);
    QStringList fromCsv;
    for (const QJsonValue &r : rows)
        fromCsv << r.toArray().at(nameColumn).toString();
    for (const QString &n : names)
        QVERIFY2(fromCsv.contains(n), qPrintable(n));
}

void TestAttendctl::backupWhileAnotherWrites()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("site.db")), copy = dir.filePath(QStringLiteral("copy.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("init")}).exitCode, 0);
    // Another process imports a large file meanwhile.
    QFile lines(dir.filePath(QStringLiteral("lines.txt")));
    QVERIFY(lines.open(QIODevice::WriteOnly));
    for (int i = 0; i < 60000; ++i) // 500 cards x 120 minutes, each once
        lines.write(QString::asprintf("01%06d240305%02d%02d\r\n", 100000 + i % 500, 6 + i / 500 / 60, i / 500 % 60).toLatin1());
    lines.close();
    QProcess writer;
    writer.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), db, QStringLiteral("import"), lines.fileName()});
    QVERIFY(writer.waitForStarted());
    QTest::qWait(100);
    const auto r = runAttendctl({QStringLiteral("--db"), db, QStringLiteral("backup"), copy});
    QVERIFY(writer.state() == QProcess::NotRunning || writer.waitForFinished(120000));
    QVERIFY2(writer.exitCode() == 0, writer.readAllStandardError().constData());
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QCOMPARE(QFileInfo(copy).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    // The copy opens and holds what was committed when it was taken.
    Error e;
    auto cn = Connection::open(QStringLiteral("sqlite:") + copy, &e);
    QVERIFY2(cn, qPrintable(e.text));
    QCOMPARE(test::query(*cn, QStringLiteral("PRAGMA integrity_check")).text(0), QStringLiteral("ok"));
    QVERIFY(test::query(*cn, QStringLiteral("SELECT count(*) FROM InOutReco")).field(0).toLongLong() <= 60000);
    // A file already there is never overwritten; a copy after the import holds every punch.
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("backup"), copy}).exitCode, 1);
    const QString after = dir.filePath(QStringLiteral("after.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("backup"), after}).exitCode, 0);
    auto again = Connection::open(QStringLiteral("sqlite:") + after, &e);
    QVERIFY2(again, qPrintable(e.text));
    QCOMPARE(test::query(*again, QStringLiteral("SELECT count(*) FROM InOutReco")).field(0).toLongLong(), 60000);
}

void TestAttendctl::backupRestoresTheSameSite()
{
    QFETCH(QString, dialect);
    QTemporaryDir dir;
    QString site, namesake, empty;
    if (dialect == QLatin1String("postgresql")) {
        ATT_REQUIRE_PG();
        // A site in a schema whose name has capitals, beside its lower-case
        // namesake: the backup and the restore are of the one named.
        QString base;
        auto cn = test::openTestDb(dialect, false, &base);
        QVERIFY(cn);
        const QString schema = base.section(QStringLiteral("schema="), 1);
        QVERIFY(test::run(*cn, QStringLiteral("CREATE SCHEMA \"%1X\"").arg(schema)));
        QVERIFY(test::run(*cn, QStringLiteral("CREATE SCHEMA %1x").arg(schema)));
        site = base + QStringLiteral("X");
        namesake = base + QStringLiteral("x");
        QCOMPARE(runAttendctl({QStringLiteral("--db"), namesake, QStringLiteral("init")}).exitCode, 0);
    } else {
        site = dir.filePath(QStringLiteral("site.db"));
        namesake = dir.filePath(QStringLiteral("other.db"));
        QCOMPARE(runAttendctl({QStringLiteral("--db"), namesake, QStringLiteral("init")}).exitCode, 0);
    }
    QCOMPARE(
        runAttendctl({QStringLiteral("--db"), site, QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("15"), QStringLiteral("--no-terminals")})
            .exitCode,
        0);
    const auto punches = [&](const QString &db) {
        Error e;
        auto cn = Connection::open(db, &e);
        return cn ? test::query(*cn, QStringLiteral("SELECT count(*) FROM InOutReco")).field(0).toLongLong() : -1;
    };
    const qint64 before = punches(site);
    QVERIFY(before > 0);
    const QString file = dir.filePath(QStringLiteral("site.backup"));
    auto r = runAttendctl({QStringLiteral("--db"), site, QStringLiteral("backup"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    // Never over a file that is there already, on either engine.
    const QByteArray taken = "someone's file\n";
    QFile other(dir.filePath(QStringLiteral("taken.backup")));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write(taken);
    other.close();
    r = runAttendctl({QStringLiteral("--db"), site, QStringLiteral("backup"), other.fileName()});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(other.open(QIODevice::ReadOnly));
    QCOMPARE(other.readAll(), taken);
    other.close();
    // Into an occupied place: refused, nothing changed.
    r = runAttendctl({QStringLiteral("--db"), site, QStringLiteral("restore"), file});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(punches(site), before);
    // The site gone, then put back whole; its namesake untouched.
    if (dialect == QLatin1String("postgresql")) {
        Error e;
        auto cn = Connection::open(namesake, &e);
        QVERIFY(cn);
        QVERIFY(test::run(*cn, QStringLiteral("DROP SCHEMA \"%1\" CASCADE").arg(site.section(QStringLiteral("schema="), 1))));
        empty = site;
    } else {
        empty = dir.filePath(QStringLiteral("restored.db"));
    }
    r = runAttendctl({QStringLiteral("--db"), empty, QStringLiteral("restore"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
    QVERIFY2(r.out.contains(QStringLiteral("check: ok")), qPrintable(r.out));
    QCOMPARE(punches(empty), before);
    QCOMPARE(punches(namesake), 0);
    // Not a backup at all: refused.
    QFile junk(dir.filePath(QStringLiteral("junk.backup")));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not a backup\n");
    junk.close();
    r = runAttendctl({QStringLiteral("--db"), dialect == QLatin1String("postgresql") ? namesake : dir.filePath(QStringLiteral("third.db")),
                      QStringLiteral("restore"), junk.fileName()});
    QCOMPARE(r.exitCode, 1);
}

// A backup that carries more than a site (objects in another schema, a
// function, a trigger that makes punches vanish) is refused before anything
// is written, and check names such objects as serious wherever they are.
void TestAttendctl::restorePutsBackOneSiteAndNothingElse()
{
    QFETCH(QString, dialect);
    QTemporaryDir dir;
    QString site;
    std::unique_ptr<Connection> cn;
    const bool pg = dialect == QLatin1String("postgresql");
    if (pg) {
        ATT_REQUIRE_PG();
        cn = test::openTestDb(dialect, false, &site);
        QVERIFY(cn);
    } else {
        site = dir.filePath(QStringLiteral("site.db"));
    }
    const QString schema = site.section(QStringLiteral("schema="), 1);
    // The site gone after its backup: the place is empty again (PostgreSQL).
    const auto empty = [&] { return !pg || test::run(*cn, QStringLiteral("DROP SCHEMA \"%1\" CASCADE; CREATE SCHEMA \"%1\"").arg(schema)); };
    const auto tablesThere = [&] { return test::query(*cn, QStringLiteral("SELECT count(*) FROM pg_tables WHERE schemaname = ?"), {schema}).field(0).toInt(); };
    QCOMPARE(runAttendctl({QStringLiteral("--db"), site, QStringLiteral("init")}).exitCode, 0);
    Error e;
    auto siteCn = Connection::open(site, &e);
    QVERIFY2(siteCn, qPrintable(e.text));
    // A punch that vanishes on insert.
    if (pg) {
        QVERIFY(test::run(*siteCn, QStringLiteral("CREATE FUNCTION drop_punch() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NULL; END'")));
        QVERIFY(test::run(*siteCn, QStringLiteral("CREATE TRIGGER vanish BEFORE INSERT ON InOutReco FOR EACH ROW EXECUTE FUNCTION drop_punch()")));
    } else {
        QVERIFY(test::run(*siteCn, QStringLiteral("CREATE TRIGGER vanish AFTER INSERT ON InOutReco BEGIN DELETE FROM InOutReco; END")));
    }
    siteCn.reset();
    auto r = runAttendctl({QStringLiteral("--db"), site, QStringLiteral("check")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.contains(QStringLiteral("trigger vanish on ")), qPrintable(r.out + r.err));
    const QString file = dir.filePath(QStringLiteral("site.backup"));
    r = runAttendctl({QStringLiteral("--db"), site, QStringLiteral("backup"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    const QString target = pg ? site : dir.filePath(QStringLiteral("restored.db"));
    QVERIFY(empty());
    r = runAttendctl({QStringLiteral("--db"), target, QStringLiteral("restore"), file});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QStringLiteral("vanish")), qPrintable(r.err));
    if (!pg) {
        QVERIFY(!QFileInfo::exists(target));
        // A view in place of nothing the suite makes: refused the same way.
        siteCn = Connection::open(site, &e);
        QVERIFY2(siteCn, qPrintable(e.text));
        QVERIFY(test::run(*siteCn, QStringLiteral("DROP TRIGGER vanish")));
        QVERIFY(test::run(*siteCn, QStringLiteral("CREATE VIEW everyone AS SELECT * FROM PersInfo")));
        siteCn.reset();
        const QString withView = dir.filePath(QStringLiteral("view.backup"));
        QCOMPARE(runAttendctl({QStringLiteral("--db"), site, QStringLiteral("backup"), withView}).exitCode, 0);
        r = runAttendctl({QStringLiteral("--db"), target, QStringLiteral("restore"), withView});
        QVERIFY2(r.exitCode == 1 && r.err.contains(QStringLiteral("view everyone")), qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(target));
        return;
    }
    QCOMPARE(tablesThere(), 0);
    // A dump of the site that also holds a table outside its schema.
    QCOMPARE(runAttendctl({QStringLiteral("--db"), site, QStringLiteral("init")}).exitCode, 0);
    const QString outside = QStringLiteral("evil_%1").arg(QCoreApplication::applicationPid());
    QVERIFY(test::run(*cn, QStringLiteral("CREATE TABLE public.%1 (x int)").arg(outside)));
    const auto dropOutside = qScopeGuard([&] { (void)test::run(*cn, QStringLiteral("DROP TABLE public.%1").arg(outside)); });
    const QString smuggled = dir.filePath(QStringLiteral("smuggled.backup"));
    QProcess dump;
    const DbUrl url = *DbUrl::parse(site, nullptr);
    dump.start(QStringLiteral("pg_dump"),
               {QStringLiteral("--format=custom"), QStringLiteral("--file=") + smuggled, QStringLiteral("--schema=\"%1\"").arg(schema),
                QStringLiteral("--schema=public"), QStringLiteral("--dbname=") + url.dbname, QStringLiteral("--host=") + url.host,
                QStringLiteral("--username=") + url.user, QStringLiteral("--port=%1").arg(url.port ? url.port : 5432)});
    QVERIFY2(dump.waitForFinished(60000) && dump.exitCode() == 0, dump.readAllStandardError().constData());
    QVERIFY(empty());
    r = runAttendctl({QStringLiteral("--db"), site, QStringLiteral("restore"), smuggled});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(outside), qPrintable(r.err));
    QCOMPARE(tablesThere(), 0);
    // A sound backup into a schema that holds a table of another's, or an
    // object the restore meets half-way: refused, nothing written.
    QCOMPARE(runAttendctl({QStringLiteral("--db"), site, QStringLiteral("init")}).exitCode, 0);
    const QString sound = dir.filePath(QStringLiteral("sound.backup"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), site, QStringLiteral("backup"), sound}).exitCode, 0);
    const QList<std::pair<QString, int>> occupied{{QStringLiteral("CREATE TABLE \"%1\".notes (x int)"), 1},
                                                  {QStringLiteral("CREATE SEQUENCE \"%1\".auditlog_logid_seq"), 0}};
    for (const auto &[statement, tables] : occupied) {
        QVERIFY(empty());
        QVERIFY(test::run(*cn, statement.arg(schema)));
        r = runAttendctl({QStringLiteral("--db"), site, QStringLiteral("restore"), sound});
        QVERIFY2(r.exitCode == 1 && !r.out.contains(QStringLiteral("restored:")), qPrintable(statement + QLatin1Char(' ') + r.out + r.err));
        QCOMPARE(tablesThere(), tables);
    }
}

// A program that creates the SQLite target while a restore runs: one of the
// two refuses, never both succeed, and what is there is whole.
void TestAttendctl::restoreCannotBeRaced()
{
    QTemporaryDir dir;
    const QString site = dir.filePath(QStringLiteral("site.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), site, QStringLiteral("init")}).exitCode, 0);
    {
        Error e;
        auto cn = Connection::open(QStringLiteral("sqlite:") + site, &e);
        QVERIFY(cn);
        // Enough rows that the restore's check takes a moment.
        QVERIFY(test::run(*cn, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
                                              "INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) SELECT 1, printf('%06d', i % 5000), "
                                              "'2026-12-01', printf('2026-12-01 %02d:%02d:00', (i / 5000) % 24, (i / 5000) / 24) FROM n")));
    }
    const QString file = dir.filePath(QStringLiteral("site.backup"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), site, QStringLiteral("backup"), file}).exitCode, 0);
    for (int round = 0; round < 3; ++round) {
        const QString target = dir.filePath(QStringLiteral("target%1.db").arg(round));
        QProcess restore;
        restore.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), target, QStringLiteral("restore"), file});
        QVERIFY(restore.waitForStarted());
        QThread::msleep(20 * round);
        int initsDone = 0;
        while (!restore.waitForFinished(10)) {
            const auto init =
                test::runAttendctlEnv({QStringLiteral("--db"), target, QStringLiteral("init")}, {QStringLiteral("ATTENDANCE_BUSY_TIMEOUT_MS=200")});
            if (init.exitCode == 0) ++initsDone;
        }
        restore.waitForFinished();
        const bool restored = restore.readAllStandardOutput().contains("restored:");
        QVERIFY2(!(restored && initsDone > 0), qPrintable(QStringLiteral("round %1: restored and %2 init(s) said schema created").arg(round).arg(initsDone)));
        Error e;
        auto cn = Connection::open(QStringLiteral("sqlite:") + target, &e);
        QVERIFY2(cn, qPrintable(e.text));
        QCOMPARE(test::query(*cn, QStringLiteral("SELECT count(*) FROM InOutReco")).field(0).toLongLong(), restored ? 300000 : 0);
    }
}

// Readers wait for a writer that holds SQLite's lock (a watch storing a
// batch) instead of failing at once with "database is locked".
void TestAttendctl::readersWaitForAWriter()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("site.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("5")}).exitCode, 0);
    const QList<QStringList> readers{{QStringLiteral("status")},
                                     {QStringLiteral("view"), QStringLiteral("--from"), QStringLiteral("2026-12-01"), QStringLiteral("--to"),
                                      QStringLiteral("2026-12-02"), QStringLiteral("--option"), QStringLiteral("1")},
                                     {QStringLiteral("terminals"), QStringLiteral("list")}};
    for (const QStringList &reader : readers) {
        test::LockHolder writer;
        QVERIFY(writer.hold(QStringLiteral("sqlite:") + db, {}));
        QProcess p;
        p.start(qEnvironmentVariable("ATTENDCTL"), QStringList{QStringLiteral("--db"), db} + reader);
        QVERIFY(p.waitForStarted());
        QThread::msleep(1200);
        writer.release();
        QVERIFY(p.waitForFinished(20000));
        QVERIFY2(p.exitCode() == 0, qPrintable(reader.join(QLatin1Char(' ')) + QLatin1Char(' ') + QString::fromUtf8(p.readAllStandardError())));
    }
}

void TestAttendctl::statusFailsOnUnusableFiles()
{
    QTemporaryDir dir;
    const auto file = [&](const QString &name, const QByteArray &body) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(body);
        return f.fileName();
    };
    for (const QString &db : {file(QStringLiteral("notes.txt"), "hello\n"), file(QStringLiteral("empty.db"), {})}) {
        const auto r = runAttendctl({QStringLiteral("--db"), db, QStringLiteral("status")});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.out.contains(QStringLiteral("answers: no")), qPrintable(r.out));
    }
    // A good file locked by another program: told within the busy timeout.
    const QString good = dir.filePath(QStringLiteral("site.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), good, QStringLiteral("init")}).exitCode, 0);
    test::LockHolder other;
    QVERIFY(other.hold(QStringLiteral("sqlite:") + good, {}));
    QElapsedTimer took;
    took.start();
    auto r = test::runAttendctlEnv({QStringLiteral("--db"), good, QStringLiteral("status")}, {QStringLiteral("ATTENDANCE_BUSY_TIMEOUT_MS=1000")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.contains(QStringLiteral("answers: no")) && r.out.contains(QStringLiteral("未釋放")), qPrintable(r.out));
    QVERIFY2(took.elapsed() < 5000, qPrintable(QString::number(took.elapsed())));
    r = test::runAttendctlEnv({QStringLiteral("--db"), good, QStringLiteral("check")}, {QStringLiteral("ATTENDANCE_BUSY_TIMEOUT_MS=1000")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QStringLiteral("未釋放")) && !r.out.contains(QStringLiteral("PersInfo")), qPrintable(r.out + r.err));
    other.release();
    // A database without the suite's tables is no attendance database either.
    const QString bare = dir.filePath(QStringLiteral("bare.db"));
    {
        Error e;
        auto cn = Connection::open(QStringLiteral("sqlite:") + bare, &e, true);
        QVERIFY(cn && test::run(*cn, QStringLiteral("CREATE TABLE t (x)")));
    }
    r = runAttendctl({QStringLiteral("--db"), bare, QStringLiteral("status")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.contains(QStringLiteral("PersInfo")), qPrintable(r.out));
}

void TestAttendctl::exportToStdoutAndDryRunImport()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("site.db"));
    QCOMPARE(runAttendctl({QStringLiteral("--db"), db, QStringLiteral("demo")}).exitCode, 0);
    // The workbook on stdout: a zip, and no file named "-".
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(qEnvironmentVariable("ATTENDCTL"),
            {QStringLiteral("--db"), db, QStringLiteral("export"), QStringLiteral("--from"), QStringLiteral("2026-12-01"), QStringLiteral("--to"),
             QStringLiteral("2026-12-31"), QStringLiteral("--option"), QStringLiteral("4"), QStringLiteral("--out"), QStringLiteral("-")});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(p.readAllStandardOutput().startsWith("PK\x03\x04"));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("-"))));
    // A dry run reads the whole file, says what it would add, changes nothing.
    QFile f(dir.filePath(QStringLiteral("r.txt")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("051000012403050830\r\n051000012403050831\r\n");
    f.close();
    const auto count = [&] {
        Error e;
        auto cn = Connection::open(QStringLiteral("sqlite:") + db, &e);
        return cn ? test::query(*cn, QStringLiteral("SELECT count(*) FROM InOutReco")).field(0).toLongLong() : -1;
    };
    const qint64 before = count();
    const auto r = runAttendctl({QStringLiteral("--db"), db, QStringLiteral("import"), f.fileName(), QStringLiteral("--dry-run")});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral("lines=2 would-add=2\n"));
    QCOMPARE(count(), before);
}

#include "tst_attendctl.moc"

void TestAttendctl::databaseAddresses_data()
{
    QTest::addColumn<QString>("address"); // %D: a temporary folder; %P: the test server's address
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("sqlite: URL") << "sqlite:%D/a.db" << 0 << "";
    QTest::newRow("bare path") << "%D/b.db" << 0 << "";
    QTest::newRow("unknown scheme") << "mysql://x/y" << 2 << "unknown database type";
    QTest::newRow("misspelt postgresql") << "postgresq://clerk@dbserver/attendance" << 2 << "unknown database type";
    QTest::newRow("postgres with one slash") << "postgres:/clerk@dbserver:5432/attendance" << 2 << "unknown database type";
    QTest::newRow("password in the address") << "postgresql://clerk:secret@dbserver/attendance" << 2 << "密碼";
    QTest::newRow("password as a setting") << "postgresql://clerk@dbserver/attendance?password=secret" << 2 << "密碼";
    QTest::newRow("password as a setting, percent-encoded") << "postgresql://clerk@dbserver/attendance?pass%77ord=secret" << 2 << "密碼";
    QTest::newRow("key password as a setting") << "postgresql://clerk@dbserver/attendance?sslpassword=secret" << 2 << "密碼";
    QTest::newRow("unknown scheme with a password") << "mysql://clerk:secret@dbserver/attendance?password=secret" << 2 << "unknown database type";
    QTest::newRow("server through its socket folder") << "%P" << 0 << "";
    // libpq reads sslmode (over a socket folder it uses no SSL at all): a
    // value it does not know shows that the setting reaches it.
    QTest::newRow("sslmode reaches libpq") << "%P&sslmode=bogus" << 1 << "sslmode";
    // libpq's own parser reads the address: an unknown setting is a usage error.
    QTest::newRow("unknown libpq setting") << "%P&frobnicate=1" << 2 << "frobnicate";
    // Every form psql takes: several hosts (the first one missing), a spaced
    // value, server options.
    QTest::newRow("several hosts") << "%M" << 0 << "";
    QTest::newRow("spaced application_name, options") << "%P&application_name=clerk%20one&options=-c%20statement_timeout%3D5000" << 0 << "";
    QTest::newRow("a value with ;") << "%P&application_name=a;b" << 2 << ";";
    // libpq reads a database name with "=" as a connection string of its own.
    QTest::newRow("password hidden in the database name") << "postgresql://clerk@dbserver/dbname%3Datt%20password%3Dsecret" << 2 << "密碼";
    QTest::newRow("a URI with a password as the database name")
        << "postgresql://clerk@dbserver/postgresql%3A%2F%2Fcollector%3Ap%40secret%40dbserver%2Fatt" << 2 << "密碼";
    QTest::newRow("the same, encoded twice") << "postgresql://clerk@dbserver/postgresql%253A%252F%252Fcollector%253Asecret%2540dbserver%252Fatt" << 2 << "密碼";
    QTest::newRow("a URI as the database name") << "postgresql://clerk@dbserver/postgresql%3A%2F%2Fdbserver%2Fsecret" << 2 << "URI";
}

void TestAttendctl::databaseAddresses()
{
    QFETCH(QString, address);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    if (address.contains(QLatin1String("%P")) || address.contains(QLatin1String("%M"))) {
        ATT_REQUIRE_PG();
        QString url;
        QVERIFY(test::openTestDb(QStringLiteral("postgresql"), false, &url));
        address.replace(QLatin1String("%P"), url);
        QString several = url;
        several.replace(QLatin1String("host="), QLatin1String("host=/nonexistent/socket,"));
        QVERIFY(several != url);
        address.replace(QLatin1String("%M"), several);
    }
    QTemporaryDir dir;
    address.replace(QLatin1String("%D"), dir.path());
    QTemporaryDir cwd;
    QProcess p;
    p.setWorkingDirectory(cwd.path());
    p.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), address, QStringLiteral("init")});
    QVERIFY(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), exitCode);
    if (exitCode == 0) {
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QStringLiteral("schema created\n"));
        return;
    }
    QVERIFY2(err.contains(message), qPrintable(err));
    QVERIFY(!err.contains(QLatin1String("secret")));
    // Shown by status, the address keeps its secret too.
    const auto status = runAttendctl({QStringLiteral("--db"), address, QStringLiteral("status")});
    QVERIFY2(!(status.out + status.err).contains(QLatin1String("secret")), qPrintable(status.out + status.err));
    // Nothing was made in the current folder.
    QCOMPARE(QDir(cwd.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
}

void TestAttendctl::conventions()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("a.db"));
    // Global options after the command; "--" ends the options.
    auto r = runAttendctl({QStringLiteral("init"), QStringLiteral("--db"), db});
    QCOMPARE(r.exitCode, 0);
    QFile dash(dir.filePath(QStringLiteral("-records.txt")));
    QVERIFY(dash.open(QIODevice::WriteOnly));
    dash.write("0A1234562403050830\n");
    dash.close();
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("import"), QStringLiteral("--db"), db, QStringLiteral("--"), QStringLiteral("-records.txt")});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QStringLiteral("lines=1 added=1\n"));
    // -h on a command, --version.
    r = runAttendctl({QStringLiteral("summary"), QStringLiteral("-h")});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.contains(QLatin1String("--from")));
    r = runAttendctl({QStringLiteral("--version")});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.startsWith(QLatin1String("attendctl ")));
    // The settings file: url= under [database]; a file that gives none is told.
    const QString ini = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/attendance/database.ini");
    QDir().mkpath(QFileInfo(ini).absolutePath());
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("[database]\nurl=sqlite:%1\n").arg(db).toUtf8());
    f.close();
    r = test::runAttendctlEnv({QStringLiteral("check")}, {QStringLiteral("ATTENDANCE_DB=")});
    QVERIFY2(r.out.contains(QLatin1String("missing company")), qPrintable(r.out + r.err));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[other]\nkey=1\n");
    f.close();
    r = test::runAttendctlEnv({QStringLiteral("check")}, {QStringLiteral("ATTENDANCE_DB=")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(ini), qPrintable(r.err));
    QFile::remove(ini);
}
