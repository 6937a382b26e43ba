// What attendctl writes never destroys anything and always reads back: the
// workbook goes only to a regular file the operator named, tab-separated
// rows stay one line each, a write error is a failure, init and demo are all
// or nothing, and an ID the summary cannot read is refused.
#include "support/testdb.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <sys/stat.h>

using namespace att;
using test::runAttendctl;

namespace {

// Gives at most the first n bytes. A file that can't be opened and an empty file both give an
// empty array, so comparing with a non-empty value such as "PK" also proves that the file exists.
QByteArray fileHead(const QString &path, int n = 4)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(n) : QByteArray();
}

} // namespace

class TestOutputs : public QObject {
    Q_OBJECT
private slots:
    void exportTargets_data();
    void exportTargets();
    void viewRowsStayOneLine_data() { test::addDialectRows(); }
    void viewRowsStayOneLine();
    void fullDiskIsAFailure();
    void summaryRefusesAnIdItCannotRead();
    void demoKilledHalfWayLeavesNothing();
};

// "target" is a keyword that exportTargets turns into a path. "reason" is a piece of the message
// expected on standard error; the rows that succeed leave it empty because it is not looked at for
// them.
void TestOutputs::exportTargets_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a new file") << "new" << 0 << "";
    QTest::newRow("an existing file is replaced") << "existing" << 0 << "";
    QTest::newRow("a symbolic link: the file it names") << "link" << 0 << "";
    QTest::newRow("the open database") << "database" << 1 << "正在使用的資料庫";
    QTest::newRow("a folder") << "folder" << 1 << "不是一般檔案";
    QTest::newRow("/dev/full") << "device" << 1 << "不是一般檔案";
    QTest::newRow("a pipe") << "fifo" << 1 << "不是一般檔案";
    QTest::newRow("a folder that does not exist") << "nowhere" << 1 << "不存在";
}

void TestOutputs::exportTargets()
{
    QFETCH(QString, target);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    // The URL starts with the seven characters "sqlite:", so mid(7) leaves the plain file path.
    const QString dbPath = url.mid(7);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("out.xlsx"));
    // path is what the command line gets, written is where the bytes must land. The two differ for
    // the link row alone.
    QString written = path;
    if (target == QLatin1String("existing")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    // The link holds the relative name real.xlsx, which resolves against the link's own folder, so
    // attendctl has to follow it from there and not from its working directory.
    if (target == QLatin1String("link")) {
        written = dir.filePath(QStringLiteral("real.xlsx"));
        QFile f(written);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old");
        f.close();
        QVERIFY(QFile::link(QStringLiteral("real.xlsx"), path));
    }
    if (target == QLatin1String("database")) path = dbPath;
    if (target == QLatin1String("folder")) path = dir.path();
    if (target == QLatin1String("device")) path = QStringLiteral("/dev/full");
    // No process reads this pipe. Opening it for writing would block, so the refusal has to come
    // before the open.
    if (target == QLatin1String("fifo")) QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    if (target == QLatin1String("nowhere")) path = dir.filePath(QStringLiteral("no such folder/out.xlsx"));
    // Up to the first MiB of the database is kept for comparison, because in the "database" row
    // the export target is this very file.
    const QByteArray dbBefore = fileHead(dbPath, 1 << 20);
    const auto r =
        runAttendctl({QStringLiteral("--db"), url, QStringLiteral("export"), QStringLiteral("--from"), QStringLiteral("2024-03-01"), QStringLiteral("--to"),
                      QStringLiteral("2024-03-31"), QStringLiteral("--option"), QStringLiteral("4"), QStringLiteral("--out"), path},
                     20000);
    QCOMPARE(r.exitCode, exitCode);
    // Checked for the successful rows too: an export reads the database and must not change it.
    QCOMPARE(fileHead(dbPath, 1 << 20), dbBefore);
    if (exitCode == 0) {
        // Standard output names the file really written: for the link row that is real.xlsx, not
        // the out.xlsx that was asked for.
        QCOMPARE(r.out, written + QLatin1Char('\n'));
        QCOMPARE(fileHead(written, 2), QByteArray("PK")); // a zip: the workbook
        // Renaming a finished file over the link would leave a regular file here and real.xlsx
        // with its old content.
        if (target == QLatin1String("link")) QVERIFY(QFileInfo(path).isSymLink());
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.part")}, QDir::Files), QStringList{});
        return;
    }
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.contains(reason), qPrintable(r.err));
    QCOMPARE(r.err.count(QLatin1Char('\n')), 1); // one line: no message of the library's own
    // Run as root, a rename onto /dev/full would replace the device with a regular file; this
    // shows that it has not happened.
    QVERIFY(QFileInfo(QStringLiteral("/dev/full")).isSymLink() || !QFileInfo(QStringLiteral("/dev/full")).isFile());
    if (target == QLatin1String("fifo")) QVERIFY(!QFileInfo(path).isFile());
}

void TestOutputs::viewRowsStayOneLine()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    // The values hold a tab, a line feed, a backslash and a carriage return, each of which could
    // break a row or make it ambiguous. They are bound as parameters, so they reach the table
    // unaltered in both dialects.
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum) VALUES (?, ?, ?, ?, ?, ?)"),
                      {QStringLiteral("000001"), QStringLiteral("名\t字\n二行"), QStringLiteral("部\\門\r"), cn->dayParam(QDate(2024, 3, 5)),
                       QStringLiteral("08:00:00[1] "), QStringLiteral("1")}));
    const auto r = runAttendctl({QStringLiteral("--db"), url, QStringLiteral("view"), QStringLiteral("--from"), QStringLiteral("2024-03-01"),
                                 QStringLiteral("--to"), QStringLiteral("2024-03-31"), QStringLiteral("--option"), QStringLiteral("1")});
    QCOMPARE(r.exitCode, 0);
    // Tab, line feed and carriage return come out as \t, \n and \r, and a backslash is doubled, so
    // a reader can tell an escaped tab from a backslash followed by t. The trailing space of
    // EmpInOut is kept.
    QCOMPARE(r.out, QStringLiteral("000001\t名\\t字\\n二行\t部\\\\門\\r\t2024-03-05\t08:00:00[1] \t1\n"));
}

void TestOutputs::fullDiskIsAFailure()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    // One row is needed: with an empty result there would be nothing to write, and so no write to
    // fail.
    QVERIFY(test::run(
        *cn, QStringLiteral("INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum) VALUES ('000001', 'x', 'y', '2024-03-05', 'z', '1')")));
    QProcess p;
    // Writes to /dev/full fail with "no space left". A row this short may sit in a buffer until
    // the final flush, so the exit code has to take that flush into account.
    p.setStandardOutputFile(QStringLiteral("/dev/full"));
    p.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, QStringLiteral("view"), QStringLiteral("--from"), QStringLiteral("2024-03-01"),
                                                QStringLiteral("--to"), QStringLiteral("2024-03-31"), QStringLiteral("--option"), QStringLiteral("1")});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains(QStringLiteral("標準輸出")));
}

void TestOutputs::summaryRefusesAnIdItCannotRead()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    // The first six characters of 10000199 are 100001, the ID of another employee. Cutting the ID
    // to six would silently summarise the wrong person.
    QVERIFY(test::insertRows(
        *cn, QStringLiteral("PersInfo"), {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee")},
        {{QStringLiteral("100001"), QStringLiteral("C1"), QStringLiteral("甲")}, {QStringLiteral("10000199"), QStringLiteral("C2"), QStringLiteral("乙")}}));
    const auto r = runAttendctl({QStringLiteral("--db"), url, QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2024-03-01"),
                                 QStringLiteral("--to"), QStringLiteral("2024-03-02"), QStringLiteral("--emp"), QStringLiteral("10000199")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QLatin1String("10000199")), qPrintable(r.err));
    // The refusal comes before any row is written, for either employee.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM EmpSheet")).field(0).toInt(), 0);
}

void TestOutputs::demoKilledHalfWayLeavesNothing()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("demo.db"));
    QProcess p;
    // 50000 employees keep the command busy long enough to be caught in the middle of its work.
    p.start(qEnvironmentVariable("ATTENDCTL"),
            {QStringLiteral("--db"), db, QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("50000"), QStringLiteral("--no-terminals")});
    QVERIFY(p.waitForStarted());
    // Killed once it has written part of the installation.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(db + QStringLiteral("-journal")).exists() && QFileInfo(db).size() > (1 << 20), 60000);
    ::kill(pid_t(p.processId()), SIGKILL);
    // SIGKILL can't be handled, so attendctl has no chance to tidy up, and the journal stays
    // beside a partly written database.
    QVERIFY(p.waitForFinished(10000));
    // SQLite rolls the leftover journal back when the file is next used. The second demo then
    // finds an empty database and reports exactly its own 20 employees.
    const auto again =
        runAttendctl({QStringLiteral("--db"), db, QStringLiteral("demo"), QStringLiteral("--staff"), QStringLiteral("20"), QStringLiteral("--no-terminals")});
    QCOMPARE(again.exitCode, 0);
    QVERIFY(again.out.contains(QLatin1String("PersInfo rows=20\n")));
}

QTEST_GUILESS_MAIN(TestOutputs)
#include "tst_outputs.moc"
