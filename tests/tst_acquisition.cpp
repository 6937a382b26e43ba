// Punch acquisition on a site's own database and with several jobs at once,
// through the real attendctl: every record stored once whatever indexes the
// database has, collections that never mix their files, imports that never
// deadlock, and input that is no record file ending at once.
#include "support/testdb.h"

#include "common/core/dbcheck.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <csignal>
#include <sys/stat.h>

using namespace att;
using test::runAttendctlEnv;

namespace {

// Unqualified calls in this file reach this helper, not the one of the same name in att::test. A
// file that cannot be opened gives an empty path, while the result of the write itself is not
// looked at.
QString writeFile(const QString &path, const QByteArray &content, bool executable = false)
{
    // The parent folder is made first because callers pass nested paths such as mem/1.txt in a
    // fresh temporary folder, and QFile does not create folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    f.write(content);
    f.close();
    // Set after close(), since Linux refuses to execute a file that is still open for writing. The
    // owner's execute bit is added to the permissions the file already has.
    if (executable) f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    return path;
}

// Builds one record line: two upper-case hex digits of address, six decimal digits of card,
// yymmdd, HHMM and a line feed. line(1, 123456, 30) gives 011234562403050830, and address 10 would
// start with 0A. Minutes count from 08:00, so 99 becomes 0939; values from 960 on would pass
// midnight and give an hour of 24 or more.
QByteArray line(int addr, int card, int minute)
{
    return QStringLiteral("%1%2").arg(addr, 2, 16, QLatin1Char('0')).arg(card, 6, 10, QLatin1Char('0')).toUpper().toLatin1() + "240305" +
           QStringLiteral("%1%2\n").arg(8 + minute / 60, 2, 10, QLatin1Char('0')).arg(minute % 60, 2, 10, QLatin1Char('0')).toLatin1();
}

// Every stored punch as "card|moment" (moments read as moments), sorted.
QStringList punches(Connection &cn)
{
    // Reads through the test's own connection, so it sees what the attendctl processes have
    // committed. The result keeps duplicates, which lets callers compare sizes as well as
    // contents.
    QStringList out;
    // Moments however a site wrote them, as the moments they name.
    ResultSet rs = test::query(cn, QStringLiteral("SELECT cardid, %1 FROM InOutReco")
                                       .arg(test::isSqlite(cn) ? canonicalMomentSql(cn, QStringLiteral("datatime")) : QStringLiteral("datatime")));
    // Seconds are dropped here, so two rows of a card within the same minute come out as equal
    // strings. The fixed-width form also makes text order the same as time order for a card.
    for (const auto &r : rs.rows())
        out << r[0].toString() + QLatin1Char('|') + momentFromVariant(r[1]).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    out.sort();
    return out;
}

// Compares neighbours only, so the list must be sorted, as punches() returns it. An empty list or
// a single entry has no duplicates.
bool hasDuplicates(const QStringList &sorted)
{
    for (qsizetype i = 1; i < sorted.size(); ++i)
        if (sorted[i] == sorted[i - 1]) return true;
    return false;
}

// The classic InOutReco columns and nothing else: no key, no index.
bool makeBareTable(Connection &cn)
{
    // A plain CREATE TABLE fails if the table exists, so callers either open the database without
    // its schema or drop InOutReco first. SQLite's TEXT column lets a test store one moment in
    // several spellings; PostgreSQL's TIMESTAMP(0) holds a typed value in which the spelling is
    // lost.
    return test::execAll(cn, test::isSqlite(cn)
                                 ? QStringLiteral("CREATE TABLE InOutReco (MachAddr INTEGER, cardid TEXT, datadate TEXT, datatime TEXT)")
                                 : QStringLiteral("CREATE TABLE InOutReco (MachAddr INTEGER, cardid TEXT, datadate DATE, datatime TIMESTAMP(0))"));
}

// The environment of an attendctl that collects through a site's tool.
QStringList collectEnv(const QString &sourceDir)
{
    // One NAME=value entry, the form runAttendctlEnv takes. Two runs given the same folder share
    // its files.
    return {QStringLiteral("ATTENDANCE_SOURCE_DIR=") + sourceDir};
}

// Replaces the one configuration file under XDG_CONFIG_HOME, so it must be called before the
// attendctl it is meant for is started, and its settings stay for later runs until the next call.
// The timeout is in seconds: a value of 1 is reported as 1 秒.
void writeTerminalsIni(const QString &tool, int timeout, double lockWait)
{
    const QString dir = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/attendance");
    writeFile(dir + QStringLiteral("/terminals.ini"),
              QStringLiteral("[link]\nbackend=external\ncommand=%1\ntimeout=%2\nlock_wait=%3\n").arg(tool).arg(timeout).arg(lockWait).toUtf8());
}

// A process whose stat file cannot be opened counts as gone. So does a zombie (Z) or a dead one
// (X): a killed child keeps its /proc entry until its parent collects it, and waiting for the
// entry to vanish could take longer than the kill.
bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray s = stat.readAll();
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is searched for. In "1234 (sh) S 1" it is at index 8 and the
    // state letter at index 10.
    const qsizetype close = s.lastIndexOf(')');
    return close > 0 && s.size() > close + 2 && (s[close + 2] == 'Z' || s[close + 2] == 'X');
}

} // namespace

// Qt Test pairs a slot with the slot of the same name ending in _data and runs it once per row;
// QFETCH finds the values by column name, so names and types must agree in both. The tests open
// databases of their own, but terminals.ini is shared, so those that collect write it again first.
class TestAcquisition : public QObject {
    Q_OBJECT
private slots:
    void storingRuleOnEveryShape_data();
    void storingRuleOnEveryShape();
    void checkAndUpgrade_data() { test::addDialectRows(); }
    void checkAndUpgrade();
    void textMomentsOnPostgres();
    void duplicateKeptByAddressThenOrder_data() { test::addDialectRows(); }
    void duplicateKeptByAddressThenOrder();
    void parallelImportsOfOverlappingFiles_data();
    void parallelImportsOfOverlappingFiles();
    void parallelCollections_data();
    void parallelCollections();
    void timedOutToolStoppedWithItsChildren();
    void inputThatIsNoRecordFile_data();
    void inputThatIsNoRecordFile();
};

// Twelve rows: eight from engine, index and repetition with nothing stored before, and four on
// SQLite with three moments stored in other spellings.
void TestAcquisition::storingRuleOnEveryShape_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<bool>("bare");
    QTest::addColumn<QStringList>("earlier"); // moments stored before, in the forms another program wrote
    QTest::addColumn<bool>("twice");
    // The repetition is either inside one file or across two imports of it. Without an index the
    // database itself refuses nothing, so those rows show that the import finds the repeats on its
    // own.
    for (const QString &d : {QStringLiteral("sqlite"), QStringLiteral("postgresql")})
        for (const bool bare : {false, true})
            for (const bool twice : {false, true})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2, %3")
                                             .arg(d, bare ? QStringLiteral("no index") : QStringLiteral("schema of init"),
                                                  twice ? QStringLiteral("file twice") : QStringLiteral("repeated line"))))
                    << d << bare << QStringList{} << twice;
    // SQLite keeps moments as text; rows that another program stored in
    // other forms are the same moments.
    for (const bool bare : {false, true})
        for (const bool twice : {false, true})
            QTest::newRow(qPrintable(QStringLiteral("sqlite, %1, moments in other forms, %2")
                                         .arg(bare ? QStringLiteral("no index") : QStringLiteral("schema of init"),
                                              twice ? QStringLiteral("file twice") : QStringLiteral("repeated line"))))
                << QStringLiteral("sqlite") << bare
                << QStringList{QStringLiteral("2024-03-05 08:30"), QStringLiteral("2024-03-05T08:31:00"), QStringLiteral("2024/3/5 8:32")} << twice;
}

// Imports one small file through attendctl, then checks the reported count, the stored punches and
// which terminal's record was kept.
void TestAcquisition::storingRuleOnEveryShape()
{
    QFETCH(QString, dialect);
    QFETCH(bool, bare);
    QFETCH(QStringList, earlier);
    QFETCH(bool, twice);
    // The macro contains QSKIP and QFAIL, which return from the function they stand in, so it has
    // to be used in the test function itself and not in a helper.
    if (dialect == QLatin1String("postgresql") && !test::pgAvailable()) ATT_REQUIRE_PG();
    QString url;
    // The schema is left out for the bare case so that makeBareTable can create InOutReco itself.
    auto cn = test::openTestDb(dialect, !bare, &url);
    QVERIFY(cn);
    if (bare) QVERIFY(makeBareTable(*cn));
    // Stored under terminal 9, which does not occur in the file, and for the same card, so that
    // only the spelling of the moment separates these rows from the lines to be imported.
    for (const QString &m : earlier)
        QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (9, '123456', '2024-03-05', ?)"), {m}));
    QTemporaryDir dir;
    // Minutes 30 to 33; 30 and 33 twice, 33 first from terminal 2.
    const QString file = writeFile(dir.filePath(QStringLiteral("r.txt")), line(1, 123456, 30) + line(1, 123456, 31) + line(1, 123456, 30) +
                                                                              line(2, 123456, 33) + line(1, 123456, 32) + line(1, 123456, 33));
    // The six lines name four different minutes, 30 to 33. With 30, 31 and 32 stored before, 4 - 3
    // leaves one to add; with nothing stored, all four are added.
    const int expectAdded = 4 - int(earlier.size());
    // The second pass imports the same file again and must report added=0, though it still counts
    // six lines.
    for (int run = 0; run < (twice ? 2 : 1); ++run) {
        const auto r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("import"), file}, {});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QStringLiteral("lines=6 added=%1\n").arg(run == 0 ? expectAdded : 0));
    }
    const QStringList p = punches(*cn);
    QCOMPARE(p, (QStringList{QStringLiteral("123456|2024-03-05 08:30"), QStringLiteral("123456|2024-03-05 08:31"), QStringLiteral("123456|2024-03-05 08:32"),
                             QStringLiteral("123456|2024-03-05 08:33")}));
    // The same card and minute from two terminals: the line read first wins.
    if (earlier.isEmpty()) {
        ResultSet rs = test::query(*cn, QStringLiteral("SELECT MachAddr FROM InOutReco WHERE datatime = ?"),
                                   {cn->momentParam(QDateTime(QDate(2024, 3, 5), QTime(8, 33)))});
        // An empty result reads as 0 through value(), so a missing row fails the comparison
        // instead of reading past the end.
        QCOMPARE(rs.rows().value(0).value(0).toInt(), 2);
    }
}

// Follows one database through check, a trial upgrade, the real upgrade and a second check. The
// order matters, since each step relies on the state the one before left behind.
void TestAcquisition::checkAndUpgrade()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql") && !test::pgAvailable()) ATT_REQUIRE_PG();
    // A complete database: nothing to say.
    QString url;
    auto good = test::openTestDb(dialect, true, &url);
    QVERIFY(good && test::seedOrganisation(*good));
    auto r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("check")}, {});
    QCOMPARE(r.out, QStringLiteral("ok\n"));
    QCOMPARE(r.exitCode, 0);

    // A site's database: the classic tables without our indexes, duplicate punches.
    auto cn = test::openTestDb(dialect, true, &url);
    // url now names this second database, and the commands below work on it. The complete database
    // stays open but is not used again.
    QVERIFY(cn && test::seedOrganisation(*cn));
    QVERIFY(test::execAll(*cn, QStringLiteral("DROP TABLE InOutReco")));
    QVERIFY(makeBareTable(*cn));
    // On SQLite one moment in three spellings, so the duplicates can be found only by reading the
    // text as a moment. PostgreSQL's typed column cannot hold the difference, so the same text is
    // used three times.
    const QStringList forms =
        test::isSqlite(*cn) ? QStringList{QStringLiteral("2024-03-05 08:30:00"), QStringLiteral("2024-03-05 08:30"), QStringLiteral("2024/3/5 8:30")}
                            : QStringList{QStringLiteral("2024-03-05 08:30:00"), QStringLiteral("2024-03-05 08:30:00"), QStringLiteral("2024-03-05 08:30:00")};
    // The addresses 1, 2 and 3 follow the order of storing, which lets the check after the upgrade
    // tell which row stayed.
    int addr = 1;
    for (const QString &m : forms)
        QVERIFY(
            test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (?, '123456', '2024-03-05', ?)"), {addr++, m}));
    // Another card at the same moment is no duplicate. Of the four rows, three are one punch, so
    // two are surplus and two must remain.
    QVERIFY(test::run(
        *cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (4, '654321', '2024-03-05', '2024-03-05 08:30:00')")));
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("check")}, {});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.contains(QLatin1String("missing unique index InOutReco(cardid, datatime)")), qPrintable(r.out));
    QVERIFY2(r.out.contains(QLatin1String("duplicate punches=2")), qPrintable(r.out));

    // Without --yes the upgrade only says what it would do; the row count of four below proves
    // that nothing was removed.
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("upgrade")}, {});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains(QLatin1String("would remove duplicates=2")) && r.out.contains(QLatin1String("would add index InOutReco_card_time")),
             qPrintable(r.out));
    QCOMPARE(punches(*cn).size(), 4);

    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("upgrade"), QStringLiteral("--yes")}, {});
    QCOMPARE(r.exitCode, 0);
    // The line feed belongs to the searched text, so a count such as 20 would not pass for 2.
    QVERIFY2(r.out.contains(QLatin1String("removed duplicates=2\n")) && r.out.contains(QLatin1String("added index InOutReco_card_time\n")), qPrintable(r.out));
    QCOMPARE(punches(*cn), (QStringList{QStringLiteral("123456|2024-03-05 08:30"), QStringLiteral("654321|2024-03-05 08:30")}));
    // The first stored row is the one kept.
    ResultSet kept = test::query(*cn, QStringLiteral("SELECT MachAddr FROM InOutReco WHERE cardid = '123456'"));
    // Terminal 1 is both the first stored and the lowest address here;
    // duplicateKeptByAddressThenOrder tells the two rules apart.
    QCOMPARE(kept.rows().value(0).value(0).toInt(), 1);
    Error e;
    // A failed lookup counts as no index, so the test cannot pass on an error.
    QVERIFY(hasUniquePunchIndex(*cn).valueOr(false));
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("check")}, {});
    QCOMPARE(r.out, QStringLiteral("ok\n"));
    QCOMPARE(r.exitCode, 0);
    // Upgrading a finished database must find nothing to do and answer like check.
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("upgrade"), QStringLiteral("--yes")}, {});
    QCOMPARE(r.out, QStringLiteral("ok\n"));
}

void TestAcquisition::textMomentsOnPostgres()
{
    // A site's PostgreSQL table that keeps its moments as text, some
    // without seconds: read as moments, as on SQLite.
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), true, &url);
    QVERIFY(cn && test::seedOrganisation(*cn));
    // The site's own unique index compares text, so it would accept 2024-03-01 08:00 beside
    // 2024-03-01 08:00:00. The import has to compare moments even though a unique index exists.
    QVERIFY(test::execAll(*cn, QStringLiteral("DROP TABLE InOutReco;\nCREATE TABLE InOutReco (MachAddr INTEGER, cardid TEXT, datadate DATE, datatime TEXT);\n"
                                              "CREATE UNIQUE INDEX site_punch ON InOutReco (cardid, datatime)")));
    // One without seconds, one written with slashes and without leading zeros.
    QVERIFY(test::run(
        *cn, QStringLiteral("INSERT INTO InOutReco VALUES (1, '123456', '2024-03-01', '2024-03-01 08:00'), (1, '123456', '2024-03-01', '2024/3/1 17:00')")));
    auto r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("check")}, {});
    QVERIFY2(r.out.contains(QLatin1String("moments in other forms=2")), qPrintable(r.out));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("r.txt"));
    // Records of 08:00, 17:00 and 12:00 on 2024-03-01, with CR LF line ends. The first two are
    // already stored in other spellings, so only 12:00 is added.
    writeFile(file, "011234562403010800\r\n011234562403011700\r\n011234562403011200\r\n");
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("import"), file}, {});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral("lines=3 added=1\n"));
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("upgrade"), QStringLiteral("--yes")}, {});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains(QLatin1String("normalised moments=2")), qPrintable(r.out));
    // Reads the raw text instead of going through punches(), because the written form is what is
    // checked here. In the normalised form text order is time order.
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT datatime FROM InOutReco ORDER BY datatime"));
    QStringList stored;
    for (const auto &row : rs.rows())
        stored << row[0].toString();
    QCOMPARE(stored, (QStringList{QStringLiteral("2024-03-01 08:00:00"), QStringLiteral("2024-03-01 12:00:00"), QStringLiteral("2024-03-01 17:00:00")}));
    // The same file once more, now against normalised rows: all three punches are found and none
    // is added.
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("import"), file}, {});
    QCOMPARE(r.out, QStringLiteral("lines=3 added=0\n"));
}

// Separates the two rules for the surviving duplicate: the lowest address wins, and between equal
// addresses the row stored first. Going by order alone would keep terminal 7.
void TestAcquisition::duplicateKeptByAddressThenOrder()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QVERIFY(test::execAll(*cn, QStringLiteral("DROP TABLE InOutReco")));
    QVERIFY(makeBareTable(*cn));
    // Stored first from terminal 7, then from 3 and 3 again; the two of
    // terminal 3 differ in another column, so which one stays can be seen.
    const QList<QPair<int, QString>> rows{
        {7, QStringLiteral("2024-03-05")}, {3, QStringLiteral("2024-03-05")}, {3, QStringLiteral("2024-03-06")}, {9, QStringLiteral("2024-03-05")}};
    for (const auto &[addr, day] : rows)
        QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (?, '123456', ?, '2024-03-05 08:30:00')"),
                          {addr, day}));
    // Rewrites the PostgreSQL table, which gives the rows new physical places; the expected
    // survivor must be the same afterwards.
    if (!test::isSqlite(*cn)) QVERIFY(test::run(*cn, QStringLiteral("VACUUM FULL InOutReco")));
    const auto r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("upgrade"), QStringLiteral("--yes")}, {});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains(QLatin1String("removed duplicates=3")), qPrintable(r.out));
    // Four rows were one punch and three are removed, so the single row left is read without a
    // condition.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT MachAddr FROM InOutReco")).field(0).toInt(), 3);
    // Of the two from terminal 3, the first stored.
    QCOMPARE(dayFromVariant(test::query(*cn, QStringLiteral("SELECT datadate FROM InOutReco")).field(0)), QDate(2024, 3, 5));
}

void TestAcquisition::parallelImportsOfOverlappingFiles_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<bool>("bare");
    for (const QString &d : {QStringLiteral("sqlite"), QStringLiteral("postgresql")})
        for (const bool bare : {false, true})
            QTest::newRow(qPrintable(d + (bare ? QStringLiteral(", no index") : QStringLiteral(", schema of init")))) << d << bare;
}

// Runs twelve imports at the same time on one database and compares the stored rows and the sum of
// the reported counts with the union of the files.
void TestAcquisition::parallelImportsOfOverlappingFiles()
{
    QFETCH(QString, dialect);
    QFETCH(bool, bare);
    if (dialect == QLatin1String("postgresql") && !test::pgAvailable()) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, !bare, &url);
    QVERIFY(cn);
    if (bare) QVERIFY(makeBareTable(*cn));
    // 40 cards x 60 minutes; each file holds two thirds of them, shuffled.
    QList<QByteArray> universe;
    // 2400 different punches. A card's terminal follows from its number, so the same punch has the
    // same line in every file that holds it.
    for (int card = 0; card < 40; ++card)
        for (int m = 0; m < 60; ++m)
            universe << line(1 + card % 3, 100000 + card, m);
    QTemporaryDir dir;
    // The fixed seed repeats the same draws from run to run, so a failure can be tried again with
    // the same files.
    QRandomGenerator rng(20261216);
    QSet<QByteArray> union_;
    QList<QProcess *> jobs;
    const int files = 12;
    for (int i = 0; i < files; ++i) {
        QList<QByteArray> lines;
        for (const QByteArray &l : universe)
            if (rng.bounded(3) != 0) lines << l;
        // Each job meets the shared punches in an order of its own. Writers that lock one punch
        // after another could then wait for each other in a circle, which is the deadlock this
        // test provokes.
        std::shuffle(lines.begin(), lines.end(), rng);
        // Drops the two address digits and the line feed, leaving card, date and time:
        // 011000002403050800 becomes 1000002403050800. That is the identity of a punch, whichever
        // terminal sent it.
        for (const QByteArray &l : lines)
            union_.insert(l.mid(2, 16));
        const QString path = writeFile(dir.filePath(QStringLiteral("f%1.txt").arg(i)), lines.join());
        // Owned by the test object, so a process is still cleaned up when a failed check leaves
        // the function before the delete below.
        auto *p = new QProcess(this);
        // Twelve SQLite writers queue on the write lock: a slow (sanitizer)
        // build may take longer than the usual wait.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ATTENDANCE_BUSY_TIMEOUT_MS"), QStringLiteral("300000"));
        p->setProcessEnvironment(env);
        // start() does not wait for the program to end, so the imports overlap; waiting begins
        // only after the last one is launched.
        p->start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, QStringLiteral("import"), path});
        jobs << p;
    }
    qint64 added = 0;
    for (QProcess *p : std::as_const(jobs)) {
        QVERIFY(p->waitForFinished(120000));
        const QString out = QString::fromUtf8(p->readAllStandardOutput()), err = QString::fromUtf8(p->readAllStandardError());
        QVERIFY2(p->exitCode() == 0, qPrintable(err));
        // Takes what follows "added=", so "lines=1600 added=57" counts 57. Output without that
        // text counts as 0 and shows up in the final sum.
        added += out.section(QLatin1String("added="), 1).trimmed().toLongLong();
        delete p;
    }
    const QStringList stored = punches(*cn);
    QVERIFY(!hasDuplicates(stored));
    QCOMPARE(stored.size(), union_.size());
    // The jobs' counts must add up to the union: a punch claimed by two jobs would make the sum
    // too large, one claimed by none too small.
    QCOMPARE(added, qint64(union_.size()));
}

void TestAcquisition::parallelCollections_data()
{
    // lockWait goes into terminals.ini as lock_wait. With 60 the second collection outlasts the
    // first, which takes a second or two in the tool; with 0 it gives up at once.
    QTest::addColumn<double>("lockWait");
    QTest::addColumn<bool>("secondWaits");
    QTest::newRow("the second waits for the first") << 60.0 << true;
    QTest::newRow("the second is told that a collection is running") << 0.0 << false;
}

void TestAcquisition::parallelCollections()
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
        QByteArray mem;
        // 20000 records per terminal, 200 cards by 100 minutes. The cards start at 100000 for
        // terminal 1 and at 200000 for terminal 2, so a stored punch shows which memory it came
        // from.
        for (int card = 0; card < 200; ++card)
            for (int m = 0; m < 100; ++m)
                mem += line(addr, addr * 100000 + card, m);
        writeFile(dir.filePath(QStringLiteral("mem/%1.txt").arg(addr)), mem);
    }
    // split's filter runs under sh, where $3 is not set: the path goes over in OUT.
    const QString tool = writeFile(dir.filePath(QStringLiteral("download")),
                                   QStringLiteral("#!/bin/sh\nmem=%1/mem/$2.txt\nexport OUT=\"$3\"\n: > \"$OUT\"\n"
                                                  "split -l 5000 --filter='cat >> \"$OUT\"; sleep 0.3' \"$mem\"\n")
                                       .arg(dir.path())
                                       .toUtf8(),
                                   true);
    writeTerminalsIni(tool, 60, lockWait);
    const QString source = dir.filePath(QStringLiteral("Source"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ATTENDANCE_SOURCE_DIR"), source);
    QProcess a, b;
    // Both processes get the same Source folder, which is what makes them compete.
    for (QProcess *p : {&a, &b})
        p->setProcessEnvironment(env);
    a.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("1"),
                                                QStringLiteral("--port"), QStringLiteral("1")});
    QVERIFY(a.waitForStarted());
    // The second starts once the first holds the Source folder.
    QElapsedTimer t;
    t.start();
    // The part file appears while the first collection is under way and serves as the signal. The
    // wait is bounded at 20 seconds so that a collection that makes no such file cannot hang the
    // test.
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
    // A refused second collection must leave nothing in the database, so only terminal 1 is
    // expected then.
    for (const int addr : secondWaits ? QList<int>{1, 2} : QList<int>{1})
        for (int card = 0; card < 200; ++card)
            for (int m = 0; m < 100; ++m)
                expect << QStringLiteral("%1|2024-03-05 %2:%3")
                              .arg(addr * 100000 + card)
                              .arg(8 + m / 60, 2, 10, QLatin1Char('0'))
                              .arg(m % 60, 2, 10, QLatin1Char('0'));
    expect.sort();
    // Compares the complete sorted lists, so a lost, repeated or mixed-up record fails the test
    // even if the totals agree.
    QCOMPARE(punches(*cn), expect);
    if (secondWaits) {
        QCOMPARE(b.exitCode(), 0);
        QCOMPARE(bOut, QStringLiteral("機器[2]數據采集成功,記錄總數：20000,正確處理記錄數：20000\n"));
    } else {
        QCOMPARE(b.exitCode(), 1);
        QCOMPARE(bOut, QStringLiteral("機器[2]的任務處理中止。原因：{另一個采集正在進行}\n"));
        QVERIFY2(bErr.contains(QStringLiteral("另一個采集正在進行")), qPrintable(bErr));
    }
    // Holds in both cases: neither a finished nor a refused collection may leave a partial file
    // behind.
    QVERIFY(QDir(source).entryList({QStringLiteral("*.part-*")}, QDir::Files).isEmpty());
}

// Checks two ways a site's tool can fail: running past its timeout with a child process still
// working, and ending with the status for a port that cannot be opened.
void TestAcquisition::timedOutToolStoppedWithItsChildren()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("child.pid"));
    // A wrapper whose download runs in a child that would write later.
    const QString tool =
        writeFile(dir.filePath(QStringLiteral("wrapper")),
                  QStringLiteral("#!/bin/sh\n(sleep 30; echo 0A1234562403050830 > \"$3\") &\necho $! > %1\nwait\n").arg(pidFile).toUtf8(), true);
    writeTerminalsIni(tool, 1, 5);
    QElapsedTimer t;
    t.start();
    const auto r = runAttendctlEnv(
        {QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("5"), QStringLiteral("--port"), QStringLiteral("1")},
        collectEnv(dir.filePath(QStringLiteral("Source"))));
    QCOMPARE(r.exitCode, 1);
    // Well below the child's 30 seconds, so it passes only if attendctl did not wait for the child
    // to end by itself.
    QVERIFY(t.elapsed() < 15000);
    QCOMPARE(r.out, QStringLiteral("機器[5]數據采集失敗......\n"));
    QVERIFY2(r.err.contains(QStringLiteral("超過 1 秒未完成")), qPrintable(r.err));
    QFile f(pidFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const qint64 child = f.readAll().trimmed().toLongLong();
    // An empty or unreadable number would become 0, and processGone(0) would report success
    // without any child having been looked at.
    QVERIFY(child > 0);
    // Asked repeatedly, because a killed process may take a moment to disappear.
    QTRY_VERIFY_WITH_TIMEOUT(processGone(child), 5000);

    // Exit status 3: the port could not be opened.
    const QString noPort = writeFile(dir.filePath(QStringLiteral("noport")), "#!/bin/sh\necho \"COM$1 busy\" >&2\nexit 3\n", true);
    writeTerminalsIni(noPort, 10, 5);
    const auto p = runAttendctlEnv(
        {QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("5"), QStringLiteral("--port"), QStringLiteral("4")},
        collectEnv(dir.filePath(QStringLiteral("Source"))));
    QCOMPARE(p.exitCode, 1);
    QCOMPARE(p.out, QStringLiteral("機器[5]的任務處理中止。原因：{串口打開失敗}\n"));
    QVERIFY2(p.err.contains(QStringLiteral("機器[5]的串口打開失敗......")) && p.err.contains(QLatin1String("COM4 busy")), qPrintable(p.err));
}

// Seven kinds of input on both engines. The test builds the input from the kind; expect is the
// whole output for exit code 0 and a part of the error text otherwise.
void TestAcquisition::inputThatIsNoRecordFile_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expect"); // stdout on success, a piece of stderr on failure
    for (const QString &d : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        QTest::newRow(qPrintable(d + QStringLiteral(": /dev/zero"))) << d << QStringLiteral("zero") << 1 << QStringLiteral("不是一般檔案");
        QTest::newRow(qPrintable(d + QStringLiteral(": a pipe without a writer"))) << d << QStringLiteral("fifo") << 1 << QStringLiteral("不是一般檔案");
        QTest::newRow(qPrintable(d + QStringLiteral(": a folder"))) << d << QStringLiteral("dir") << 1 << QStringLiteral("不是一般檔案");
        QTest::newRow(qPrintable(d + QStringLiteral(": zeros in a plain file"))) << d << QStringLiteral("zeros") << 1 << QStringLiteral("第 1 行");
        QTest::newRow(qPrintable(d + QStringLiteral(": UTF-8 mark at the start"))) << d << QStringLiteral("bom") << 0 << QStringLiteral("lines=2 added=2\n");
        QTest::newRow(qPrintable(d + QStringLiteral(": NUL in a card")))
            << d << QStringLiteral("nul") << 1 << QStringLiteral("第 2 行：第 5 個字元是控制字元 \\0");
        QTest::newRow(qPrintable(d + QStringLiteral(": line end in the path")))
            << d << QStringLiteral("newline path") << 1 << QStringLiteral("bad\\nname.txt 第 1 行");
    }
}

void TestAcquisition::inputThatIsNoRecordFile()
{
    QFETCH(QString, dialect);
    QFETCH(QString, kind);
    QFETCH(int, exitCode);
    QFETCH(QString, expect);
    if (dialect == QLatin1String("postgresql") && !test::pgAvailable()) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QTemporaryDir dir;
    QString path;
    // This device delivers zero bytes without end, so a reader that goes on to the end of the file
    // or of a line would not return.
    if (kind == QLatin1String("zero")) path = QStringLiteral("/dev/zero");
    if (kind == QLatin1String("fifo")) {
        path = dir.filePath(QStringLiteral("pipe"));
        // Opening a pipe for reading normally blocks until someone opens it for writing, which
        // nobody does here. The import has to recognise it before such an open.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    if (kind == QLatin1String("dir")) path = dir.path();
    if (kind == QLatin1String("zeros")) path = writeFile(dir.filePath(QStringLiteral("zeros.txt")), QByteArray(4 << 20, '\0'));
    // The three bytes of the mark come before the first address; unless they are skipped, the
    // first record would not parse. Both records must be added.
    if (kind == QLatin1String("bom")) path = writeFile(dir.filePath(QStringLiteral("bom.txt")), "\xEF\xBB\xBF" + line(1, 123456, 1) + line(1, 123456, 2));
    if (kind == QLatin1String("nul"))
        path = writeFile(dir.filePath(QStringLiteral("nul.txt")), line(1, 123456, 1) + QByteArray("0A12\0"
                                                                                                  "562403050830\n",
                                                                                                  19));
    if (kind == QLatin1String("newline path")) path = writeFile(dir.filePath(QStringLiteral("bad\nname.txt")), "0A1234562413050830\n");
    QElapsedTimer t;
    t.start();
    const auto r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("import"), path}, {}, 20000);
    // Below the 20 seconds allowed for the process, so a run that had to be stopped by that limit
    // fails here.
    QVERIFY(t.elapsed() < 15000);
    QCOMPARE(r.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(r.out, expect);
        return;
    }
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.contains(expect), qPrintable(r.err));
    // A single line of error text, even where the path or the card holds a control character.
    QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
    QVERIFY(!r.err.contains(QChar(0)));
    if (kind == QLatin1String("nul")) QCOMPARE(punches(*cn).size(), 1); // the line before stays
}

// Supplies main() with a QCoreApplication, so no display is needed. The moc file is included after
// it because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestAcquisition)
#include "tst_acquisition.moc"
