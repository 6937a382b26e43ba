// Record lines into InOutReco: the parser's edge cases as one table, the
// storing and failure rules on both databases, and the terminal collection.
#include "support/testdb.h"

#include "common/core/paths.h"
#include "common/core/recoimport.h"
#include "terminal/collect.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace att;

namespace {

QString writeFile(QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}

// Stored rows as "addr|card|day|moment", ordered.
QStringList stored(Connection &cn)
{
    QStringList out;
    ResultSet rs = test::query(cn, QStringLiteral("SELECT MachAddr, cardid, datadate, datatime FROM InOutReco ORDER BY datatime, cardid"));
    for (const auto &r : rs.rows())
        out << QStringLiteral("%1|%2|%3|%4")
                   .arg(r[0].toString(), r[1].toString(), dayFromVariant(r[2]).toString(Qt::ISODate),
                        momentFromVariant(r[3]).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    return out;
}

// A terminal link whose answers a test sets.
class FakeLink : public TerminalLink {
public:
    bool portOk = true;
    bool downloads = true;
    QByteArray fileContent; // written to SourceRecordSet.txt when not empty
    bool writeFile = false;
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

class TestImport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void parseLine_data();
    void parseLine();
    void storingRule_data() { test::addDialectRows(); }
    void storingRule();
    void stopsAtBadLineKeepingEarlierRows_data();
    void stopsAtBadLineKeepingEarlierRows();
    void lineEnds_data();
    void lineEnds();
    void missingFileNamesIt_data() { test::addDialectRows(); }
    void missingFileNamesIt();
    void bothPatternsStoreTheSameMoment_data() { test::addDialectRows(); }
    void bothPatternsStoreTheSameMoment();
    void batchesAndCounters_data() { test::addDialectRows(); }
    void batchesAndCounters();
    void bulkPathKeepsOneRowPerPunch_data();
    void bulkPathKeepsOneRowPerPunch();
    void refusedRowStopsAtItsLine_data();
    void refusedRowStopsAtItsLine();
    void collection_data() { test::addDialectRows(); }
    void collection();
    void simulatorAndExternalLinks_data() { test::addDialectRows(); }
    void simulatorAndExternalLinks();
};

void TestImport::initTestCase()
{
    static QTemporaryDir source;
    qputenv("ATTENDANCE_SOURCE_DIR", source.path().toUtf8());
}

void TestImport::parseLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("expect"); // addr|card|day|moment, or the reason's key word
    QTest::newRow("example") << "0A1234562403050830" << true << "0A|123456|2024-03-05|2024-03-05 08:30";
    QTest::newRow("lower-case address kept as text") << "0a1234562403050830" << true << "0a|123456|2024-03-05|2024-03-05 08:30";
    QTest::newRow("year 99 is 2099") << "FF1234569912312359" << true << "FF|123456|2099-12-31|2099-12-31 23:59";
    QTest::newRow("year 00 is 2000") << "010000010001010000" << true << "01|000001|2000-01-01|2000-01-01 00:00";
    QTest::newRow("year 00 is 2000, so 29 February exists") << "010000010002290000" << true << "01|000001|2000-02-29|2000-02-29 00:00";
    QTest::newRow("a 16-character line is too short") << "0100000100022900" << false << "18";
    QTest::newRow("card with spaces") << "01 12 4 2403050830" << true << "01| 12 4 |2024-03-05|2024-03-05 08:30";
    QTest::newRow("beyond 18 characters ignored") << "0A1234562403050830XYZ 99" << true << "0A|123456|2024-03-05|2024-03-05 08:30";
    QTest::newRow("month 13") << "0A1234562413050830" << false << "月份 13";
    QTest::newRow("day 30 of February") << "0A1234562402300830" << false << "日 30";
    QTest::newRow("hour 24") << "0A1234562403052400" << false << "24:00";
    QTest::newRow("minute 60") << "0A1234562403050860" << false << "08:60";
    QTest::newRow("letters in the date") << "0A12345624O3050830" << false << "不是數字";
    QTest::newRow("empty line") << "" << false << "空行";
}

void TestImport::parseLine()
{
    QFETCH(QString, line);
    QFETCH(bool, ok);
    QFETCH(QString, expect);
    for (const QString &pattern : {terminalPattern(), textFilePattern()}) {
        RecoRecord r;
        QString why;
        QCOMPARE(ParseRecoLine(line, pattern, &r, &why), ok);
        if (ok)
            QCOMPARE(QStringList({r.addr, r.cardid, r.datadate, r.moment.toString(QStringLiteral("yyyy-MM-dd HH:mm"))}).join(QLatin1Char('|')), expect);
        else
            QVERIFY2(why.contains(expect), qPrintable(why));
    }
    QCOMPARE(recoAddress(QStringLiteral("FF")), 255);
    QCOMPARE(recoAddress(QStringLiteral("0a")), 10);
    QCOMPARE(recoAddress(QStringLiteral("G1")), -1);
    QCOMPARE(recoAddress(QStringLiteral(" 1")), -1);
}

void TestImport::storingRule()
{
    ATT_OPEN_DB(cn);
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("a.txt"),
                                   "0A1234562403050830\r\n"
                                   "0A1234562403050830\r\n" // the same line again
                                   "FF1234562403050830\r\n" // same card and minute, other terminal
                                   "0a1234562403051730\r\n"
                                   "01 12 4 2403050900 junk\r\n" // spaces in the card, tail ignored
                                   "G11234562403050830\r\n");    // bad address, but already stored
    ImportOutcome r = ImportRecoFile(*cn, path, textFilePattern());
    QVERIFY2(!r.error, qPrintable(r.error.text));
    QCOMPARE(r.linesRead, 6);
    QCOMPARE(r.added, 3);
    QCOMPARE(stored(*cn), (QStringList{QStringLiteral("10|123456|2024-03-05|2024-03-05 08:30:00"), QStringLiteral("1| 12 4 |2024-03-05|2024-03-05 09:00:00"),
                                       QStringLiteral("10|123456|2024-03-05|2024-03-05 17:30:00")}));
    // A second import adds nothing and still reads every line.
    r = ImportRecoFile(*cn, path, terminalPattern());
    QCOMPARE(r.linesRead, 6);
    QCOMPARE(r.added, 0);
    QVERIFY(!r.error);
    // An empty file.
    r = ImportRecoFile(*cn, writeFile(dir, QStringLiteral("empty.txt"), ""), textFilePattern());
    QCOMPARE(r.linesRead, 0);
    QCOMPARE(r.added, 0);
    QVERIFY(!r.error);
}

void TestImport::stopsAtBadLineKeepingEarlierRows_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QByteArray>("bad");
    QTest::addColumn<QString>("reason");
    for (const QString &d : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        QTest::newRow(qPrintable(d + QStringLiteral(" month 13"))) << d << QByteArray("0A1234562413050830") << QStringLiteral("月份 13");
        QTest::newRow(qPrintable(d + QStringLiteral(" empty line"))) << d << QByteArray("") << QStringLiteral("空行");
        QTest::newRow(qPrintable(d + QStringLiteral(" new record with address G1"))) << d << QByteArray("G19999992403050830") << QStringLiteral("G1");
    }
}

void TestImport::stopsAtBadLineKeepingEarlierRows()
{
    QFETCH(QByteArray, bad);
    QFETCH(QString, reason);
    ATT_OPEN_DB(cn);
    QTemporaryDir dir;
    QByteArray content;
    for (int i = 0; i < 56; ++i)
        content += "01" + QByteArray::number(100000 + i) + "240305" + QStringLiteral("%1\n").arg(800 + i % 50, 4, 10, QLatin1Char('0')).toLatin1();
    content += bad + "\n0A7777772403050830\n";
    const QString path = writeFile(dir, QStringLiteral("bad lines.txt"), content);
    const ImportOutcome r = ImportRecoFile(*cn, path, textFilePattern());
    QVERIFY(r.error);
    QCOMPARE(r.failedLine, 57);
    QVERIFY2(r.error.text.contains(path) && r.error.text.contains(QStringLiteral("第 57 行")) && r.error.text.contains(reason), qPrintable(r.error.text));
    QCOMPARE(r.linesRead, 56);
    QCOMPARE(r.added, 56);
    QCOMPARE(stored(*cn).size(), 56); // nothing after the bad line
}

void TestImport::lineEnds_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("added");
    QTest::addColumn<bool>("ok");
    QTest::newRow("LF") << QByteArray("0A1234562403050830\n0A1234562403050831\n") << 2 << 2 << true;
    QTest::newRow("CR LF, no end on the last line") << QByteArray("0A1234562403050830\r\n0A1234562403050831") << 2 << 2 << true;
    QTest::newRow("lone CR") << QByteArray("0A1234562403050830\r0A1234562403050831\r0A1234562403050832\r") << 3 << 3 << true;
    QTest::newRow("blank line between CR LF lines stops") << QByteArray("0A1234562403050830\r\n\r\n0A1234562403050831\r\n") << 1 << 1 << false;
    QTest::newRow("a long tail is ignored") << QByteArray("0A1234562403050830") + QByteArray(60000, 'x') + "\n0A1234562403050831\n" << 2 << 2 << true;
    // No record line comes near 64 KiB: such input is no record file.
    QTest::newRow("a megabyte on one line stops at that line")
        << QByteArray("0A1234562403050830\n0A1234562403050831") + QByteArray(1 << 20, 'x') + "\n0A1234562403050832\n"
        << 1 << 1 << false;
}

void TestImport::lineEnds()
{
    QFETCH(QByteArray, content);
    QFETCH(int, lines);
    QFETCH(int, added);
    QFETCH(bool, ok);
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    QVERIFY(cn);
    QTemporaryDir dir;
    const ImportOutcome r = ImportRecoFile(*cn, writeFile(dir, QStringLiteral("ends.txt"), content), textFilePattern());
    QCOMPARE(r.linesRead, lines);
    QCOMPARE(r.added, added);
    QCOMPARE(!r.error, ok);
}

void TestImport::missingFileNamesIt()
{
    ATT_OPEN_DB(cn);
    const ImportOutcome r = ImportRecoFile(*cn, QStringLiteral("/no/such/dir/records.txt"), textFilePattern());
    QVERIFY(r.error);
    QVERIFY(r.error.text.contains(QLatin1String("/no/such/dir/records.txt")));
    QCOMPARE(r.linesRead, 0);
}

void TestImport::bothPatternsStoreTheSameMoment()
{
    ATT_OPEN_DB(cn);
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("a.txt"), "0A1234562403050830\n0B1234562403050831\n");
    QCOMPARE(ImportRecoFile(*cn, path, textFilePattern()).added, 2);
    const ImportOutcome again = ImportRecoFile(*cn, path, terminalPattern());
    QCOMPARE(again.added, 0);
    QCOMPARE(again.linesRead, 2);
}

void TestImport::batchesAndCounters()
{
    ATT_OPEN_DB(cn);
    QTemporaryDir dir;
    // Several transactions' worth of lines (and more than a 16-bit counter
    // holds), a line of the first transaction again, then a bad line: the
    // rows before it are kept, each exactly once.
    QByteArray content;
    content.reserve(250003 * 20);
    int n = 0;
    for (int card = 0; card < 2500; ++card)
        for (int m = 0; m < 100; ++m, ++n)
            content += "01" + QStringLiteral("%1").arg(card, 6, 10, QLatin1Char('0')).toLatin1() + "240305" +
                       QStringLiteral("%1%2\n").arg(7 + m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0')).toLatin1();
    content += "010000002403050700\n";
    content += "01000001241305\n";
    content += "010099992403050700\n";
    const QString path = writeFile(dir, QStringLiteral("big.txt"), content);
    qint64 ticks = 0;
    const ImportOutcome r = ImportRecoFile(*cn, path, terminalPattern(), [&] { ++ticks; });
    QVERIFY(r.error);
    QCOMPARE(r.failedLine, 250002);
    QCOMPARE(r.linesRead, 250001);
    QCOMPARE(r.added, 250000);
    QCOMPARE(ticks, 250001);
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")).field(0).toLongLong(), 250000);
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco WHERE cardid = '009999'")).field(0).toLongLong(), 0);
}

void TestImport::bulkPathKeepsOneRowPerPunch_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<bool>("uniqueIndex");
    for (const char *d : {"sqlite", "postgresql"})
        for (bool index : {true, false})
            QTest::newRow(
                qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(d), index ? QStringLiteral("with the unique index") : QStringLiteral("without it"))))
                << QString::fromLatin1(d) << index;
}

// Three transactions' worth of lines, some already stored and one repeated
// (from another terminal) in the last transaction: each punch once, the
// first one read kept, and on PostgreSQL every statement through the bulk
// path (a fallback to row by row would hide a fault of the bulk statement).
void TestImport::bulkPathKeepsOneRowPerPunch()
{
    ATT_OPEN_DB(cn);
    QFETCH(bool, uniqueIndex);
    if (!uniqueIndex) QVERIFY(test::run(*cn, QStringLiteral("DROP INDEX InOutReco_card_time")));
    const auto line = [](int addr, int card, int m) {
        return QStringLiteral("%1%2").arg(addr, 2, 16, QLatin1Char('0')).arg(card, 6, 10, QLatin1Char('0')).toLatin1() + "240305" +
               QStringLiteral("%1%2\n").arg(7 + m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0')).toLatin1();
    };
    QTemporaryDir dir;
    QByteArray content;
    for (int card = 0; card < 200; ++card)
        for (int m = 0; m < 60; ++m)
            content += line(1, card, m);
    content += line(0xFE, 0, 0);
    // Already stored: the first and the last cards' first punches.
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (1, '000000', ?, ?), (1, '000199', ?, ?)"),
                      {QDate(2024, 3, 5), cn->momentParam(QDateTime(QDate(2024, 3, 5), QTime(7, 0))), QDate(2024, 3, 5),
                       cn->momentParam(QDateTime(QDate(2024, 3, 5), QTime(7, 0)))}));
    // Two cards belong to staff: one in the first transaction (some of its
    // punches already stored), one in the second (all of its added).
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO PersInfo (EmpID, Employee, CardID) VALUES ('E1', 'A', '000010'), ('E2', 'B', '000100')")));
    const ImportOutcome r = ImportRecoFile(*cn, writeFile(dir, QStringLiteral("three.txt"), content), terminalPattern());
    QVERIFY2(!r.error, qPrintable(r.error.text));
    QCOMPARE(r.linesRead, 12001);
    QCOMPARE(r.added, 11998);
    QCOMPARE(r.unknownCards, 11998 - 120);
    QCOMPARE(r.rowByRowFallbacks, 0);
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")).field(0).toLongLong(), 12000);
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco WHERE MachAddr = 254")).field(0).toLongLong(), 0);
}

void TestImport::refusedRowStopsAtItsLine_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<int>("card");
    // The first of three transactions (on PostgreSQL its statement is still
    // running while the next lines are read) and the last one.
    for (const char *d : {"sqlite", "postgresql"})
        for (int card : {50, 190})
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(d), card == 50 ? QStringLiteral("first batch") : QStringLiteral("last batch"))))
                << QString::fromLatin1(d) << card;
}

// A record the database refuses stops the import at its own line: every
// line before it is stored, in whichever transaction, and none after it.
void TestImport::refusedRowStopsAtItsLine()
{
    ATT_OPEN_DB(cn);
    QFETCH(int, card);
    const QString bad = QStringLiteral("%1").arg(card, 6, 10, QLatin1Char('0'));
    QVERIFY(test::execAll(*cn, test::isSqlite(*cn) ? QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON InOutReco WHEN NEW.cardid = '%1' "
                                                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                                         .arg(bad)
                                                   : QStringLiteral("ALTER TABLE InOutReco ADD CONSTRAINT refuse CHECK (cardid <> '%1')").arg(bad)));
    QTemporaryDir dir;
    QByteArray content;
    for (int c = 0; c < 200; ++c)
        for (int m = 0; m < 60; ++m)
            content += "01" + QStringLiteral("%1").arg(c, 6, 10, QLatin1Char('0')).toLatin1() + "240305" +
                       QStringLiteral("%1%2\n").arg(7 + m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0')).toLatin1();
    const ImportOutcome r = ImportRecoFile(*cn, writeFile(dir, QStringLiteral("refused.txt"), content), terminalPattern());
    const qint64 badLine = card * 60 + 1;
    QVERIFY(r.error);
    QVERIFY2(r.error.text.contains(QStringLiteral("第 %1 行").arg(badLine)), qPrintable(r.error.text));
    QVERIFY2(!r.error.text.contains(QStringLiteral("無法保存")), qPrintable(r.error.text));
    QCOMPARE(r.failedLine, badLine);
    QCOMPARE(r.linesRead, badLine - 1);
    QCOMPARE(r.added, badLine - 1);
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")).field(0).toLongLong(), badLine - 1);
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT max(cardid) FROM InOutReco")).field(0).toString(),
             QStringLiteral("%1").arg(card - 1, 6, 10, QLatin1Char('0')));
}

void TestImport::collection()
{
    ATT_OPEN_DB(cn);
    FakeLink link;
    QStringList statuses, messages;
    CollectHooks hooks;
    hooks.status = [&](const QString &t) { statuses << t; };
    hooks.notice = [&](CollectNotice kind, const QString &t) { messages << QString::number(int(kind)) + QLatin1Char(':') + t; };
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
    link.downloads = false;
    r = collect(5, 2);
    QVERIFY(messages.isEmpty());
    QCOMPARE(statuses.last(), QStringLiteral("機器[5]數據采集失敗......"));

    link.downloads = true;
    QFile::remove(sourceRecordSetPath());
    r = collect(12, 2);
    QCOMPARE(messages, QStringList{QStringLiteral("1:考勤機：[12]沒有數據可采集!")});
    QCOMPARE(statuses.last(), QStringLiteral("機器[12]的任務處理中止。"));

    link.writeFile = true;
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
    r = collect(12, 2);
    QVERIFY(r.error);
    QVERIFY(r.error.text.contains(QStringLiteral("第 2 行")));
    QCOMPARE(statuses.last(), QStringLiteral("正在進行機器[12]的數據采集......"));
    QCOMPARE(stored(*cn).size(), 3);
}

void TestImport::simulatorAndExternalLinks()
{
    ATT_OPEN_DB(cn);
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("terminals/COM1")));
    writeFile(dir, QStringLiteral("terminals/COM1/3.txt"), "031234562403050830\r\n");
    SimulatorLink sim(dir.filePath(QStringLiteral("terminals")));
    const Download noPort = sim.download(3, 2);
    QVERIFY(!noPort.ok && noPort.portFailed);
    QCOMPARE(noPort.error, QStringLiteral("沒有串口 COM2"));
    QVERIFY(sim.download(3, 1).ok);
    QVERIFY(QFile::exists(sourceRecordSetPath()));
    QVERIFY(sim.download(4, 1).ok); // a terminal without records leaves no file
    QVERIFY(!QFile::exists(sourceRecordSetPath()));

    // A site's download tool: run without a shell, arguments apart.
    const QString tool = writeFile(dir, QStringLiteral("download tool.sh"),
                                   "#!/bin/sh\n"
                                   "[ \"$1\" = 2 ] || { echo \"bad port $1\" >&2; exit 3; }\n"
                                   "printf '%02X1234562403051000\\r\\n' \"$2\" > \"$3\"\n");
    QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ExternalLink ext(tool, 10);
    QVERIFY(ext.download(7, 2).ok);
    QStringList statuses;
    CollectHooks hooks;
    hooks.status = [&](const QString &t) { statuses << t; };
    const CollectOutcome r = collectTerminal(*cn, ext, 7, 2, hooks);
    QCOMPARE(statuses.last(), QStringLiteral("機器[7]數據采集成功,記錄總數：1,正確處理記錄數：1"));
    QVERIFY(r.collected);
    const Download bad = ext.download(7, 9);
    QVERIFY(!bad.ok && bad.portFailed);
    QVERIFY2(bad.error.contains(QLatin1String("bad port 9")), qPrintable(bad.error));
}

QTEST_GUILESS_MAIN(TestImport)
#include "tst_import.moc"
