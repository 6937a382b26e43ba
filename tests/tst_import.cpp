// Record lines into InOutReco, in process and through the real attendctl:
// the parser's edge cases as one table, the storing and failure rules on
// every shape of table and both databases, imports side by side, and input
// that is no record file ending at once.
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

// Compares neighbours only, so equal strings are found only when they stand next to each other:
// the list must be sorted. Starting at index 1 makes an empty list or a single entry return false.
bool hasDuplicates(const QStringList &sorted)
{
    for (qsizetype i = 1; i < sorted.size(); ++i)
        if (sorted[i] == sorted[i - 1]) return true;
    return false;
}

} // namespace

// Qt Test runs the private slots in declaration order and calls each test once for every row its
// `_data` slot adds. The class has no fields, so nothing passes from one test to the next through
// the object. The early tests call the parser and `ImportRecoFile` in process; the last three run
// attendctl as a separate process and look at the result through their own connection.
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
    void storingRuleOnEveryShape_data();
    void storingRuleOnEveryShape();
    void parallelImportsOfOverlappingFiles_data();
    void parallelImportsOfOverlappingFiles();
    void inputThatIsNoRecordFile_data();
    void inputThatIsNoRecordFile();
};

// Qt Test calls this before the other slots, so the variable is set before any import runs and
// child processes inherit it. The folder is static because a local `QTemporaryDir` would delete it
// on return, leaving the variable pointing at nothing.
void TestImport::initTestCase()
{
    static QTemporaryDir source;
    qputenv("ATTENDANCE_SOURCE_DIR", source.path().toUtf8());
}

// A record is 18 characters: 2 of address, 6 of card, then yyMMddHHmm. "0A1234562403050830" splits
// into 0A, 123456, 24-03-05 and 08:30. Rows with ok = false give only a piece of the reason, so
// the rest of the message may change without breaking them.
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
    // The card is kept exactly as its six columns stand, spaces included. Trimming it would turn "
    // 12 4 " into a different card.
    QTest::newRow("card with spaces") << "01 12 4 2403050830" << true << "01| 12 4 |2024-03-05|2024-03-05 08:30";
    QTest::newRow("beyond 18 characters ignored") << "0A1234562403050830XYZ 99" << true << "0A|123456|2024-03-05|2024-03-05 08:30";
    // Each bad date part must be refused by name rather than rolled over into the next year,
    // month, day or hour.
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
    // Both patterns must accept, refuse and split every line alike, so each row is checked against
    // each of them.
    for (const QString &pattern : {terminalPattern(), textFilePattern()}) {
        RecoRecord r;
        QString why;
        QCOMPARE(ParseRecoLine(line, pattern, &r, &why), ok);
        // Joining the four fields lets one comparison cover them all, and a failure prints the
        // whole record.
        if (ok)
            QCOMPARE(QStringList({r.addr, r.cardid, r.datadate, r.moment.toString(QStringLiteral("yyyy-MM-dd HH:mm"))}).join(QLatin1Char('|')), expect);
        else
            QVERIFY2(why.contains(expect), qPrintable(why));
    }
    // The address is two hexadecimal digits in either case, and -1 means it is not one. The
    // leading space matters: `QString::toInt` alone skips white space and would read " 1" as 1.
    QCOMPARE(recoAddress(QStringLiteral("FF")), 255);
    QCOMPARE(recoAddress(QStringLiteral("0a")), 10);
    QCOMPARE(recoAddress(QStringLiteral("G1")), -1);
    QCOMPARE(recoAddress(QStringLiteral(" 1")), -1);
}

// A punch is identified by card and minute, not by terminal. Of the six lines, the first, fourth
// and fifth are new; the second and third repeat the first one's card and minute. The sixth has
// the address G1, yet passes because its punch is already stored, so a bad address matters only
// for a record that would be added.
void TestImport::storingRule()
{
    ATT_OPEN_DB(cn);
    QTemporaryDir dir;
    const QString path = test::writeFileIn(dir, QStringLiteral("a.txt"),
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
    // The rows are expected in order of time, not of the file: the 09:00 punch is the fifth line
    // but comes before the 17:30 one from the fourth. Addresses are stored as numbers, so 0A and
    // 0a both become 10.
    QCOMPARE(test::storedRows(*cn),
             (QStringList{QStringLiteral("10|123456|2024-03-05|2024-03-05 08:30:00"), QStringLiteral("1| 12 4 |2024-03-05|2024-03-05 09:00:00"),
                          QStringLiteral("10|123456|2024-03-05|2024-03-05 17:30:00")}));
    // A second import adds nothing and still reads every line.
    r = ImportRecoFile(*cn, path, terminalPattern());
    QCOMPARE(r.linesRead, 6);
    QCOMPARE(r.added, 0);
    QVERIFY(!r.error);
    // An empty file.
    r = ImportRecoFile(*cn, test::writeFileIn(dir, QStringLiteral("empty.txt"), ""), textFilePattern());
    QCOMPARE(r.linesRead, 0);
    QCOMPARE(r.added, 0);
    QVERIFY(!r.error);
}

// Each case is a different way for a line to fail: a date that does not parse, no text at all, and
// a line that parses but has an unusable address. The G1 line uses card 999999, which is not
// stored; with a stored punch the same address would be passed over, as in `storingRule`.
void TestImport::stopsAtBadLineKeepingEarlierRows_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QByteArray>("bad");
    QTest::addColumn<QString>("reason");
    test::caseOnEachEngine(QStringLiteral("month 13"), QByteArray("0A1234562413050830"), QStringLiteral("月份 13"));
    test::caseOnEachEngine(QStringLiteral("empty line"), QByteArray(""), QStringLiteral("空行"));
    test::caseOnEachEngine(QStringLiteral("new record with address G1"), QByteArray("G19999992403050830"), QStringLiteral("G1"));
}

void TestImport::stopsAtBadLineKeepingEarlierRows()
{
    QFETCH(QByteArray, bad);
    QFETCH(QString, reason);
    ATT_OPEN_DB(cn);
    QTemporaryDir dir;
    QByteArray content;
    // Each of the 56 good lines has its own card, so none is a repeat and added must equal lines
    // read. The times run from 0800 to 0849 and then start again at 0800.
    for (int i = 0; i < 56; ++i)
        content += "01" + QByteArray::number(100000 + i) + "240305" + QStringLiteral("%1\n").arg(800 + i % 50, 4, 10, QLatin1Char('0')).toLatin1();
    // The good line after the bad one is there to catch an import that carries on: it would leave
    // 57 rows instead of 56.
    content += bad + "\n0A7777772403050830\n";
    const QString path = test::writeFileIn(dir, QStringLiteral("bad lines.txt"), content);
    const ImportOutcome r = ImportRecoFile(*cn, path, textFilePattern());
    QVERIFY(r.error);
    // `failedLine` counts from 1 and `linesRead` leaves the failing line out, so 56 good lines
    // give 57 and 56.
    QCOMPARE(r.failedLine, 57);
    QVERIFY2(r.error.text.contains(path) && r.error.text.contains(QStringLiteral("第 57 行")) && r.error.text.contains(reason), qPrintable(r.error.text));
    QCOMPARE(r.linesRead, 56);
    QCOMPARE(r.added, 56);
    QCOMPARE(test::storedRows(*cn).size(), 56); // nothing after the bad line
}

// LF, CR LF and a lone CR each end a line, and the last line needs no end. CR LF must count as one
// end: taken as two, it would produce an empty line after every record, and an empty line stops
// the import.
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
    // This tail of 60000 characters stays below 64 KiB (65536), so the line still counts as a
    // record with its tail ignored. The megabyte line in the next case goes over it and fails,
    // although its first 18 characters are a good record.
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
    const ImportOutcome r = ImportRecoFile(*cn, test::writeFileIn(dir, QStringLiteral("ends.txt"), content), textFilePattern());
    QCOMPARE(r.linesRead, lines);
    QCOMPARE(r.added, added);
    // Counts are compared before the error flag because a failing case still stores what came
    // before: the blank line case reads and adds one record, then reports an error.
    QCOMPARE(!r.error, ok);
}

// A file that cannot be opened is reported through the outcome like any other failure, with the
// path in the text and no line counted.
void TestImport::missingFileNamesIt()
{
    ATT_OPEN_DB(cn);
    const ImportOutcome r = ImportRecoFile(*cn, QStringLiteral("/no/such/dir/records.txt"), textFilePattern());
    QVERIFY(r.error);
    QVERIFY(r.error.text.contains(QLatin1String("/no/such/dir/records.txt")));
    QCOMPARE(r.linesRead, 0);
}

// The second import uses the other pattern on the same file. If the two read a minute differently,
// or stored it in different forms, the lines would look new and added would not be 0.
void TestImport::bothPatternsStoreTheSameMoment()
{
    ATT_OPEN_DB(cn);
    QTemporaryDir dir;
    const QString path = test::writeFileIn(dir, QStringLiteral("a.txt"), "0A1234562403050830\n0B1234562403050831\n");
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
    // 250000 generated lines plus the three appended below, at 18 characters and a line feed each;
    // 20 bytes a line leaves a little room and avoids regrowing the buffer.
    content.reserve(250003 * 20);
    int n = 0;
    // 2500 cards with 100 minutes each give 250000 different punches. Minutes run past the hour: m
    // = 99 becomes 7 + 1 = 08 and 99 % 60 = 39, so the last time is 08:39.
    for (int card = 0; card < 2500; ++card)
        for (int m = 0; m < 100; ++m, ++n)
            content += "01" + QStringLiteral("%1").arg(card, 6, 10, QLatin1Char('0')).toLatin1() + "240305" +
                       QStringLiteral("%1%2\n").arg(7 + m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0')).toLatin1();
    content += "010000002403050700\n";
    content += "01000001241305\n";
    content += "010099992403050700\n";
    const QString path = test::writeFileIn(dir, QStringLiteral("big.txt"), content);
    qint64 ticks = 0;
    const ImportOutcome r = ImportRecoFile(*cn, path, terminalPattern(), [&] { ++ticks; });
    QVERIFY(r.error);
    QCOMPARE(r.failedLine, 250002);
    QCOMPARE(r.linesRead, 250001);
    QCOMPARE(r.added, 250000);
    // The callback runs once for each line read, repeats included, but not for the line that
    // fails.
    QCOMPARE(ticks, 250001);
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")).field(0).toLongLong(), 250000);
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco WHERE cardid = '009999'")).field(0).toLongLong(), 0);
}

// Without the unique index the database itself accepts a second row for the same punch, so the
// import alone has to keep repeats out. The expected counts are the same in both cases.
void TestImport::bulkPathKeepsOneRowPerPunch_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<bool>("uniqueIndex");
    for (bool index : {true, false})
        test::caseOnEachEngine(index ? QStringLiteral("with the unique index") : QStringLiteral("without it"), index);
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
    // Builds one record line with the address in hexadecimal and the time counted in minutes from
    // 07:00: `line(0xFE, 0, 0)` gives "fe0000002403050700".
    const auto line = [](int addr, int card, int m) {
        return QStringLiteral("%1%2").arg(addr, 2, 16, QLatin1Char('0')).arg(card, 6, 10, QLatin1Char('0')).toLatin1() + "240305" +
               QStringLiteral("%1%2\n").arg(7 + m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0')).toLatin1();
    };
    QTemporaryDir dir;
    QByteArray content;
    for (int card = 0; card < 200; ++card)
        for (int m = 0; m < 60; ++m)
            content += line(1, card, m);
    // The same punch as the first line of the file, but from terminal 254. If it were stored, or
    // replaced the earlier row, the count for `MachAddr = 254` at the end would not be 0.
    content += line(0xFE, 0, 0);
    // Already stored: the first and the last cards' first punches.
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (1, '000000', ?, ?), (1, '000199', ?, ?)"),
                      {QDate(2024, 3, 5), cn->momentParam(QDateTime(QDate(2024, 3, 5), QTime(7, 0))), QDate(2024, 3, 5),
                       cn->momentParam(QDateTime(QDate(2024, 3, 5), QTime(7, 0)))}));
    // Two cards belong to staff: one in the first transaction (some of its
    // punches already stored), one in the second (all of its added).
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO PersInfo (EmpID, Employee, CardID) VALUES ('E1', 'A', '000010'), ('E2', 'B', '000100')")));
    const ImportOutcome r = ImportRecoFile(*cn, test::writeFileIn(dir, QStringLiteral("three.txt"), content), terminalPattern());
    QVERIFY2(!r.error, qPrintable(r.error.text));
    QCOMPARE(r.linesRead, 12001);
    // 200 cards by 60 minutes make 12000 punches, and the extra line makes 12001 read. Two punches
    // are in the table beforehand, so 12000 - 2 = 11998 are added and the table ends with 12000
    // rows.
    QCOMPARE(r.added, 11998);
    // `unknownCards` counts added rows whose card belongs to nobody, not different cards. The
    // punches stored beforehand are for cards 000000 and 000199, so the two staff cards add all
    // their 60 lines each, and those 120 are taken off.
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
    for (int card : {50, 190})
        test::caseOnEachEngine(card == 50 ? QStringLiteral("first batch") : QStringLiteral("last batch"), card);
}

// A record the database refuses stops the import at its own line: every
// line before it is stored, in whichever transaction, and none after it.
void TestImport::refusedRowStopsAtItsLine()
{
    ATT_OPEN_DB(cn);
    QFETCH(int, card);
    const QString bad = QStringLiteral("%1").arg(card, 6, 10, QLatin1Char('0'));
    // Makes the database itself refuse one card, so the line parses well and fails only when it is
    // stored. SQLite cannot add a CHECK to an existing table, hence the trigger there. The card is
    // written into the SQL text because neither statement can take bound values.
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
    const ImportOutcome r = ImportRecoFile(*cn, test::writeFileIn(dir, QStringLiteral("refused.txt"), content), terminalPattern());
    const qint64 badLine = card * 60 + 1;
    QVERIFY(r.error);
    QVERIFY2(r.error.text.contains(QStringLiteral("第 %1 行").arg(badLine)), qPrintable(r.error.text));
    QVERIFY2(!r.error.text.contains(QStringLiteral("無法保存")), qPrintable(r.error.text));
    QCOMPARE(r.failedLine, badLine);
    QCOMPARE(r.linesRead, badLine - 1);
    QCOMPARE(r.added, badLine - 1);
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")).field(0).toLongLong(), badLine - 1);
    // Cards go up through the file and are padded to six digits, so the text maximum is the last
    // card stored: 000049 when card 50 is refused. A higher value would mean that a row after the
    // bad line was kept.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT max(cardid) FROM InOutReco")).field(0).toString(),
             QStringLiteral("%1").arg(card - 1, 6, 10, QLatin1Char('0')));
}

void TestImport::storingRuleOnEveryShape_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<bool>("bare");
    QTest::addColumn<QStringList>("earlier"); // moments stored before, in the forms another program wrote
    QTest::addColumn<bool>("twice");
    for (const bool bare : {false, true})
        for (const bool twice : {false, true})
            test::caseOnEachEngine(QStringLiteral("%1, %2").arg(bare ? QStringLiteral("no index") : QStringLiteral("schema of init"),
                                                                twice ? QStringLiteral("file twice") : QStringLiteral("repeated line")),
                                   bare, QStringList{}, twice);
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

// Runs the real program on the same database that `cn` has open, so the checks see what another
// process committed. The outcome must not depend on the index, on how earlier rows wrote their
// moments, or on a second run.
void TestImport::storingRuleOnEveryShape()
{
    QFETCH(QString, dialect);
    QFETCH(bool, bare);
    QFETCH(QStringList, earlier);
    QFETCH(bool, twice);
    if (dialect == QLatin1String("postgresql") && !test::pgAvailable()) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, !bare, &url);
    QVERIFY(cn);
    if (bare) QVERIFY(test::makeBareInOutReco(*cn));
    for (const QString &m : earlier)
        QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (9, '123456', '2024-03-05', ?)"), {m}));
    QTemporaryDir dir;
    // Minutes 30 to 33; 30 and 33 twice, 33 first from terminal 2.
    const QString file = test::writeFile(dir.filePath(QStringLiteral("r.txt")), test::punchLine(1, 123456, 30) + test::punchLine(1, 123456, 31) +
                                                                                    test::punchLine(1, 123456, 30) + test::punchLine(2, 123456, 33) +
                                                                                    test::punchLine(1, 123456, 32) + test::punchLine(1, 123456, 33));
    // The file holds four different minutes, and every earlier moment is one of them, so each
    // takes one away from what is added: 4 with an empty table, 4 - 3 = 1 with the three other
    // forms.
    const int expectAdded = 4 - int(earlier.size());
    // The second run finds all four punches stored and must report added=0 while still reading all
    // six lines.
    for (int run = 0; run < (twice ? 2 : 1); ++run) {
        const auto r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("import"), file}, {});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QStringLiteral("lines=6 added=%1\n").arg(run == 0 ? expectAdded : 0));
    }
    const QStringList p = test::storedPunches(*cn);
    QCOMPARE(p, (QStringList{QStringLiteral("123456|2024-03-05 08:30"), QStringLiteral("123456|2024-03-05 08:31"), QStringLiteral("123456|2024-03-05 08:32"),
                             QStringLiteral("123456|2024-03-05 08:33")}));
    // The same card and minute from two terminals: the line read first wins.
    if (earlier.isEmpty()) {
        ResultSet rs = test::query(*cn, QStringLiteral("SELECT MachAddr FROM InOutReco WHERE datatime = ?"),
                                   {cn->momentParam(QDateTime(QDate(2024, 3, 5), QTime(8, 33)))});
        QCOMPARE(rs.rows().value(0).value(0).toInt(), 2);
    }
}

void TestImport::parallelImportsOfOverlappingFiles_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<bool>("bare");
    for (const bool bare : {false, true})
        test::caseOnEachEngine(bare ? QStringLiteral("no index") : QStringLiteral("schema of init"), bare);
}

// Twelve processes import files that share most of their punches into one database at the same
// time. Each punch must end up stored once and be counted as added by exactly one process.
void TestImport::parallelImportsOfOverlappingFiles()
{
    QFETCH(QString, dialect);
    QFETCH(bool, bare);
    if (dialect == QLatin1String("postgresql") && !test::pgAvailable()) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, !bare, &url);
    QVERIFY(cn);
    if (bare) QVERIFY(test::makeBareInOutReco(*cn));
    // 40 cards x 60 minutes; each file holds two thirds of them, shuffled.
    QList<QByteArray> universe;
    for (int card = 0; card < 40; ++card)
        for (int m = 0; m < 60; ++m)
            universe << test::punchLine(1 + card % 3, 100000 + card, m);
    QTemporaryDir dir;
    // A fixed seed makes a failing run repeatable on the same build.
    QRandomGenerator rng(20261216);
    QSet<QByteArray> union_;
    QList<QProcess *> jobs;
    const int files = 12;
    for (int i = 0; i < files; ++i) {
        QList<QByteArray> lines;
        for (const QByteArray &l : universe)
            if (rng.bounded(3) != 0) lines << l;
        // Each process meets the shared punches in a different order, so they collide all through
        // the run instead of following one another down the same list.
        std::shuffle(lines.begin(), lines.end(), rng);
        for (const QByteArray &l : lines)
            union_.insert(l.mid(2, 16));
        const QString path = test::writeFile(dir.filePath(QStringLiteral("f%1.txt").arg(i)), lines.join());
        // The test object owns the process: if a check below returns early, the processes not yet
        // deleted go with it.
        auto *p = new QProcess(this);
        // Twelve SQLite writers queue on the write lock: a slow (sanitizer)
        // build may take longer than the usual wait.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ATTENDANCE_BUSY_TIMEOUT_MS"), QStringLiteral("300000"));
        p->setProcessEnvironment(env);
        p->start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, QStringLiteral("import"), path});
        jobs << p;
    }
    qint64 added = 0;
    for (QProcess *p : std::as_const(jobs)) {
        QVERIFY(p->waitForFinished(120000));
        const QString out = QString::fromUtf8(p->readAllStandardOutput()), err = QString::fromUtf8(p->readAllStandardError());
        QVERIFY2(p->exitCode() == 0, qPrintable(err));
        // Takes the number after "added=" from the summary line: "lines=6 added=4" gives 4.
        added += out.section(QLatin1String("added="), 1).trimmed().toLongLong();
        delete p;
    }
    const QStringList stored = test::storedPunches(*cn);
    QVERIFY(!hasDuplicates(stored));
    QCOMPARE(stored.size(), union_.size());
    // The counters are checked as well as the table: two processes that both claimed the same
    // punch would push the sum above the number of rows.
    QCOMPARE(added, qint64(union_.size()));
}

void TestImport::inputThatIsNoRecordFile_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expect"); // stdout on success, a piece of stderr on failure
    const QString notPlain = QStringLiteral("不是一般檔案");
    // Opening or reading these three as if they were plain files might never end: /dev/zero has no
    // end, and opening a pipe for reading normally waits for a writer. They must be refused for
    // what they are, before any line is read.
    test::caseOnEachEngine(QStringLiteral("/dev/zero"), QStringLiteral("zero"), 1, notPlain);
    test::caseOnEachEngine(QStringLiteral("a pipe without a writer"), QStringLiteral("fifo"), 1, notPlain);
    test::caseOnEachEngine(QStringLiteral("a folder"), QStringLiteral("dir"), 1, notPlain);
    test::caseOnEachEngine(QStringLiteral("zeros in a plain file"), QStringLiteral("zeros"), 1, QStringLiteral("第 1 行"));
    test::caseOnEachEngine(QStringLiteral("UTF-8 mark at the start"), QStringLiteral("bom"), 0, QStringLiteral("lines=2 added=2\n"));
    // A control character is reported by its position in the line and in escaped form, so the
    // message itself stays printable.
    test::caseOnEachEngine(QStringLiteral("NUL in a card"), QStringLiteral("nul"), 1, QStringLiteral("第 2 行：第 5 個字元是控制字元 \\0"));
    test::caseOnEachEngine(QStringLiteral("line end in the path"), QStringLiteral("newline path"), 1, QStringLiteral("bad\\nname.txt 第 1 行"));
}

void TestImport::inputThatIsNoRecordFile()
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
    if (kind == QLatin1String("zero")) path = QStringLiteral("/dev/zero");
    if (kind == QLatin1String("fifo")) {
        path = dir.filePath(QStringLiteral("pipe"));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    if (kind == QLatin1String("dir")) path = dir.path();
    if (kind == QLatin1String("zeros")) path = test::writeFile(dir.filePath(QStringLiteral("zeros.txt")), QByteArray(4 << 20, '\0'));
    if (kind == QLatin1String("bom"))
        path = test::writeFile(dir.filePath(QStringLiteral("bom.txt")), "\xEF\xBB\xBF" + test::punchLine(1, 123456, 1) + test::punchLine(1, 123456, 2));
    // The length is given because a `QByteArray` made from a plain C string would stop at the NUL.
    // The literal is split after `\0` because the digits 56 would otherwise join the escape and
    // make it the octal `\056`, a full stop.
    if (kind == QLatin1String("nul"))
        path = test::writeFile(dir.filePath(QStringLiteral("nul.txt")), test::punchLine(1, 123456, 1) + QByteArray("0A12\0"
                                                                                                                   "562403050830\n",
                                                                                                                   19));
    // The line has month 13 so that the import fails and has to print the path, whose line feed
    // must come out as the two characters `\n`.
    if (kind == QLatin1String("newline path")) path = test::writeFile(dir.filePath(QStringLiteral("bad\nname.txt")), "0A1234562413050830\n");
    QElapsedTimer t;
    t.start();
    const auto r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("import"), path}, {}, 20000);
    // Wrong input must be turned down quickly, so a run that hangs or keeps reading fails here
    // even if it would end with the right message.
    QVERIFY(t.elapsed() < 15000);
    QCOMPARE(r.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(r.out, expect);
        return;
    }
    // A failed import prints no summary on stdout, and its error is exactly one line on stderr
    // with no raw NUL, whatever the path or the file contains.
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.contains(expect), qPrintable(r.err));
    QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
    QVERIFY(!r.err.contains(QChar(0)));
    if (kind == QLatin1String("nul")) QCOMPARE(test::storedPunches(*cn).size(), 1); // the line before stays
}

// Runs the tests with a `QCoreApplication`, so no display is needed. The class is declared in a
// source file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestImport)
#include "tst_import.moc"
