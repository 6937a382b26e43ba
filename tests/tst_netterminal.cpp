// Collection from networked terminals: the protocol's encodings, a collection
// through the network backend from the emulated terminal over TCP and UDP,
// and the faults a site meets (nothing listening, a terminal that never
// answers, a wrong communication key, a transfer cut half-way).
#include "support/faultproxy.h"
#include "support/livefixture.h"
#include "support/testdb.h"

#include "common/core/dbcheck.h"
#include "common/core/recordline.h"
#include "common/core/paths.h"
#include "common/core/site.h"
#include "common/core/clock.h"
#include "terminal/heldback.h"
#include "terminal/netlink.h"
#include "emulator/emulatedterminal.h"
#include "terminal/collect.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtEndian>
#include <csignal>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

using namespace att;
using namespace att::test::live;

namespace {

// Runs one whole collection inside the test process, with whatever terminals settings file the
// test has just written. The link is made anew on every call, so a test can rewrite the settings
// between two collections and the second one sees them. When no link can be made, the outcome
// returned carries just the error and the other members stay at their defaults. The three pointers
// are optional; a null one means that kind of report is dropped.
CollectOutcome collect(Connection &cn, QStringList *messages = nullptr, int *idles = nullptr, QStringList *statuses = nullptr)
{
    Error e;
    auto link = createTerminalLink(&e);
    if (!link) {
        CollectOutcome o;
        o.error = e;
        return o;
    }
    // The hooks capture the caller's pointers by value and test them when they fire, so a null
    // pointer costs nothing. What they point to must outlive collectTerminal, which holds here
    // because the callers pass locals of their own frame.
    CollectHooks hooks;
    hooks.notice = [messages](CollectNotice, const QString &t) {
        if (messages) *messages << t;
    };
    // Counted rather than recorded: faults() uses the number to tell that the wait on a silent
    // terminal keeps handing control back instead of blocking for the full timeout.
    hooks.idle = [idles] {
        if (idles) ++*idles;
    };
    hooks.status = [statuses](const QString &t) {
        if (statuses) *statuses << t;
    };
    // Address 5 on port 1 is fixed for the whole suite. That is why the expected record lines
    // begin with 05, why the settings sections are called [terminal-5] and why the history lookups
    // ask for 5.
    return collectTerminal(cn, *link, 5, 1, hooks);
}

} // namespace

// Qt Test calls the private slots in the order declared: initTestCase once, init before each test
// and before each row of a data table. A slot whose name ends in _data fills the table for the
// slot of the same name without the suffix. State that outlives a row is the settings file, the
// Source folder, the environment and the clock, so a test that alters the last two puts them back
// with a scope guard.
class TestNetTerminal : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A Source folder of this run's own: held-back files of earlier runs
        // would be taken for this one's.
        QVERIFY(m_source.isValid());
        // Set before the first test runs, so both the in-process collections and the attendctl
        // processes started later inherit it. Tests that need two separate workstations override
        // it in the child's environment only.
        qputenv("ATTENDANCE_SOURCE_DIR", m_source.path().toUtf8());
    }
    void init()
    {
        // A settings file left by the row before would still name that row's terminal and port.
        // Removing it makes a test that forgets to write its own fail rather than talk to the
        // wrong terminal.
        QFile::remove(terminalsSettingsPath());
        // On Unix, Qt lists a symbolic link whose target is gone only when QDir::System is given.
        // plantedLinkInSource leaves such links behind once its temporary folder is deleted, so
        // without that flag they would survive into the next test. Removing a link takes away the
        // link itself, not the file it points to.
        QDir source(m_source.path());
        for (const QString &name : source.entryList(QDir::Files | QDir::System | QDir::Hidden))
            QVERIFY(source.remove(name));
    }

    void checksumOfPublishedPackets();
    void terminalClockEncoding();
    void keyAnswerKnownValues_data();
    void keyAnswerKnownValues();
    void dataSetsInBothLayouts();
    void cardsOfRecordLines_data();
    void cardsOfRecordLines();

    void collectThroughNetwork_data();
    void collectThroughNetwork();
    void emptyTerminalHasNoData();
    void clearedOnlyAfterImport_data() { test::addDialectRows(); }
    void clearedOnlyAfterImport();
    void faults_data();
    void faults();
    void hostileAndVariantTerminals_data();
    void hostileAndVariantTerminals();
    void heldBackRecordsNamedAndKept_data() { test::addDialectRows(); }
    void heldBackRecordsNamedAndKept();
    void terminalClock();
    void twoWorkstationsOneTerminal_data() { test::addDialectRows(); }
    void twoWorkstationsOneTerminal();
    void notClearedWithoutACount();
    void stalledClientStallsNobody();
    void historyOfAnOlderDatabase_data() { test::addDialectRows(); }
    void historyOfAnOlderDatabase();
    void faultySettingsNamed();
    void networkAsTheDefault();
    void serveTerminalCommand();

    void poorNetworks_data();
    void poorNetworks();
    void terminalLeftDisabledIsTold();
    void twoPathsOneDatabase();
    void plantedLinkInSource();
    void terminalInAnotherZone();
    void fastClockHeldBackOnce();
    void heldBackRecordsFiledOnceEver_data() { test::addDialectRows(); }
    void heldBackRecordsFiledOnceEver();
    void olderSiteReportsTakenInOnce();
    void downloadThatCannotBeWrittenSaysWhy();
    void partFilesOfAKilledCollectionRemoved();
    void stopRequestEndsTheWait();
    void clockAndClearOnlyAfterAWholeDownload();
    void liveCollection_data() { test::addDialectRows(); }
    void liveCollection();

private:
    // Created with the test object and deleted with it. init() empties it between rows but keeps
    // the folder itself, since the environment variable goes on naming it.
    QTemporaryDir m_source;
};

// Checks the packet encoding against fixed packets first and against its own decoder second. The
// fixed ones come first in importance: a checksum that is wrong in the same way on both sides
// would still pass the round trip below.
void TestNetTerminal::checksumOfPublishedPackets()
{
    // Payloads with their checksum field zeroed, and the checksum they carry.
    QByteArray a = QByteArray::fromHex("0b000000f38d03005a4b4661636556657273696f6e00");
    // This packet has 22 bytes and the next one 9, so both an even length and one with a single
    // byte left over at the end are summed.
    QCOMPARE(zk::checksum(a), quint16(0x175a));
    QByteArray b = QByteArray::fromHex("d0070000f38d0a0009");
    QCOMPARE(zk::checksum(b), quint16(0x6a29));
    const QByteArray p = zk::payload(zk::CmdConnect, 0x1234, 7, QByteArrayLiteral("x"));
    const auto back = zk::parsePayload(p);
    QVERIFY(back);
    QCOMPARE(back->command, quint16(zk::CmdConnect));
    QCOMPARE(back->session, quint16(0x1234));
    QCOMPARE(back->reply, quint16(7));
    QByteArray zeroed = p;
    // Bytes 2 and 3 hold the checksum. It is computed with those two bytes at zero, so the
    // recomputation has to clear them first; summing the finished packet as it stands would give a
    // different value.
    zeroed[2] = zeroed[3] = 0;
    QCOMPARE(back->checksum, zk::checksum(zeroed));
    // The first eight bytes of a TCP frame are enough to learn how many payload bytes follow. A
    // reader can therefore take the header, learn the size and then wait for just that many bytes.
    QCOMPARE(zk::frameSize(zk::tcpFrame(p).left(8)), std::optional<quint32>(quint32(p.size())));
    // Eight bytes that are not a frame header must give no size. Read as a length, they would
    // leave the client waiting for a huge payload that is not coming.
    QVERIFY(!zk::frameSize(QByteArray(8, 'x')));
}

void TestNetTerminal::keyAnswerKnownValues_data()
{
    QTest::addColumn<quint32>("key");
    QTest::addColumn<quint16>("session");
    QTest::addColumn<QByteArray>("answer");
    // Answers published beside an independent client (made there with the
    // reference client's own function), not computed by this code: a key or
    // session left out, a byte order or a mixing step wrong shows here even
    // though the client and the emulated terminal would still agree.
    QTest::newRow("key 123456") << quint32(123456) << quint16(0x2b5f) << QByteArray::fromHex("267f32d2");
    QTest::newRow("key 0, session 1") << quint32(0) << quint16(1) << QByteArray::fromHex("617d3279");
    // Both arguments are at the largest value their types hold, which shows up a step that
    // overflows or is done in too narrow a type.
    QTest::newRow("every bit, last session") << quint32(4294967295u) << quint16(65535) << QByteArray::fromHex("617d3286");
}

void TestNetTerminal::keyAnswerKnownValues()
{
    QFETCH(quint32, key);
    QFETCH(quint16, session);
    QFETCH(QByteArray, answer);
    // Compared as hex text so that a failure prints both answers in a readable form instead of raw
    // bytes.
    QCOMPARE(zk::commKeyAnswer(key, session).toHex(), answer.toHex());
}

// The terminal's clock counts seconds since the start of 2000 in a calendar where each month has
// 31 days. The count is therefore not a real number of elapsed seconds, and it can hold days that
// do not exist.
void TestNetTerminal::terminalClockEncoding()
{
    const QDateTime t(QDate(2026, 12, 16), QTime(8, 31, 45));
    // Worked through: 26 years are 26 × 372 = 9,672 days, eleven months add 341 and fifteen days
    // 15, which makes 10,028 days. Times 86,400 that is 866,419,200; the time of day adds 30,705,
    // so the count is 866,449,905.
    QCOMPARE(zk::encodeTime(t), quint32(((26 * 12 * 31 + 11 * 31 + 15) * 86400) + 8 * 3600 + 31 * 60 + 45));
    // Besides the ordinary moment, the round trip covers the zero of the count (midnight at the
    // start of 2000) and the last second of a leap day, where a slip by one in day or month would
    // move the date.
    for (const QDateTime &d : {t, QDateTime(QDate(2000, 1, 1), QTime(0, 0)), QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59))})
        QCOMPARE(zk::decodeTime(zk::encodeTime(d)), d);
    // A 31 February is a count the clock can hold but no day.
    QVERIFY(!zk::decodeTime(((26 * 12 * 31 + 1 * 31 + 30) * 86400)).isValid());
}

// Writes record and user sets in the layouts terminals use and reads them back. The hard part is
// telling the layouts apart: a set does not name its entry size, so the parser has to work it out
// from the byte count, the number of entries reported and, where those leave a choice, the
// contents.
void TestNetTerminal::dataSetsInBothLayouts()
{
    const QList<zk::DeviceRecord> records{{1, QStringLiteral("123"), QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)), 1, 0},
                                          {2, QStringLiteral("65000"), QDateTime(QDate(2026, 12, 31), QTime(23, 59)), 1, 1}};
    for (const int size : {zk::kRecord40, zk::kRecord16}) {
        QString why;
        const QByteArray set = zk::recordsDataSet(records, size);
        // Four bytes come before the entries. Two records make 84 bytes in the 40-byte layout and
        // 36 in the 16-byte one.
        QCOMPARE(set.size(), 4 + 2 * size);
        const auto back = zk::parseRecords(set, 2, &why);
        QVERIFY2(back, qPrintable(why));
        QCOMPARE(back->size(), 2);
        QCOMPARE(back->at(1).userId, QStringLiteral("65000"));
        QCOMPARE(back->at(0).time, records[0].time);
        // The size alone tells the layout when the terminal gives no count.
        QVERIFY(zk::parseRecords(set, 0, &why));
    }
    // Five 16-byte records are also two 40-byte ones: the count decides, and
    // without a count (or with one that fits neither) the contents do.
    QList<zk::DeviceRecord> five;
    // Five records of 16 bytes are 80 bytes, the same as two of 40. The IDs and times are
    // plausible ones on purpose, since they are what the parser has to go by when the count does
    // not help.
    for (int i = 0; i < 5; ++i)
        five << zk::DeviceRecord{quint16(i + 1), QString::number(i + 1), QDateTime(QDate(2026, 3, 1), QTime(8, i)), 1, 0};
    QString why;
    // A count of 5 settles it at once (5 × 16 = 80), 0 stands for no count, and 7 fits neither
    // layout: it would need 112 or 280 bytes. The last two must still end at five records.
    for (const int count : {5, 0, 7}) {
        const auto parsed = zk::parseRecords(zk::recordsDataSet(five, zk::kRecord16), count, &why);
        QVERIFY2(parsed && parsed->size() == 5, qPrintable(QStringLiteral("count %1: %2").arg(count).arg(why)));
        QCOMPARE(parsed->at(4).time, five[4].time);
    }
    QList<zk::DeviceRecord> two = five.mid(0, 2);
    // The mirror image: the same 80 bytes, now holding two 40-byte records and no count. Together
    // with the loop above it shows that the parser does not simply prefer one layout.
    const auto asForty = zk::parseRecords(zk::recordsDataSet(two, zk::kRecord40), 0, &why);
    QVERIFY2(asForty && asForty->size() == 2, qPrintable(why));
    // A set shorter than it says is refused, never read in part.
    QByteArray cut = zk::recordsDataSet(records, zk::kRecord40);
    // Leaves 74 of the 84 bytes while the head still announces the full set. The parser has to
    // compare the two before reading an entry, and its reason has to say how much was received.
    cut.chop(10);
    QVERIFY(!zk::parseRecords(cut, 2, &why));
    QVERIFY(why.contains(QStringLiteral("收到")));

    const QList<zk::DeviceUser> users{{1, QStringLiteral("7"), 123456, QStringLiteral("A")}, {2, QStringLiteral("42"), 0, QStringLiteral("B")}};
    // The same round trip for user sets. Card and user ID are checked because record lines are
    // built from them; a field read at the wrong offset would file punches under another person's
    // number.
    for (const int size : {zk::kUser72, zk::kUser28}) {
        const auto back = zk::parseUsers(zk::usersDataSet(users, size), 2, &why);
        QVERIFY2(back && back->size() == 2, qPrintable(why));
        QCOMPARE(back->at(0).card, quint32(123456));
        QCOMPARE(back->at(1).userId, QStringLiteral("42"));
    }
    // The newer layouts hold a user ID of nine characters, and names as
    // terminals store them (UTF-8), cut at a character's end when too long.
    const QList<zk::DeviceUser> wide{{1, QStringLiteral("ABCDEFGHI"), 7, QStringLiteral("王小明")}, {2, QStringLiteral("B2"), 0, QString(12, QChar(0x9673))}};
    const auto wideBack = zk::parseUsers(zk::usersDataSet(wide, zk::kUser72), 2, &why);
    QVERIFY2(wideBack && wideBack->size() == 2, qPrintable(why));
    QCOMPARE(wideBack->at(0).userId, QStringLiteral("ABCDEFGHI"));
    QCOMPARE(wideBack->at(0).name, QStringLiteral("王小明"));
    // Each of the twelve characters takes three bytes in UTF-8, 36 in all. Seven of them are 21
    // bytes and an eighth would need 24, more than the field holds. A cut by bytes alone could
    // leave part of a character at the end.
    QCOMPARE(wideBack->at(1).name, QString(7, QChar(0x9673)));
    const QList<zk::DeviceRecord> nine{{1, QStringLiteral("ABCDEFGHI"), QDateTime(QDate(2026, 1, 2), QTime(3, 4)), 1, 0}};
    const auto nineBack = zk::parseRecords(zk::recordsDataSet(nine, zk::kRecord40), 1, &why);
    QVERIFY2(nineBack && nineBack->size() == 1, qPrintable(why));
    // All nine characters must come back. A user ID cut short here could match another user's and
    // put the punch on the wrong card.
    QCOMPARE(nineBack->first().userId, QStringLiteral("ABCDEFGHI"));
    // Seven 72-byte users are also eighteen 28-byte ones: without a count,
    // the contents decide.
    QList<zk::DeviceUser> seven;
    // Seven entries of 72 bytes are 504 bytes, and so are eighteen of 28. The letter in front of
    // each ID keeps it readable in one layout and makes it nonsense in the other.
    for (int i = 0; i < 7; ++i)
        seven << zk::DeviceUser{quint16(i + 1), QStringLiteral("U%1").arg(i), quint32(100 + i), QStringLiteral("N%1").arg(i)};
    const auto back = zk::parseUsers(zk::usersDataSet(seven, zk::kUser72), 0, &why);
    QVERIFY2(back && back->size() == 7, qPrintable(why));
    QCOMPARE(back->at(6).userId, QStringLiteral("U6"));
    QCOMPARE(back->at(6).card, quint32(106));
    // And eighteen 28-byte users, the other way round: read as 72-byte
    // entries their IDs are stray bytes, so the contents choose 28.
    QList<zk::DeviceUser> eighteen;
    for (int i = 0; i < 18; ++i)
        eighteen << zk::DeviceUser{quint16(i + 1), QString::number(5000 + i), quint32(7000 + i), QStringLiteral("N%1").arg(i)};
    const auto older = zk::parseUsers(zk::usersDataSet(eighteen, zk::kUser28), 0, &why);
    // Had the parser taken 72 as its default when no count is given, this would return seven users
    // made of stray bytes. The checks on the last entry below show that the step from one entry to
    // the next stays right to the end.
    QVERIFY2(older && older->size() == 18, qPrintable(why));
    QCOMPARE(older->at(17).userId, QStringLiteral("5017"));
    QCOMPARE(older->at(17).card, quint32(7017));
}

// Each row gives one record and the rule for choosing its card number, and expects either the
// exact record line or, where the line is empty, a reason containing the given words. One of the
// two is expected, so a record can't be dropped without being told.
void TestNetTerminal::cardsOfRecordLines_data()
{
    QTest::addColumn<QString>("rule"); // auto, number, user-id
    QTest::addColumn<QString>("userId");
    QTest::addColumn<quint32>("card");
    QTest::addColumn<bool>("listed");  // the user is in the terminal's user table
    QTest::addColumn<quint32>("raw");  // the record's clock count; 0: 2026-12-16 08:31:59
    QTest::addColumn<QString>("line"); // empty: held back
    QTest::addColumn<QString>("why");
    // The unsigned literal matters: 124 × 372 × 86,400 is 3,985,459,200, which fits 32 unsigned
    // bits but not a signed int.
    const quint32 year2124 = (124u * 12 * 31) * 86400;
    // The line reads 05 for the address, 123456 for the card, 261216 for the date and 0831 for the
    // time: eighteen characters with no separators, so a card of any other width would shift the
    // date.
    QTest::newRow("card number of the user") << "auto"
                                             << "7" << 123456u << true << 0u << "051234562612160831"
                                             << "";
    // A user ID made of digits is filled with zeros on the left to the six places of the card
    // field: 42 becomes 000042.
    QTest::newRow("no cards on the terminal: the user ID, zero-filled") << "auto"
                                                                        << "42" << 0u << true << 0u << "050000422612160831"
                                                                        << "";
    // Letters are accepted when the ID fills the six places exactly; no padding is involved, so
    // the line holds what the terminal holds.
    QTest::newRow("six-letter user ID as it stands") << "user-id"
                                                     << "AB12CD" << 0u << true << 0u << "05AB12CD2612160831"
                                                     << "";
    QTest::newRow("user ID asked for although a card is set") << "user-id"
                                                              << "42" << 123456u << true << 0u << "050000422612160831"
                                                              << "";
    // One digit too many for the field. The record is held back with the number named, because
    // cutting 1234567 to six digits would give somebody else's card.
    QTest::newRow("card of seven digits") << "auto"
                                          << "7" << 1234567u << true << 0u << ""
                                          << "「1234567」超過";
    QTest::newRow("user ID of nine characters") << "user-id"
                                                << "ABCDEFGHI" << 0u << true << 0u << ""
                                                << "「ABCDEFGHI」超過";
    // Letters too short for the field are refused rather than filled up, unlike the digits of 42
    // above.
    QTest::newRow("short user ID of letters") << "user-id"
                                              << "AB" << 0u << true << 0u << ""
                                              << "不足";
    // The rule that asks for card numbers does not fall back to the user ID. The two rows here
    // keep apart the user without a card and the user the terminal does not list, since a clerk
    // mends them in different ways.
    QTest::newRow("card rule, user without a card") << "number"
                                                    << "42" << 0u << true << 0u << ""
                                                    << "沒有卡號";
    QTest::newRow("card rule, user not in the table") << "number"
                                                      << "42" << 0u << false << 0u << ""
                                                      << "不在考勤機的用戶表中";
    // All bits set is what erased flash memory reads as. It gets a reason of its own instead of
    // being reported as just another date that does not exist.
    QTest::newRow("erased memory") << "auto"
                                   << "7" << 123456u << true << 0xffffffffu << ""
                                   << "空白記憶體";
    QTest::newRow("a year past 2099") << "auto"
                                      << "7" << 123456u << true << year2124 << ""
                                      << "2124";
    // The same count for 31 February that terminalClockEncoding uses. It is a number the
    // terminal's clock can hold, so it has to be caught after decoding.
    QTest::newRow("no such day") << "auto"
                                 << "7" << 123456u << true << quint32((26 * 12 * 31 + 1 * 31 + 30) * 86400) << ""
                                 << "不是有效的日期";
}

void TestNetTerminal::cardsOfRecordLines()
{
    QFETCH(QString, rule);
    QFETCH(QString, userId);
    QFETCH(quint32, card);
    QFETCH(bool, listed);
    QFETCH(quint32, raw);
    QFETCH(QString, line);
    QFETCH(QString, why);
    // The second user has a card exactly when the row's own user has one. In the rows with card 0
    // the whole table is therefore without cards, which is the situation in which the auto rule
    // goes by the user ID.
    QList<zk::DeviceUser> users{{2, QStringLiteral("other"), card ? 1u : 0u, {}}};
    if (listed) users << zk::DeviceUser{1, userId, card, {}};
    // Timed at 08:31:59, one second before the next minute: a filer that rounded instead of
    // dropping the seconds would give 0832.
    zk::DeviceRecord r{1, userId, QDateTime(QDate(2026, 12, 16), QTime(8, 31, 59)), 1, 0, {}};
    // A raw count of 0 means the row keeps the default time. With another count the decoded time
    // is set as well, as it would be for a record read from a terminal, and it may be invalid.
    if (raw) {
        r.raw = raw;
        r.time = zk::decodeTime(raw);
    }
    const auto ruleOf = rule == QLatin1String("number")    ? NetTerminalConfig::CardRule::Number
                        : rule == QLatin1String("user-id") ? NetTerminalConfig::CardRule::UserId
                                                           : NetTerminalConfig::CardRule::Auto;
    // The PC's time is passed in, half an hour after the punch, so the result does not depend on
    // the day the test runs.
    RecordFiler filer(5, users, ruleOf, QDateTime(QDate(2026, 12, 16), QTime(9, 0)));
    QString got;
    const auto filed = filer.line(r, &got);
    if (line.isEmpty()) {
        QVERIFY(!filed);
        QVERIFY2(got.contains(why), qPrintable(got));
    } else {
        QVERIFY2(filed, qPrintable(got));
        // Seconds are dropped: the record line has minutes.
        QCOMPARE(*filed, line);
    }
    // More than a day ahead of the PC's clock is the terminal's clock gone wrong.
    RecordFiler early(5, users, ruleOf, QDateTime(QDate(2026, 12, 15), QTime(8, 0)));
    // By this clock the punch lies 24 hours, 31 minutes and 59 seconds ahead, just beyond the one
    // day allowed. Rows that were held back anyway are left out, because their first reason may be
    // the one reported.
    if (!line.isEmpty()) {
        QVERIFY(!early.line(r, &got));
        QVERIFY2(got.contains(QStringLiteral("晚一天以上")), qPrintable(got));
    }
}

// The plain case runs over both transports on each database engine. The variations in part size
// and key concern the line to the terminal, not the storage, so SQLite alone is enough for them.
void TestNetTerminal::collectThroughNetwork_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("extra");
    for (const QString &tr : {QStringLiteral("tcp"), QStringLiteral("udp")})
        test::caseOnEachEngine(tr, tr, QString());
    // Parts small enough that the records come in several of them.
    QTest::newRow("sqlite tcp small parts") << "sqlite"
                                            << "tcp"
                                            << "chunk=1000\n";
    QTest::newRow("sqlite udp small parts") << "sqlite"
                                            << "udp"
                                            << "chunk=1000\n";
    // The same non-zero key set on both sides: the client's answer must be
    // made from the key configured, not from none.
    QTest::newRow("sqlite tcp with a key") << "sqlite"
                                           << "tcp"
                                           << "key=4711\n";
    QTest::newRow("sqlite udp with a key") << "sqlite"
                                           << "udp"
                                           << "key=4711\n";
}

void TestNetTerminal::collectThroughNetwork()
{
    QFETCH(QString, transport);
    QFETCH(QString, extra);
    // The macro opens a fresh database for the row's engine and also leaves the engine's name in a
    // variable called dialect, which clearedOnlyAfterImport uses to open a second one.
    ATT_OPEN_DB(cn);
    const QList<Punch> ps = punches(300);
    EmulatedTerminal::Options o;
    // The terminal's key has to match the one in the settings line of the row. Rows without a key
    // line leave the terminal's option at its default.
    if (extra.startsWith(QLatin1String("key="))) o.key = 4711;
    RunningTerminal t(ps, o);
    QVERIFY(t.start());
    // Written after start(), because the terminal's port is known only once it listens.
    writeTerminals(section(t.terminal.port(), transport, extra));
    CollectOutcome r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    // The two numbers are the records read and the records newly stored. They are compared word
    // for word, since this is the line the clerk sees.
    QCOMPARE(r.finalStatus, QStringLiteral("機器[5]數據采集成功,記錄總數：300,正確處理記錄數：300"));
    QCOMPARE(storedLines(*cn), linesOf(5, ps));
    // A second collection stores nothing new; the terminal keeps its records.
    r = collect(*cn);
    // All 300 records are read again, but the database already has them, so the second number is
    // 0. Collecting twice must be harmless, because without clear= the terminal goes on holding
    // what was collected.
    QCOMPARE(r.finalStatus, QStringLiteral("機器[5]數據采集成功,記錄總數：300,正確處理記錄數：0"));
    QCOMPARE(storedLines(*cn).size(), 300);
    QCOMPARE(t.terminal.recordCount(), 300);
    Error e;
    const auto history = collectionHistory(*cn, 5, 10, &e);
    QVERIFY(history && history->size() == 2);
    // The history comes newest first: the repeat with nothing added stands before the first
    // collection with 300.
    QCOMPARE(history->first().added, 0);
    QCOMPARE(history->last().added, 300);
}

// An empty terminal is an outcome of its own, not a failure and not a success with zero records:
// the stage is NoData, and the clerk gets exactly one message.
void TestNetTerminal::emptyTerminalHasNoData()
{
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    RunningTerminal t({});
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp")));
    QStringList messages;
    const CollectOutcome r = collect(*cn, &messages);
    QCOMPARE(r.stage, CollectOutcome::NoData);
    QCOMPARE(messages, QStringList{QStringLiteral("考勤機：[5]沒有數據可采集!")});
}

// The order that protects the punches is download, store, then clear. The test breaks the middle
// step and checks that the last one is not reached, then repairs it and checks that the same
// terminal can still deliver everything.
void TestNetTerminal::clearedOnlyAfterImport()
{
    ATT_OPEN_DB(cn);
    RunningTerminal t(punches(120));
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clear=after-import\n")));
    // An import that fails leaves the terminal as it was.
    QVERIFY(test::run(*cn, QStringLiteral("DROP TABLE InOutReco")));
    CollectOutcome r = collect(*cn);
    QCOMPARE(r.stage, CollectOutcome::ImportFailed);
    QCOMPARE(t.terminal.recordCount(), 120);
    // The new database stands for the repaired one. The terminal is the same and still holds its
    // 120 records, so the second attempt starts from where the first left it.
    auto fresh = test::openTestDb(dialect);
    QVERIFY(fresh);
    r = collect(*fresh);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    // Empty means there was nothing to tell about the steps after the import, that is, the
    // clearing asked for was carried out and confirmed. notClearedWithoutACount shows the opposite
    // case.
    QVERIFY(r.afterwards.isEmpty());
    QCOMPARE(storedLines(*fresh).size(), 120);
    QCOMPARE(t.terminal.recordCount(), 0);
}

// Each fault is tried over both transports, since they fail differently underneath: TCP reports a
// refused or closed connection itself, while over UDP silence is a common sign. The words expected
// are the same for both.
void TestNetTerminal::faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("message");
    for (const char *tr : {"tcp", "udp"}) {
        QTest::newRow(qPrintable(QStringLiteral("nothing listening %1").arg(QLatin1String(tr)))) << "closed" << tr << "拒絕連線";
        QTest::newRow(qPrintable(QStringLiteral("never answers %1").arg(QLatin1String(tr)))) << "silent" << tr << "秒內沒有回應";
        QTest::newRow(qPrintable(QStringLiteral("wrong key %1").arg(QLatin1String(tr)))) << "wrong key" << tr << "不接受通訊密碼";
        QTest::newRow(qPrintable(QStringLiteral("key not set %1").arg(QLatin1String(tr)))) << "no key" << tr << "要求通訊密碼";
        QTest::newRow(qPrintable(QStringLiteral("cut half-way %1").arg(QLatin1String(tr)))) << "cut" << tr << "就中斷，這次沒有儲存任何記錄";
    }
}

// Every row must end the same way whatever went wrong: a failed gathering, the cause and the
// terminal's address in the message, nothing stored, no record set left in Source, and the cause
// in the history.
void TestNetTerminal::faults()
{
    QFETCH(QString, fault);
    QFETCH(QString, transport);
    QFETCH(QString, message);
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    QVERIFY(cn);
    EmulatedTerminal::Options o;
    if (fault == QLatin1String("silent")) o.silent = true;
    // Both key faults use a terminal that has a key. They differ in the settings written below:
    // one gives another key, the other gives none.
    if (fault == QLatin1String("wrong key") || fault == QLatin1String("no key")) o.key = 20261216;
    if (fault == QLatin1String("cut")) {
        // After the users and about half the records: over TCP 6,988 bytes of
        // users and 12,004 of records, over UDP (the older layouts) 2,720 and 4,804.
        o.cutAfterBytes = transport == QLatin1String("tcp") ? 12000 : 5000;
        o.tcpPacketData = 1024;
    }
    RunningTerminal t(punches(300), o);
    QVERIFY(t.start());
    quint16 port = t.terminal.port();
    if (fault == QLatin1String("closed")) {
        // A port nobody listens on: bound, then let go.
        const int fd = ::socket(AF_INET, transport == QLatin1String("udp") ? SOCK_DGRAM : SOCK_STREAM, 0);
        // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then
        // tells which. The emulated terminal started above keeps running but is not the one
        // addressed.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(fd);
    }
    // The key line is written for the wrong-key row alone. In the row without a key the terminal
    // asks for one and the client has to say that none is set.
    writeTerminals(section(port, transport, fault == QLatin1String("wrong key") ? QStringLiteral("key=4711\n") : QString()));
    QElapsedTimer clock;
    clock.start();
    int idles = 0;
    const CollectOutcome r = collect(*cn, nullptr, &idles);
    // A window waiting on a silent terminal keeps painting.
    if (fault == QLatin1String("silent")) QVERIFY2(idles >= 10, qPrintable(QString::number(idles)));
    // Within the configured timeout (timeout=1), however the terminal fails.
    QVERIFY2(clock.elapsed() < 1800, qPrintable(QString::number(clock.elapsed())));
    // Checked after the time limit, so a hang shows as a hang and not as a wrong outcome.
    QCOMPARE(r.stage, CollectOutcome::GatherFailed);
    QCOMPARE(r.finalStatus, QStringLiteral("機器[5]數據采集失敗......"));
    QVERIFY2(r.error.text.contains(message), qPrintable(r.error.text));
    // With several terminals on a site, the address and port tell which line of the settings to
    // look at.
    QVERIFY2(r.error.text.contains(QStringLiteral("127.0.0.1:%1").arg(port)), qPrintable(r.error.text));
    // Neither the key nor a record in the message (the port it names may hold the digits).
    const QString told = QString(r.error.text).remove(QStringLiteral("127.0.0.1:%1").arg(port));
    QVERIFY2(!told.contains(QLatin1String("4711")) && !told.contains(QLatin1String("20261216")), qPrintable(r.error.text));
    QVERIFY(storedLines(*cn).isEmpty());
    // A half-written record set left here could later be taken for a complete one.
    QVERIFY(!QFile::exists(sourceRecordSetPath()));
    Error e;
    const auto history = collectionHistory(*cn, 5, 1, &e);
    // A failed collection leaves its row in the history too, with the same cause the clerk was
    // shown, so somebody looking the next day finds it.
    QVERIFY(history && history->size() == 1);
    QVERIFY(history->first().outcome.contains(message));
}

// Terminals that behave oddly without being broken must be collected in full. Those that stop or
// go on answering without delivering anything must end in the timeout. Rows for the second kind
// carry the words expected in the error.
void TestNetTerminal::hostileAndVariantTerminals_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("variant");
    QTest::addColumn<bool>("collected");
    QTest::addColumn<QString>("message"); // of a failure
    for (const char *tr : {"tcp", "udp"}) {
        const QString t = QLatin1String(tr);
        QTest::newRow(qPrintable(t + QStringLiteral(" silent mid-download"))) << t << "silent after" << false << "秒內沒有回應";
        QTest::newRow(qPrintable(t + QStringLiteral(" 8-byte records"))) << t << "8-byte" << true << "";
        QTest::newRow(qPrintable(t + QStringLiteral(" older read commands"))) << t << "older" << true << "";
        QTest::newRow(qPrintable(t + QStringLiteral(" data sets inline"))) << t << "inline" << true << "";
        QTest::newRow(qPrintable(t + QStringLiteral(" no counts"))) << t << "no counts" << true << "";
    }
    // A terminal's endless answers to a part: over TCP, where it writes to
    // one client alone.
    QTest::newRow("tcp endless prepare packets") << "tcp"
                                                 << "endless prepare" << false << "秒內沒有回應";
    // In this row and the one before it something arrives all the time. A timeout that started
    // again with each packet would not run out, so the wait has to be measured by progress.
    QTest::newRow("tcp endless empty data packets") << "tcp"
                                                    << "endless empty" << false << "秒內沒有回應";
}

void TestNetTerminal::hostileAndVariantTerminals()
{
    QFETCH(QString, transport);
    QFETCH(QString, variant);
    QFETCH(bool, collected);
    QFETCH(QString, message);
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    QVERIFY(cn);
    EmulatedTerminal::Options o;
    // Small packets spread the download over many of them, so that the limit of 3,000 bytes set
    // below is reached in the middle of it.
    o.tcpPacketData = 1024;
    if (variant == QLatin1String("silent after")) o.silentAfterBytes = 3000;
    if (variant == QLatin1String("8-byte")) o.recordSize = zk::kRecord8;
    if (variant == QLatin1String("older")) o.olderCommandsOnly = true;
    if (variant == QLatin1String("inline")) o.inlineDataSets = true;
    if (variant == QLatin1String("no counts")) o.reportCounts = false;
    if (variant == QLatin1String("endless prepare")) o.endlessPrepare = true;
    if (variant == QLatin1String("endless empty")) o.endlessEmptyData = true;
    // 96 punches: as 8-byte records their size also divides as 16-byte ones.
    const QList<Punch> ps = punches(96);
    RunningTerminal t(ps, o);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), transport));
    QElapsedTimer clock;
    clock.start();
    const CollectOutcome r = collect(*cn);
    // One timeout (1 s) for the step that failed, and a short one to enable it again.
    QVERIFY2(clock.elapsed() < 3500, qPrintable(QString::number(clock.elapsed())));
    // Checked for the failing rows as well. A collection disables the terminal while it reads, and
    // one that gives up without enabling it again would leave people unable to punch.
    QVERIFY2(t.terminal.enabled(), "the terminal was left disabled");
    if (collected) {
        QVERIFY2(r.collected, qPrintable(r.error.text));
        QCOMPARE(storedLines(*cn), linesOf(5, ps));
    } else {
        // A failure stores nothing, even where part of the records had already arrived.
        QCOMPARE(r.stage, CollectOutcome::GatherFailed);
        QVERIFY2(r.error.text.contains(message), qPrintable(r.error.text));
        QVERIFY(storedLines(*cn).isEmpty());
    }
}

// One bad record must not cost the others their punches, and must not vanish either. The terminal
// holds nine records: three can be filed and six can't, for five different reasons.
void TestNetTerminal::heldBackRecordsNamedAndKept()
{
    ATT_OPEN_DB(cn);
    const QDateTime day(QDate(2026, 12, 1), QTime(8, 0));
    // The second user's card has eight digits, too many for the record line, so both of that
    // user's punches are held back for the card.
    const QList<zk::DeviceUser> users{{1, QStringLiteral("1001"), 123456, QStringLiteral("A")}, {2, QStringLiteral("1002"), 12345678, QStringLiteral("B")}};
    QList<zk::DeviceRecord> records;
    for (int i = 0; i < 3; ++i)
        records << zk::DeviceRecord{1, QStringLiteral("1001"), day.addSecs(3600 * i), 1, 0, {}};
    for (int i = 0; i < 2; ++i)
        records << zk::DeviceRecord{2, QStringLiteral("1002"), day.addSecs(600 * i), 1, 0, {}};
    // The third user does not appear in the list above, so there is no card to find.
    records << zk::DeviceRecord{3, QStringLiteral("1003"), day, 1, 0, {}};
    records << zk::DeviceRecord{1, QStringLiteral("1001"), {}, 1, 0, 0xffffffffu};
    // The count is day 40 of the year 2124 counted from zero, which the 31-day calendar reads as
    // 10 February: a valid date, refused for its year because a record line has room for two
    // digits.
    records << zk::DeviceRecord{1, QStringLiteral("1001"), {}, 1, 0, (124u * 12 * 31 + 40) * 86400};
    // Taken from the real clock, since the collection compares with the real clock here. Three
    // days is well past the one day allowed, so a test running across midnight still gives the
    // same answer.
    records << zk::DeviceRecord{1, QStringLiteral("1001"), QDateTime::currentDateTime().addDays(3), 1, 0, {}};
    RunningTerminal t({});
    t.terminal.setContents(users, records);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clear=after-import\n")));
    const CollectOutcome r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    // Everyone else's punches are stored.
    QCOMPARE(storedLines(*cn), (QStringList{QStringLiteral("051234562612010800"), QStringLiteral("051234562612010900"), QStringLiteral("051234562612011000")}));
    // Two for the card, one for the unknown user and one each for erased memory, the year and the
    // clock.
    QCOMPARE(r.notes.heldBack, 6);
    // Records with the same user and reason are told as one group, which is why the number 2 has
    // to appear beside the user with two punches.
    for (const QString &named : {QStringLiteral("1002"), QStringLiteral("12345678"), QStringLiteral("1003"), QStringLiteral("不在考勤機的用戶表中"),
                                 QStringLiteral("空白記憶體"), QStringLiteral("2099"), QStringLiteral("晚一天以上"), QStringLiteral("2 筆")})
        QVERIFY2(r.notes.heldBackText.contains(named), qPrintable(named + QStringLiteral(": ") + r.notes.heldBackText));
    // Not cleared while anything was held back, and kept in a file of the Source folder.
    QCOMPARE(t.terminal.recordCount(), records.size());
    QVERIFY(t.terminal.enabled());
    QVERIFY(QFileInfo(r.notes.heldBackFile).absolutePath() == QFileInfo(sourceRecordSetPath()).absolutePath());
    QFile f(r.notes.heldBackFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The list names people and when they came and went, so neither the group nor others may read
    // it.
    QCOMPARE(f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    const QStringList dump = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(dump.size(), 7); // a heading and the six records
    // Both punches of that user are in the file one by one, although the message shows them as a
    // single group.
    QVERIFY(dump.filter(QStringLiteral("1002\t2\t")).size() == 2);
    Error e;
    const auto history = collectionHistory(*cn, 5, 1, &e);
    QVERIFY(history && history->size() == 1);
    // The history keeps the number and the reasons, so they can be looked up after the window with
    // the message is closed.
    QCOMPARE(history->first().heldBack, 6);
    QVERIFY(history->first().outcome.contains(QStringLiteral("12345678")));
    // Beyond ten groups the message counts the rest (all are in the file).
    QList<zk::DeviceRecord> many;
    // Twelve users the terminal does not list, each a group of its own: 2001 to 2010 are named and
    // the remaining two are counted. That 2010 appears and 2011 does not pins the limit at ten.
    for (int i = 1; i <= 12; ++i)
        many << zk::DeviceRecord{quint16(10 + i), QStringLiteral("%1").arg(2000 + i), day.addSecs(60 * i), 1, 0, {}};
    t.terminal.setContents(users, many);
    const CollectOutcome more = collect(*cn);
    QCOMPARE(more.notes.heldBack, 12);
    QVERIFY2(more.notes.heldBackText.contains(QStringLiteral("另有 2 組")) && more.notes.heldBackText.contains(QStringLiteral("2010")) &&
                 !more.notes.heldBackText.contains(QStringLiteral("2011")),
             qPrintable(more.notes.heldBackText));
}

// Runs three collections against a terminal ten minutes fast: the first only reports it, the
// second sets the clock, the third finds it right.
void TestNetTerminal::terminalClock()
{
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    EmulatedTerminal::Options o;
    o.clockOffsetS = 600;
    RunningTerminal t(punches(10), o);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp")));
    CollectOutcome r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    QVERIFY(r.notes.clockOffset);
    // One second of slack, because the terminal's clock and the PC's are read at slightly
    // different moments.
    QVERIFY2(qAbs(*r.notes.clockOffset - 600) <= 1, qPrintable(QString::number(*r.notes.clockOffset)));
    QVERIFY2(r.notes.clockText.contains(QStringLiteral("相差 +")), qPrintable(r.notes.clockText));
    QCOMPARE(t.terminal.clockOffset(), 600); // kept unless asked
    // Within the tolerance nothing is said; clock=sync sets it.
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clock=sync\nclock_tolerance=900\n")));
    r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    QVERIFY2(r.notes.clockText.contains(QStringLiteral("已依電腦設定")), qPrintable(r.notes.clockText));
    QVERIFY2(qAbs(t.terminal.clockOffset()) <= 1, qPrintable(QString::number(t.terminal.clockOffset())));
    r = collect(*cn);
    QVERIFY(r.notes.clockOffset && qAbs(*r.notes.clockOffset) <= 1);
    Error e;
    const auto history = collectionHistory(*cn, 5, 3, &e);
    QVERIFY(history && history->size() == 3);
    // Newest first, so index 2 is the first collection, the one that met the clock ten minutes
    // off. The later correction must not change what was recorded then.
    QVERIFY(history->at(2).clockOffset && qAbs(*history->at(2).clockOffset - 600) <= 1);
    // Through the command: the column reads "+600".
    QString url;
    // A database that another process can open as well, with its address returned in url. The
    // command below runs as a process of its own and could not see one held in this process alone.
    auto shared = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(shared);
    Error written;
    QVERIFY2(recordCollection(*shared,
                              CollectRecord{QDateTime(QDate(2026, 12, 1), QTime(8, 0)), QDateTime(QDate(2026, 12, 1), QTime(8, 1)), 5, 1, 3, 3,
                                            QStringLiteral("ok"), 600, 0},
                              &written),
             qPrintable(written.text));
    const auto ctl = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("terminals"), QStringLiteral("history")});
    QCOMPARE(ctl.exitCode, 0);
    // The line ends with the outcome, the offset and the number held back. The plus sign is part
    // of what is checked, so that fast and slow can't be mixed up.
    QVERIFY2(ctl.out.trimmed().endsWith(QStringLiteral("\tok\t+600\t0")), qPrintable(ctl.out));
}

// Two processes with separate Source folders collect from the same terminal into the same
// database, three rounds over, with clearing on. What is checked is the sum: no punch may be
// missing from both the database and the terminal.
void TestNetTerminal::twoWorkstationsOneTerminal()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    // A punch arrives whenever the terminal is enabled.
    EmulatedTerminal::Options o;
    // This makes the dangerous moment happen at every turn: were the terminal enabled between
    // download and clearing, the punch made then would be wiped without having been read.
    o.punchOnEnable = true;
    o.pauseMs = 2;
    RunningTerminal t(punches(200), o);
    QVERIFY(t.start());
    // The longer timeout leaves room for one workstation to wait while the other is at the
    // terminal. It replaces the line that section() writes, so the two texts have to stay in step.
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clear=after-import\n"))
                       .replace(QStringLiteral("timeout=1"), QStringLiteral("timeout=5")));
    QTemporaryDir a, b;
    QList<QProcess *> running;
    for (int round = 0; round < 3; ++round) {
        // Both are started before either is waited for, so they do run side by side.
        for (const QString &source : {a.path(), b.path()}) {
            auto *p = new QProcess;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("ATTENDANCE_SOURCE_DIR"), source);
            p->setProcessEnvironment(env);
            p->start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("5"),
                                                         QStringLiteral("--port"), QStringLiteral("1")});
            running << p;
        }
        for (QProcess *p : std::as_const(running)) {
            QVERIFY(p->waitForFinished(60000));
            // Refusing to clear is an acceptable end: a punch may have come in since the download.
            // Any other non-zero status fails the test, whichever of the two processes it comes
            // from.
            QVERIFY2(p->exitCode() == 0 || p->readAllStandardError().contains("沒有清除"), qPrintable(QString::number(p->exitCode())));
            delete p;
        }
        running.clear();
    }
    // Every punch ever made is stored or still on the terminal.
    QStringList everywhere = storedLines(*cn);
    for (const zk::DeviceRecord &r : t.terminal.records())
        everywhere << recordLine(5, r.userId, r.time);
    // A punch that was stored but not yet cleared shows up in both places and counts once.
    everywhere.removeDuplicates();
    QStringList expected = linesOf(5, punches(200));
    // Characters 2 and 3 are the start of the card number, after the two-digit address. The
    // punches the terminal made up itself begin with 90 there, which tells them from the 200 given
    // to it.
    const int generated = int(std::count_if(everywhere.cbegin(), everywhere.cend(), [](const QString &l) { return l.mid(2, 2) == QLatin1String("90"); }));
    QVERIFY(generated >= 1);
    // They were numbered from 900000 and one minute apart. The first gives 059000002611020600.
    // Because the expected lines are built without gaps, one lost between two others makes the
    // lists differ.
    for (int i = 0; i < generated; ++i)
        expected << recordLine(5, QStringLiteral("%1").arg(900000 + i, 6, 10, QLatin1Char('0')), QDateTime(QDate(2026, 11, 2), QTime(6, 0)).addSecs(60 * i));
    expected.sort();
    everywhere.sort();
    QCOMPARE(everywhere, expected);
    QVERIFY(t.terminal.enabled());
}

// Before clearing, the client compares what it downloaded with what the terminal says it holds. A
// terminal that gives no count can't confirm that, so the records are stored, the clearing is left
// out and the clerk is told.
void TestNetTerminal::notClearedWithoutACount()
{
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    EmulatedTerminal::Options o;
    o.reportCounts = false;
    RunningTerminal t(punches(20), o);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clear=after-import\n")));
    const CollectOutcome r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    QCOMPARE(storedLines(*cn).size(), 20);
    QVERIFY2(r.afterwards.contains(QStringLiteral("沒有清除")), qPrintable(r.afterwards));
    QCOMPARE(t.terminal.recordCount(), 20);
    QVERIFY(t.terminal.enabled());
}

// Checks the emulated terminal as much as the client: one connection whose receiver does not read
// must not block the answers to another.
void TestNetTerminal::stalledClientStallsNobody()
{
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    EmulatedTerminal::Options o;
    o.tcpPacketData = 256;
    o.pauseMs = 0;
    RunningTerminal t(punches(3000), o);
    QVERIFY(t.start());
    // A client that asks for the records in one part and never reads them.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer fills quickly, so the terminal's writes to this client come to a
    // standstill after a few packets.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(t.terminal.port());
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Sends a request without reading the answer, with session 0 and the reply number given by
    // hand. MSG_NOSIGNAL turns a connection closed by the other side into an error; otherwise the
    // signal would end the whole test program.
    const auto say = [&](quint16 cmd, const QByteArray &data, quint16 reply) {
        const QByteArray f = zk::tcpFrame(zk::payload(cmd, 0, reply, data));
        QCOMPARE(::send(fd, f.constData(), size_t(f.size()), MSG_NOSIGNAL), ssize_t(f.size()));
    };
    say(zk::CmdConnect, {}, 0);
    say(zk::CmdDataWrrq, zk::readRecordsRequest(), 1);
    // The request for a part is two little-endian 32-bit numbers: where to start and how many
    // bytes. Here it starts at 0 and asks for 3,000 × 40 = 120,000 bytes at once, far more than
    // the receive buffer asked for.
    QByteArray ask(8, '\0');
    qToLittleEndian<quint32>(0, ask.data());
    qToLittleEndian<quint32>(3000 * 40, ask.data() + 4);
    say(zk::CmdDataRdy, ask, 2);
    // Gives the terminal time to start sending and run into the full buffers before the real
    // collection begins.
    QTest::qWait(200);
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp")));
    QElapsedTimer clock;
    clock.start();
    const CollectOutcome r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    QCOMPARE(storedLines(*cn).size(), 3000);
    // Far below what waiting for the stalled client would take, as that one does not read until
    // its socket is closed on the next line.
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    ::close(fd);
}

// A site may run this program before it has upgraded its database. Collections must still be
// recorded in the old table, without the values it has no columns for, and from the upgrade on
// with them.
void TestNetTerminal::historyOfAnOlderDatabase()
{
    ATT_OPEN_DB(cn);
    // A history table from before the clock and held-back columns.
    QVERIFY(test::run(*cn, QStringLiteral("DROP TABLE CollectHistory")));
    QVERIFY(test::run(*cn, test::isSqlite(*cn) ? QStringLiteral("CREATE TABLE CollectHistory (StartedAt TEXT, EndedAt TEXT, MachAddr INTEGER, ComX INTEGER, "
                                                                "LinesRead INTEGER, Added INTEGER, Outcome TEXT)")
                                               : QStringLiteral("CREATE TABLE CollectHistory (StartedAt TIMESTAMP(0), EndedAt TIMESTAMP(0), MachAddr INTEGER, "
                                                                "ComX INTEGER, LinesRead INTEGER, Added INTEGER, Outcome TEXT)")));
    const CollectRecord r{QDateTime(QDate(2026, 12, 1), QTime(8, 0)), QDateTime(QDate(2026, 12, 1), QTime(8, 1)), 5, 1, 3, 3, QStringLiteral("ok"), 600, 2};
    Error e;
    // The record carries an offset and a held-back count that this table can't take. Writing it
    // must succeed all the same, or the missing columns would turn a good collection into an
    // error.
    QVERIFY2(recordCollection(*cn, r, &e), qPrintable(e.text));
    auto history = collectionHistory(*cn, 5, 0, &e);
    QVERIFY2(history && history->size() == 1, qPrintable(e.text));
    // No value rather than 0: zero would claim that the clock had been measured and found right.
    QVERIFY(!history->first().clockOffset);
    const auto done = upgradeDatabase(*cn, true, &e);
    QVERIFY2(done, qPrintable(e.text));
    QVERIFY2(done->contains(QStringLiteral("added column CollectHistory.ClockOffset")), qPrintable(done->join(QLatin1Char(';'))));
    QVERIFY2(recordCollection(*cn, r, &e), qPrintable(e.text));
    history = collectionHistory(*cn, 5, 0, &e);
    QVERIFY(history && history->size() == 2);
    QCOMPARE(history->first().clockOffset, std::optional<qint64>(600));
    QCOMPARE(history->first().heldBack, 2);
}

// A mistake in the settings must be told with the file, the section and the word that is wrong.
// Falling back to some other way of collecting would be worse than failing, since it could store
// records that did not come from the terminal.
void TestNetTerminal::faultySettingsNamed()
{
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    writeTerminals(QStringLiteral("[terminal-5]\nbackend=network\nhost=127.0.0.1\ntransport=carrier-pigeon\n"));
    const CollectOutcome r = collect(*cn);
    QCOMPARE(r.stage, CollectOutcome::GatherFailed);
    // Both the section with its key and the path are needed: several terminals share one file, and
    // the file itself may be another than the one somebody has just edited.
    QVERIFY2(r.error.text.contains(QStringLiteral("[terminal-5] transport")) && r.error.text.contains(terminalsSettingsPath()), qPrintable(r.error.text));
    // A service's credential names its own file, read instead of the user's.
    QTemporaryDir dir;
    const QString credential = dir.filePath(QStringLiteral("terminals.ini"));
    QFile f(credential);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[terminal-5]\nbackend=network\nhost=127.0.0.1\ntransport=smoke-signal\n");
    f.close();
    // The variable would point all later tests at a file that is deleted with this temporary
    // folder. The guard removes it even when a check in between ends the test early.
    qputenv("ATTENDANCE_TERMINALS_INI", QFile::encodeName(credential));
    const auto unset = qScopeGuard([] { qunsetenv("ATTENDANCE_TERMINALS_INI"); });
    const CollectOutcome named = collect(*cn);
    QVERIFY2(named.error.text.contains(QStringLiteral("smoke-signal")) && named.error.text.contains(credential), qPrintable(named.error.text));
    // Settings that are no file to read, or a backend that names none: refused
    // at once with the file's name and what is wrong, by collect and watch
    // alike (a simulator file is there that a misread would collect).
    QString url;
    auto site = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(site);
    QVERIFY(test::run(*site, QStringLiteral("INSERT INTO MachineInfo (MachAddr, ComX, MachDesc) VALUES (5, 1, '進出登記')")));
    QDir().mkpath(simulatorDir());
    QFile sim(simulatorDir() + QStringLiteral("/terminal-5.txt"));
    QVERIFY(sim.open(QIODevice::WriteOnly));
    // A valid line, so that a fallback to the simulator would store a row, which the last check of
    // the test would find.
    sim.write("051234562612010800\r\n");
    sim.close();
    // init() does not clear the simulator folder, so the test has to remove this file itself.
    const auto removeSim = qScopeGuard([&] { QFile::remove(sim.fileName()); });
    const QString fifo = dir.filePath(QStringLiteral("fifo.ini")), folder = dir.filePath(QStringLiteral("folder.ini")),
                  typo = dir.filePath(QStringLiteral("typo.ini"));
    // Opening a named pipe for reading blocks until somebody writes to it. The program therefore
    // has to look at the kind of file before it opens it; the three-second limit below catches one
    // that does not.
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    QVERIFY(QDir().mkpath(folder));
    QFile t(typo);
    QVERIFY(t.open(QIODevice::WriteOnly));
    // A misspelt backend, not a missing one. Treating an unknown word as the default would quietly
    // collect from the simulator file above.
    t.write("[terminal-5]\nbackend=netwrok\nhost=127.0.0.1\n");
    t.close();
    const QList<std::pair<QString, QString>> cases{{fifo, QStringLiteral("具名管道")}, {folder, QStringLiteral("資料夾")}, {typo, QStringLiteral("netwrok")}};
    for (const auto &[path, said] : cases) {
        for (const QString &command : {QStringLiteral("collect"), QStringLiteral("watch")}) {
            QElapsedTimer took;
            took.start();
            // The assignment given to the child takes the place of the variable set above, so each
            // case reads its own faulty file.
            const auto r = test::runAttendctlEnv(
                {QStringLiteral("--db"), url, command, QStringLiteral("--addr"), QStringLiteral("5"), QStringLiteral("--port"), QStringLiteral("1")},
                {QStringLiteral("ATTENDANCE_TERMINALS_INI=") + path}, 10000);
            const QString told = r.out + r.err; // a watch tells of each terminal on its own line
            QVERIFY2(r.exitCode != 0 && told.contains(path) && told.contains(said), qPrintable(command + QLatin1Char(' ') + path + QLatin1Char(' ') + told));
            QVERIFY2(took.elapsed() < 3000, qPrintable(QString::number(took.elapsed())));
        }
    }
    QCOMPARE(storedLines(*site).size(), 0);
}

// A backend named under [link] holds for sections that name none themselves. The section for
// terminal 5 gives just a host and a port here.
void TestNetTerminal::networkAsTheDefault()
{
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    RunningTerminal t(punches(10));
    QVERIFY(t.start());
    writeTerminals(QStringLiteral("[link]\nbackend=network\n\n[terminal-5]\nhost=127.0.0.1\nport=%1\n").arg(t.terminal.port()));
    CollectOutcome r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    QCOMPARE(storedLines(*cn).size(), 10);
    // An address without its section is named, not guessed.
    writeTerminals(QStringLiteral("[link]\nbackend=network\n"));
    r = collect(*cn);
    QCOMPARE(r.stage, CollectOutcome::GatherFailed);
    QVERIFY2(r.error.text.contains(QStringLiteral("[terminal-5]")), qPrintable(r.error.text));
}

// The command that serves an emulated terminal is tried first with files it must refuse, then with
// a good one from which a real collection is made.
void TestNetTerminal::serveTerminalCommand()
{
    QTemporaryDir dir;
    // Writes a file in the temporary folder and returns its path. The file object closes, and so
    // flushes, when the lambda returns, before the command reads it.
    const auto file = [&](const QString &name, const QByteArray &body) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(body);
        return f.fileName();
    };
    const QString missing = dir.filePath(QStringLiteral("none.txt"));
    auto r =
        test::runAttendctl({QStringLiteral("serve-terminal"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--records"), missing});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(missing), qPrintable(r.err));
    const QString bad = file(QStringLiteral("bad.txt"), "051234562612160831\r\n05123456261316\r\n");
    r = test::runAttendctl({QStringLiteral("serve-terminal"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--records"), bad});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QStringLiteral("第 2 行")), qPrintable(r.err));

    // The lines of address 5 only; ready once it says where it listens.
    const QString good = file(QStringLiteral("good.txt"), "051234562612160831\r\n061234562612160832\r\n051234562612161702\r\n");
    QProcess p;
    p.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("serve-terminal"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                                QStringLiteral("--records"), good, QStringLiteral("--addr"), QStringLiteral("5")});
    // The port was given as 0, so it is known only from the line the command prints once it
    // listens. Waiting for that line also takes care of the order: a collection started earlier
    // could find nobody there.
    QVERIFY(p.waitForReadyRead(10000));
    const QString ready = QString::fromUtf8(p.readLine()).trimmed();
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^listening 127\\.0\\.0\\.1:(\\d+)$")).match(ready);
    QVERIFY2(m.hasMatch(), qPrintable(ready));
    writeTerminals(section(quint16(m.captured(1).toUInt()), QStringLiteral("tcp")));
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    // The outcome is checked after the process has been stopped, so that a failed collection does
    // not end the test with the server still running.
    const CollectOutcome c = collect(*cn);
    // Ended by Ctrl-C: the status says so (128 + SIGINT), as every command's does.
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // SIGINT is 2, so the status is 130. The process has to end by itself with that number; killed
    // by the signal, it would fail the check on the exit status before.
    QCOMPARE(p.exitCode(), 128 + SIGINT);
    QVERIFY2(c.collected, qPrintable(c.error.text));
    QCOMPARE(storedLines(*cn), (QStringList{QStringLiteral("051234562612160831"), QStringLiteral("051234562612161702")}));
}

// Each row is a network with its own faults between client and terminal. Where all is expected,
// the losses must be made up for. Where none is expected, the collection must fail without
// storing. The word exact allows either, but nothing in between.
void TestNetTerminal::poorNetworks_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<double>("drop");
    QTest::addColumn<double>("duplicate");
    QTest::addColumn<double>("reorder");
    QTest::addColumn<int>("delay");
    QTest::addColumn<int>("loseAnswersTo"); // a command whose answers never come back
    QTest::addColumn<int>("packet");        // bytes of data the terminal puts in one UDP packet
    QTest::addColumn<bool>("older");        // the terminal knows only the older read commands
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QString>("expect"); // all (and cleared with clear=), none, or exact: all or none
    // Stored as int because the column is declared as int; Qt Test checks that the type of each
    // value matches its column.
    const int disable = zk::CmdDisableDevice, enable = zk::CmdEnableDevice, clear = zk::CmdClearAttLog;
    QTest::newRow("udp 5% lost") << "udp" << 0.05 << 0.0 << 0.0 << 0 << 0 << 0 << false << ""
                                 << "all";
    QTest::newRow("udp 5% lost, clear after import") << "udp" << 0.05 << 0.0 << 0.0 << 0 << 0 << 0 << false << "clear=after-import\n"
                                                     << "all";
    QTest::newRow("udp 15% reordered") << "udp" << 0.0 << 0.0 << 0.15 << 0 << 0 << 0 << false << ""
                                       << "all";
    QTest::newRow("udp 15% reordered, terminal packets of 500 bytes") << "udp" << 0.0 << 0.0 << 0.15 << 0 << 0 << 500 << false << ""
                                                                      << "all";
    // The older commands are the one case allowed to fail under reordering. A set that can't be
    // put together with certainty must be given up rather than stored with records out of place.
    QTest::newRow("udp 15% reordered, older read commands") << "udp" << 0.0 << 0.0 << 0.15 << 0 << 0 << 0 << true << ""
                                                            << "exact";
    QTest::newRow("udp 20% duplicated") << "udp" << 0.0 << 0.2 << 0.0 << 0 << 0 << 0 << false << ""
                                        << "all";
    QTest::newRow("udp 20% duplicated, older read commands") << "udp" << 0.0 << 0.2 << 0.0 << 0 << 0 << 0 << true << ""
                                                             << "all";
    QTest::newRow("udp lost, repeated, reordered and 20 ms late") << "udp" << 0.03 << 0.05 << 0.05 << 20 << 0 << 0 << false << ""
                                                                  << "all";
    // Far away: many parts in flight at once, answered out of turn.
    QTest::newRow("udp 100 ms each way, lost, repeated, reordered") << "udp" << 0.03 << 0.05 << 0.1 << 100 << 0 << 0 << false << ""
                                                                    << "all";
    QTest::newRow("udp 100 ms each way, terminal packets of 500 bytes") << "udp" << 0.0 << 0.0 << 0.1 << 100 << 0 << 500 << false << ""
                                                                        << "all";
    for (const char *tr : {"udp", "tcp"}) {
        const QString t = QLatin1String(tr);
        // Nothing may be read before the terminal has confirmed that it stopped taking punches, so
        // losing that answer ends the collection. The lost answers to clear and enable come after
        // the import and must not undo it.
        QTest::newRow(qPrintable(t + QStringLiteral(" answer to disable lost"))) << t << 0.0 << 0.0 << 0.0 << 0 << disable << 0 << false << ""
                                                                                 << "none";
        QTest::newRow(qPrintable(t + QStringLiteral(" answer to clear lost"))) << t << 0.0 << 0.0 << 0.0 << 0 << clear << 0 << false << "clear=after-import\n"
                                                                               << "all";
        QTest::newRow(qPrintable(t + QStringLiteral(" answer to enable lost"))) << t << 0.0 << 0.0 << 0.0 << 0 << enable << 0 << false << ""
                                                                                << "all";
    }
    QTest::newRow("tcp 30 ms late") << "tcp" << 0.0 << 0.0 << 0.0 << 30 << 0 << 0 << false << ""
                                    << "all";
}

void TestNetTerminal::poorNetworks()
{
    QFETCH(QString, transport);
    QFETCH(double, drop);
    QFETCH(double, duplicate);
    QFETCH(double, reorder);
    QFETCH(int, delay);
    QFETCH(int, loseAnswersTo);
    QFETCH(int, packet);
    QFETCH(bool, older);
    QFETCH(QString, extra);
    QFETCH(QString, expect);
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    QVERIFY(cn);
    // 300 users, 3,000 records: parts whose entries straddle datagrams.
    const QList<Punch> ps = punches(3000, 20000, 300);
    EmulatedTerminal::Options o;
    // 0 in the table means the terminal keeps its own packet size.
    if (packet) o.packetData = packet;
    o.olderCommandsOnly = older;
    RunningTerminal t(ps, o);
    QVERIFY(t.start());
    test::FaultProxy::Faults f;
    f.drop = drop;
    f.duplicate = duplicate;
    f.reorder = reorder;
    f.delayMs = delay;
    f.loseAnswersTo = quint16(loseAnswersTo);
    // The seed comes from the row's name, so each row has its own pattern of faults and does not
    // change when rows are added. Setting the lowest bit keeps it from being 0.
    f.seed = quint32(qHash(QString::fromLatin1(QTest::currentDataTag())) | 1);
    test::FaultProxy proxy(t.terminal.port(), transport == QLatin1String("udp"), f);
    QVERIFY(proxy.start());
    // The client is given the proxy's port, not the terminal's, so all its traffic passes through
    // the faults. Three seconds instead of one leave room for requests to be sent again.
    writeTerminals(section(proxy.port(), transport, extra).replace(QStringLiteral("timeout=1"), QStringLiteral("timeout=3")));
    const CollectOutcome r = collect(*cn);
    const QStringList stored = storedLines(*cn);
    QStringList all = linesOf(5, ps);
    // Record lines go down to the minute, so two punches of one card in the same minute give the
    // same line, while the database keeps one row.
    all.removeDuplicates(); // one row per punch
    // Never a wrong row: every record exact, or nothing stored and the cause told.
    if (expect == QLatin1String("none") || (expect == QLatin1String("exact") && !r.collected)) {
        QVERIFY2(!r.collected, qPrintable(r.finalStatus));
        QVERIFY(stored.isEmpty());
        // A failed collection must also say why. An empty database with no message would look like
        // a terminal without punches.
        QVERIFY(!r.error.text.isEmpty());
    } else {
        QVERIFY2(r.collected, qPrintable(r.error.text));
        QCOMPARE(stored, all);
    }
    if (extra.contains(QLatin1String("clear"))) {
        // Cleared, and said to be, even when the clear's answer was lost.
        QVERIFY2(r.afterwards.isEmpty(), qPrintable(r.afterwards));
        // When the answer to clear is lost, the client can't tell whether the order was carried
        // out. It has to find out before it reports, as the empty remark above means a confirmed
        // clearing.
        QCOMPARE(t.terminal.recordCount(), 0);
    }
    // A request sent again after its answer was lost is a repeat (the same
    // reply number), never a second order.
    QCOMPARE(t.terminal.changesCarriedOutTwice(), 0);
    // The terminal takes punches again whatever was lost, and the last word
    // it heard from the collection was to take them.
    QVERIFY(t.terminal.enabled());
    const QList<quint16> heard = proxy.commands();
    // Looks at the order of commands as they passed the proxy. A check of the terminal's state
    // alone would miss a late disable still on its way; here an enable must follow the last
    // disable.
    const qsizetype lastDisable = heard.lastIndexOf(quint16(zk::CmdDisableDevice));
    QVERIFY(lastDisable >= 0);
    QVERIFY(heard.indexOf(quint16(zk::CmdEnableDevice), lastDisable) > lastDisable);
}

// The worst end of a collection: the terminal heard the order to stop taking punches, and the
// order to take them again can't be confirmed. It can't be mended from here, so it must be told in
// three places: the error output, the history and the status command.
void TestNetTerminal::terminalLeftDisabledIsTold()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO MachineInfo (MachAddr, ComX, MachDesc) VALUES (5, 1, '進出登記')")));
    RunningTerminal t(punches(50));
    QVERIFY(t.start());
    // Nothing comes back once the terminal was told to stop taking punches.
    test::FaultProxy::Faults f;
    // The terminal itself does receive the order, as the check below that it is disabled shows.
    // From then on the client hears nothing.
    f.silentAfter = zk::CmdDisableDevice;
    test::FaultProxy proxy(t.terminal.port(), false, f);
    QVERIFY(proxy.start());
    writeTerminals(section(proxy.port(), QStringLiteral("tcp")));
    const auto ctl = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--all"), QStringLiteral("--quiet")});
    QCOMPARE(ctl.exitCode, 1);
    // Printed although --quiet was given: a scheduled job may keep quiet about successes, not
    // about people who can't punch.
    QVERIFY2(ctl.err.contains(QStringLiteral("員工可能無法在這台考勤機打卡")), qPrintable(ctl.err));
    QVERIFY(!t.terminal.enabled());
    QVERIFY(storedLines(*cn).isEmpty());
    Error e;
    const auto history = collectionHistory(*cn, 5, 1, &e);
    QVERIFY(history && history->size() == 1);
    // A result of its own, apart from an ordinary failure, because somebody has to go to the
    // terminal.
    QCOMPARE(history->first().result, QStringLiteral("left-disabled"));
    const auto status = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("terminals"), QStringLiteral("status")});
    // The status command fails too, so that a monitoring script notices without reading the text.
    QCOMPARE(status.exitCode, 1);
    QVERIFY2(status.out.trimmed().endsWith(QStringLiteral("\tdisabled")), qPrintable(status.out));
}

// Two collections into one database must exclude each other even if they name it by different
// paths. If both ran, one could clear records the other was still reading.
void TestNetTerminal::twoPathsOneDatabase()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    const QString real = cn->url().path;
    // The database reached again through a link of another name in another
    // folder (a lock named by the path given would be another file).
    QTemporaryDir links;
    const QString other = links.filePath(QStringLiteral("shared.db"));
    QVERIFY(QFile::link(real, other));
    // A terminal slow enough that the first collection still runs when the
    // second one starts.
    EmulatedTerminal::Options o;
    o.tcpPacketData = 256;
    o.pauseMs = 120;
    RunningTerminal t(punches(60), o);
    QVERIFY(t.start());
    // With lock_wait=0 the second collection gives up at once instead of waiting its turn, which
    // makes its refusal visible. The timeout is raised because this terminal pauses 120 ms between
    // packets.
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clear=after-import\n"))
                       .replace(QStringLiteral("timeout=1"), QStringLiteral("timeout=5")) +
                   QStringLiteral("\n[link]\nlock_wait=0\n"));
    // Separate Source folders, so nothing the two share there can be what keeps them apart. The
    // one thing they have in common is the database file.
    QTemporaryDir sourceA, sourceB;
    const auto start = [&](QProcess &p, const QString &db, const QString &source) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ATTENDANCE_SOURCE_DIR"), source);
        p.setProcessEnvironment(env);
        p.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), db, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("5"),
                                                    QStringLiteral("--port"), QStringLiteral("1")});
    };
    QProcess a, b;
    start(a, real, sourceA.path());
    // The terminal is disabled during a download, so this is the sign that the first collection is
    // under way and holds its lock. A fixed delay would make the test depend on the machine's
    // speed.
    QTRY_VERIFY_WITH_TIMEOUT(!t.terminal.enabled(), 10000); // the first is at the terminal
    start(b, other, sourceB.path());
    QVERIFY(b.waitForFinished(30000));
    QVERIFY(a.waitForFinished(30000));
    QCOMPARE(a.exitCode(), 0);
    // The second must be the one refused, with a message that says another collection is running.
    // The first must not notice it.
    QCOMPARE(b.exitCode(), 1);
    QVERIFY2(QString::fromUtf8(b.readAllStandardOutput()).contains(QStringLiteral("另一個采集正在進行")), "the second collection ran beside the first");
    QCOMPARE(storedLines(*cn), linesOf(5, punches(60)));
    QCOMPARE(t.terminal.recordCount(), 0);
}

// Somebody with access to the Source folder could put links there under names the collection will
// use. Writing through them would overwrite the file behind the link, and setting permissions
// would change that file's.
void TestNetTerminal::plantedLinkInSource()
{
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    QVERIFY(cn);
    // The report's name contains the date and time to the second. With the clock fixed, the test
    // knows the name beforehand and can put the link in its way.
    Clock::setFixed(QDateTime(QDate(2026, 12, 16), QTime(9, 0)));
    const auto unfix = qScopeGuard([] { Clock::setFixed({}); });
    // Another file the collector may write, and links to it under the names
    // the collection is about to write.
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("precious.txt"));
    {
        QFile v(victim);
        QVERIFY(v.open(QIODevice::WriteOnly));
        v.write("precious\n");
    }
    // Readable by others on purpose: the report is made private, so a permission change that went
    // through the link would take this bit away.
    QVERIFY(QFile::setPermissions(victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    const QString folder = QFileInfo(sourceRecordSetPath()).absolutePath();
    QDir().mkpath(folder);
    // Two links, for the two files a collection writes here: the list of held-back records and the
    // record set itself.
    QVERIFY(QFile::link(victim, folder + QStringLiteral("/HeldBack-5-20261216-090000.txt")));
    QVERIFY(QFile::link(victim, sourceRecordSetPath()));
    const QList<zk::DeviceUser> users{{1, QStringLiteral("1001"), 123456, QStringLiteral("A")}};
    // One record of a listed user, which is stored through the record set, and one of an unlisted
    // user, which goes to the report. Both files are therefore really written.
    const QList<zk::DeviceRecord> records{{1, QStringLiteral("1001"), QDateTime(QDate(2026, 12, 1), QTime(8, 0)), 1, 0, {}},
                                          {2, QStringLiteral("1002"), QDateTime(QDate(2026, 12, 1), QTime(8, 5)), 1, 0, {}}};
    RunningTerminal t({});
    t.terminal.setContents(users, records);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp")));
    const CollectOutcome r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    QCOMPARE(storedLines(*cn), QStringList{QStringLiteral("051234562612010800")});
    QCOMPARE(r.notes.heldBack, 1);
    QFile v(victim);
    QVERIFY(v.open(QIODevice::ReadOnly));
    QCOMPARE(v.readAll(), QByteArray("precious\n"));
    QCOMPARE(v.permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);
    // The list went to a file of its own beside the link.
    QVERIFY(!r.notes.heldBackFile.isEmpty());
    QVERIFY(!QFileInfo(r.notes.heldBackFile).isSymLink());
    // The name was taken, so the list went to the next free one, with a 1 at the end. The report
    // must not be lost just because its first name is in use.
    QVERIFY(r.notes.heldBackFile.endsWith(QStringLiteral("HeldBack-5-20261216-090000-1.txt")));
    // One record from the folder: the link still lies there under a report's name, but adds no
    // record of its own to the list.
    QCOMPARE(heldBackFileRecords(folder).size(), 1);
    QCOMPARE(heldBackRecords(*cn, 5, nullptr)->size(), 1);
}

// A terminal in another time zone looks like one whose clock is off by whole hours. Setting it to
// the PC's time would then make its punches wrong, so the difference must be recognised, told and
// left alone unless the settings explain it.
void TestNetTerminal::terminalInAnotherZone()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    // A terminal kept eight hours from this machine's zone.
    const int here = QTimeZone::systemTimeZone().offsetFromUtc(QDateTime::currentDateTime());
    // Eight hours are added unless that goes past 14 hours ahead of UTC. On a PC at +8 the sum
    // would be +16, so 8 are taken off instead and the terminal is kept at UTC.
    const int there = here + 8 * 3600 <= 14 * 3600 ? here + 8 * 3600 : here - 8 * 3600;
    const QTimeZone zone(there);
    // The zone is written into the settings by its ID and looked up again by the program, so the
    // test needs a Qt that accepts that ID.
    if (!QTimeZone(zone.id()).isValid()) QSKIP("this Qt has no zone named by its UTC offset");
    EmulatedTerminal::Options o;
    o.zone = zone;
    RunningTerminal t(punches(20), o);
    QVERIFY(t.start());
    const auto collectQuietly = [&] {
        return test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("5"),
                                   QStringLiteral("--port"), QStringLiteral("1"), QStringLiteral("--quiet")});
    };
    // Without its zone: told, also to a scheduled job, and never "synced".
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clock=sync\n")));
    auto ctl = collectQuietly();
    QCOMPARE(ctl.exitCode, 1);
    QVERIFY2(ctl.err.contains(QStringLiteral("時區")), qPrintable(ctl.err));
    // The terminal measures this offset against its own zone. It was right there and has to remain
    // so, although clock=sync was set.
    QVERIFY2(qAbs(t.terminal.clockOffset()) <= 1, qPrintable(QString::number(t.terminal.clockOffset())));
    // The warning does not cost the punches: they are stored as the terminal stamped them.
    QCOMPARE(storedLines(*cn), linesOf(5, punches(20)));
    Error e;
    auto history = collectionHistory(*cn, 5, 1, &e);
    QVERIFY(history && history->size() == 1);
    QCOMPARE(history->first().result, QStringLiteral("clock-zone"));
    // Measured against the PC's zone, the offset is the distance between the zones, 28,800 seconds
    // one way or the other.
    QVERIFY(history->first().clockOffset && qAbs(*history->first().clockOffset - (there - here)) <= 1);
    // With its zone named, the offset is what the clock is off by, and sync sets it.
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clock=sync\ntimezone=%1\n").arg(QString::fromUtf8(zone.id()))));
    ctl = collectQuietly();
    QCOMPARE(ctl.exitCode, 0);
    history = collectionHistory(*cn, 5, 1, &e);
    QVERIFY(history && history->first().clockOffset && qAbs(*history->first().clockOffset) <= 1);
    QCOMPARE(history->first().result, QStringLiteral("ok"));
    // The same zone with a clock really ten minutes fast. With the zone named, those 600 seconds
    // are all that remains, and sync corrects them.
    EmulatedTerminal::Options fast = o;
    fast.clockOffsetS = 600;
    RunningTerminal t2(punches(5), fast);
    QVERIFY(t2.start());
    writeTerminals(section(t2.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clock=sync\ntimezone=%1\n").arg(QString::fromUtf8(zone.id()))));
    CollectOutcome r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    QVERIFY2(r.notes.clockText.contains(QStringLiteral("已依電腦設定")), qPrintable(r.notes.clockText));
    QVERIFY2(qAbs(t2.terminal.clockOffset()) <= 1, qPrintable(QString::number(t2.terminal.clockOffset())));
    // Asked for explicitly, a zone's worth of difference is applied too.
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clock=sync-across-zones\n")));
    r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    // Now the terminal shows the PC's local time, which in its own zone is wrong by the distance
    // between the two. With the PC at +8 and the terminal at UTC, there minus here is -28,800, the
    // offset becomes +28,800, and the sum is 0.
    QVERIFY2(qAbs(t.terminal.clockOffset() + (there - here)) <= 1, qPrintable(QString::number(t.terminal.clockOffset())));
}

// Follows the records of a terminal with a fast clock from the first warning to the filing: told
// once, listed, previewed, filed at their true time, and not filed a second time.
void TestNetTerminal::fastClockHeldBackOnce()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO MachineInfo (MachAddr, ComX, MachDesc) VALUES (5, 1, '進出登記')")));
    // A clock two days and a few minutes fast: its punches are stamped in
    // the future and held back.
    const qint64 fast = 2 * 86400 + 7 * 60 + 13;
    const QDateTime now = QDateTime::currentDateTime();
    // Cut to the full minute so that the true times end in :00. If the offset is measured one
    // second short, the corrected time becomes one second past the minute and still gives the same
    // record line.
    const QDateTime minute(now.date(), QTime(now.time().hour(), now.time().minute()));
    const QDateTime real1 = minute.addSecs(-2 * 3600), real2 = minute.addSecs(-3600);
    EmulatedTerminal::Options o;
    o.clockOffsetS = fast;
    RunningTerminal t({}, o);
    const QList<zk::DeviceUser> users{{1, QStringLiteral("1001"), 123456, QStringLiteral("A")}, {2, QStringLiteral("1002"), 654321, QStringLiteral("B")}};
    QList<zk::DeviceRecord> records{{1, QStringLiteral("1001"), real1.addSecs(fast), 1, 0, {}}, {2, QStringLiteral("1002"), real2.addSecs(fast), 1, 0, {}}};
    t.terminal.setContents(users, records);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp")));
    const QStringList db{QStringLiteral("--db"), url};
    const QStringList collectArgs = db + QStringList{QStringLiteral("collect"), QStringLiteral("--all"), QStringLiteral("--quiet")};
    // Status 1 because something new needs a person's attention, even though the run is otherwise
    // in order.
    auto ctl = test::runAttendctl(collectArgs);
    QCOMPARE(ctl.exitCode, 1);
    QVERIFY2(ctl.err.contains(QStringLiteral("晚一天以上")), qPrintable(ctl.err));
    // Held back once, told once: the next run succeeds and says so in a line.
    ctl = test::runAttendctl(db + QStringList{QStringLiteral("collect"), QStringLiteral("--all")});
    // The records are still on the terminal and still can't be filed, but they are known. Failing
    // each night for the same two would hide the day something new turns up.
    QCOMPARE(ctl.exitCode, 0);
    QVERIFY2(ctl.err.contains(QStringLiteral("先前已保留")) && !ctl.err.contains(QStringLiteral("晚一天以上")), qPrintable(ctl.err));
    ctl = test::runAttendctl(collectArgs);
    QCOMPARE(ctl.exitCode, 0);
    // For a scheduled job, silence with status 0 means there is nothing to do.
    QVERIFY2(ctl.out.isEmpty() && ctl.err.isEmpty(), qPrintable(ctl.out + ctl.err));
    auto status = test::runAttendctl(db + QStringList{QStringLiteral("terminals"), QStringLiteral("status")});
    QCOMPARE(status.exitCode, 0);
    QVERIFY2(status.out.trimmed().endsWith(QStringLiteral("\tok")), qPrintable(status.out));
    // Listed, then filed at the moment they were made, once confirmed.
    auto list = test::runAttendctl(db + QStringList{QStringLiteral("held-back"), QStringLiteral("list"), QStringLiteral("--addr"), QStringLiteral("5")});
    QCOMPARE(list.exitCode, 0);
    QCOMPARE(list.out.trimmed().split(QLatin1Char('\n')).size(), 2);
    QVERIFY2(list.out.contains(QStringLiteral("\t1001\t123456\t")) && list.out.contains(QStringLiteral("\theld\t")), qPrintable(list.out));
    // Without --yes the command shows what it would do and with which offset, and changes nothing;
    // the check on the stored lines below confirms that.
    ctl = test::runAttendctl(db + QStringList{QStringLiteral("held-back"), QStringLiteral("file"), QStringLiteral("--addr"), QStringLiteral("5")});
    QCOMPARE(ctl.exitCode, 0);
    // The offset as measured: a slow machine may see a second go by while it reads the clock.
    QVERIFY2(ctl.out.contains(QStringLiteral("would-file=2 clock-offset=+%1").arg(fast)) ||
                 ctl.out.contains(QStringLiteral("would-file=2 clock-offset=+%1").arg(fast - 1)),
             qPrintable(ctl.out));
    QVERIFY(storedLines(*cn).isEmpty());
    ctl = test::runAttendctl(
        db + QStringList{QStringLiteral("held-back"), QStringLiteral("file"), QStringLiteral("--addr"), QStringLiteral("5"), QStringLiteral("--yes")});
    QCOMPARE(ctl.exitCode, 0);
    QVERIFY2(ctl.out.contains(QStringLiteral("filed=2 added=2")), qPrintable(ctl.out + ctl.err));
    // The time held on the terminal is the true time plus the offset, so taking the offset off
    // gives the true time back. The cards come from the terminal's user table, not from the user
    // IDs in the records.
    QCOMPARE(storedLines(*cn), (QStringList{recordLine(5, QStringLiteral("123456"), real1), recordLine(5, QStringLiteral("654321"), real2)}));
    // Filing changes attendance records by hand, so it must leave one entry in the audit log, with
    // the number filed.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM AuditLog WHERE Action = 'held-back' AND Outcome LIKE 'filed=2%'")).field(0).toInt(), 1);
    // Filed once: asked again, there is nothing left to file.
    ctl = test::runAttendctl(
        db + QStringList{QStringLiteral("held-back"), QStringLiteral("file"), QStringLiteral("--addr"), QStringLiteral("5"), QStringLiteral("--yes")});
    QCOMPARE(ctl.exitCode, 0);
    QCOMPARE(ctl.out.trimmed(), QStringLiteral("filed=0 added=0"));
    // A punch held back for the first time still fails the run.
    records << zk::DeviceRecord{1, QStringLiteral("1001"), real2.addSecs(fast + 3600), 1, 0, {}};
    t.terminal.setContents(users, records);
    ctl = test::runAttendctl(collectArgs);
    QCOMPARE(ctl.exitCode, 1);
    ctl = test::runAttendctl(collectArgs);
    QCOMPARE(ctl.exitCode, 0);
}

// Held-back records live in the database: one filed is never stored again
// as the terminal holds it (once the PC's clock has passed its raw time),
// two filings at once file it once, and a report planted in Source is read
// by nobody.
void TestNetTerminal::heldBackRecordsFiledOnceEver()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO MachineInfo (MachAddr, ComX, MachDesc) VALUES (5, 1, '進出登記')")));
    // As the terminal holds them now, its clock mended: times in the past.
    const QDateTime t1(QDate(2026, 12, 1), QTime(8, 0)), t2(QDate(2026, 12, 1), QTime(9, 0)), t3(QDate(2026, 12, 1), QTime(10, 0));
    QList<zk::DeviceUser> users{{1, QStringLiteral("1001"), 123456, QStringLiteral("A")}, {2, QStringLiteral("1002"), 654321, QStringLiteral("B")}};
    const QList<zk::DeviceRecord> records{
        {1, QStringLiteral("1001"), t1, 1, 0, {}}, {2, QStringLiteral("1002"), t2, 1, 0, {}}, {3, QStringLiteral("1003"), t3, 1, 0, {}}};
    RunningTerminal t({});
    t.terminal.setContents(users, records);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clear=after-import\n")));
    // 1001's was held back for its clock and filed three days earlier, 1002's
    // held back for its clock, 1003's for a user the terminal did not list.
    const auto held = [&](const QString &user, const QDateTime &at, HeldBackRecord::Kind kind, const QString &card) {
        // The raw count is encoded from the same moment the terminal's record has. That match is
        // how the collection recognises the record as one already held.
        HeldBackRecord h{5, user, zk::encodeTime(at), at, QStringLiteral("held"), kind, card, QDateTime(QDate(2026, 11, 28), QTime(9, 0))};
        return h;
    };
    // This one was filed three days earlier than its raw time, and the row inserted below is what
    // that filing stored. Looked up by the raw time alone, the punch would seem to be missing and
    // would be stored a second time on the wrong day.
    HeldBackRecord filed = held(QStringLiteral("1001"), t1, HeldBackRecord::Kind::Clock, QStringLiteral("123456"));
    filed.filedAt = t1.addDays(-3);
    filed.filedBy = QStringLiteral("clerk");
    Error e;
    QVERIFY2(keepHeldBack(*cn,
                          {filed, held(QStringLiteral("1002"), t2, HeldBackRecord::Kind::Clock, QStringLiteral("654321")),
                           held(QStringLiteral("1003"), t3, HeldBackRecord::Kind::User, QString())},
                          &e),
             qPrintable(e.text));
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (5, '123456', ?, ?)"),
                      {cn->dayParam(t1.date().addDays(-3)), cn->momentParam(t1.addDays(-3))}));
    CollectOutcome r = collect(*cn);
    // Either outcome will do: all three records are known, so there may be nothing to import.
    QVERIFY2(r.collected || r.stage == CollectOutcome::NoData, qPrintable(r.error.text));
    QCOMPARE(r.notes.alreadyFiled, 1);
    // The record held for its clock stays held though its time is now in the past. The date was
    // wrong when it was stamped, and a clock that has caught up does not make it right; it needs
    // filing with an offset.
    QCOMPARE(r.notes.heldBackKnown, 2);
    QCOMPARE(r.notes.heldBack, 0);
    QCOMPARE(storedLines(*cn), QStringList{recordLine(5, QStringLiteral("123456"), t1.addDays(-3))});
    QCOMPARE(t.terminal.recordCount(), 3); // not cleared: two are still held
    // The user enrolled since: that reason is gone, the record stored and filed.
    users << zk::DeviceUser{3, QStringLiteral("1003"), 333333, QStringLiteral("C")};
    t.terminal.setContents(users, records);
    r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    QCOMPARE(storedLines(*cn), (QStringList{recordLine(5, QStringLiteral("123456"), t1.addDays(-3)), recordLine(5, QStringLiteral("333333"), t3)}));
    // A report planted in Source names a record and a card of its own choosing.
    const QString folder = QFileInfo(sourceRecordSetPath()).absolutePath();
    QFile planted(folder + QStringLiteral("/HeldBack-5-20261201-120000.txt"));
    QVERIFY(planted.open(QIODevice::WriteOnly));
    // Written in the form of a genuine report, with a card that does not belong to the user. If
    // reports were read back as data, anyone able to write to the folder could make up punches.
    planted.write(QStringLiteral("#\n1001\t1\t%1\t2026-12-01 07:00:00\t時間比電腦的時鐘晚一天以上\t200008\n").arg(zk::encodeTime(t1.addSecs(-3600))).toUtf8());
    planted.close();
    // Two filings at once, by two shifts: 1002's punch is filed once.
    QProcess first, second;
    // The two commands differ in the shift alone. With different times both rows could be stored
    // side by side, so the database's own check for duplicates would not hide a double filing.
    const QStringList file{QStringLiteral("--db"), url, QStringLiteral("held-back"), QStringLiteral("file"), QStringLiteral("--addr"), QStringLiteral("5"),
                           QStringLiteral("--yes")};
    first.start(qEnvironmentVariable("ATTENDCTL"), file + QStringList{QStringLiteral("--shift"), QStringLiteral("0")});
    second.start(qEnvironmentVariable("ATTENDCTL"), file + QStringList{QStringLiteral("--shift"), QStringLiteral("60")});
    QVERIFY(first.waitForFinished(60000) && second.waitForFinished(60000));
    const QString said =
        QString::fromUtf8(first.readAllStandardOutput() + second.readAllStandardOutput() + first.readAllStandardError() + second.readAllStandardError());
    QCOMPARE(first.exitCode() + second.exitCode(), 0);
    // One of them files the record and the other finds nothing left, and both end with status 0:
    // coming second is not an error.
    QVERIFY2(said.contains(QStringLiteral("filed=1 added=1")) && said.contains(QStringLiteral("filed=0 added=0")), qPrintable(said));
    const QStringList stored = storedLines(*cn);
    QCOMPARE(stored.size(), 3);
    // The shift is taken off the raw time, so the line says 09:00 or 08:59 depending on which
    // command came first. Either is right; both together would make four rows and fail the count
    // above.
    QVERIFY2(stored.contains(recordLine(5, QStringLiteral("654321"), t2)) || stored.contains(recordLine(5, QStringLiteral("654321"), t2.addSecs(-60))),
             qPrintable(stored.join(QLatin1Char(' '))));
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco WHERE cardid = '200008'")).field(0).toInt(), 0);
    // Each filing names its audit entry; the report never becomes a record.
    const auto list = heldBackRecords(*cn, 5, &e);
    QVERIFY2(list, qPrintable(e.text));
    QCOMPARE(list->size(), 3);
    for (const HeldBackRecord &h : *list)
        QVERIFY2(h.filed, qPrintable(h.userId));
    // At least one filing must refer to its entry in the audit log, so that a row in the
    // attendance table can be traced back to who filed it.
    QVERIFY(list->at(1).filedLog > 0 || list->at(2).filedLog > 0);
    // The clock has passed every raw time: nothing is stored again.
    r = collect(*cn);
    QVERIFY2(r.collected || r.stage == CollectOutcome::NoData, qPrintable(r.error.text));
    QCOMPARE(storedLines(*cn), stored);
    // All three are recognised by their raw time, including the one stored under a shifted time.
    QCOMPARE(r.notes.alreadyFiled, 3);
}

// A site whose held-back records were kept only in the reports: upgrade
// takes them in once, with the table, and says so.
void TestNetTerminal::olderSiteReportsTakenInOnce()
{
    // The setup imitates an older site: no table for held-back records, a report in Source and
    // beside it a list of what was already filed.
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    QVERIFY(test::run(*cn, QStringLiteral("DROP TABLE HeldBackReco")));
    const QString folder = QFileInfo(sourceRecordSetPath()).absolutePath();
    QDir().mkpath(folder);
    const quint32 raw1 = zk::encodeTime(QDateTime(QDate(2026, 12, 4), QTime(8, 0))), raw2 = zk::encodeTime(QDateTime(QDate(2026, 12, 4), QTime(9, 0)));
    QFile report(folder + QStringLiteral("/HeldBack-5-20261201-080000.txt"));
    QVERIFY(report.open(QIODevice::WriteOnly));
    // Fields are separated by tabs: user ID, number, raw count, readable time, reason and card.
    // The raw count is what links a line to the list of filed ones written below.
    report.write(QStringLiteral("# heading\n1001\t1\t%1\t2026-12-04 08:00:00\t時間比電腦的時鐘晚一天以上\t123456\n"
                                "1002\t2\t%2\t2026-12-04 09:00:00\t時間比電腦的時鐘晚一天以上\t654321\n")
                     .arg(raw1)
                     .arg(raw2)
                     .toUtf8());
    report.close();
    QFile filed(folder + QStringLiteral("/HeldBack-5-20261201-080000.filed"));
    QVERIFY(filed.open(QIODevice::WriteOnly));
    // Names the first record by user and raw count. After the upgrade that one must be listed as
    // filed, or a clerk would be invited to file it again.
    filed.write(QStringLiteral("1001\t%1\n").arg(raw1).toUtf8());
    filed.close();
    auto ctl = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("upgrade"), QStringLiteral("--yes")});
    QCOMPARE(ctl.exitCode, 0);
    QVERIFY2(ctl.out.contains(QStringLiteral("added table HeldBackReco")) && ctl.out.contains(QStringLiteral("took in held-back records=2")),
             qPrintable(ctl.out + ctl.err));
    // The test leaves both files in place. The second upgrade finds the table there and must not
    // take them in again; it prints ok and nothing else.
    ctl = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("upgrade"), QStringLiteral("--yes")});
    QCOMPARE(ctl.out.trimmed(), QStringLiteral("ok"));
    ctl = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("held-back"), QStringLiteral("list")});
    QCOMPARE(ctl.exitCode, 0);
    const QStringList rows = ctl.out.trimmed().split(QLatin1Char('\n'));
    QCOMPARE(rows.size(), 2);
    QVERIFY2(rows[0].contains(QStringLiteral("\t1001\t123456\t")) && rows[0].contains(QStringLiteral("\tfiled\t")), qPrintable(rows[0]));
    QVERIFY2(rows[1].contains(QStringLiteral("\t1002\t654321\t")) && rows[1].contains(QStringLiteral("\theld\t")), qPrintable(rows[1]));
    // The taking in is an entry in the audit log, with its number, and after two upgrades there is
    // just one.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM AuditLog WHERE Action = 'upgrade' AND Outcome = 'ok taken-in=2'")).field(0).toInt(), 1);
}

// A download whose file cannot be written (here a file size limit, as a
// full disk) is told by that cause, not as the terminal's failure.
void TestNetTerminal::downloadThatCannotBeWrittenSaysWhy()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO MachineInfo (MachAddr, ComX, MachDesc) VALUES (5, 1, '進出登記')")));
    // 3,000 users and 3,000 records, enough to go past the limit set below: at eighteen characters
    // a line, the record lines alone come to 54,000.
    RunningTerminal t(punches(3000, 20000, 3000));
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp")));
    QProcess p;
    // The limit is 48 blocks of 1,024 bytes, 49,152 in all. Going past it normally kills the
    // process by a signal; ignoring that signal, which exec passes on, turns it into a write error
    // the program can report. The two arguments after the script become $0 and $1, so no path has
    // to be quoted inside it.
    p.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("trap '' XFSZ; ulimit -f 48; exec \"$0\" --db \"$1\" collect --addr 5 --port 1"),
                                     qEnvironmentVariable("ATTENDCTL"), url});
    QVERIFY(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), 1);
    // The cause has to be in words. An error number the program has no text for would show as an
    // unknown error and send the clerk to the terminal instead of the disk.
    QVERIFY2(err.contains(QStringLiteral("檔案超過允許的大小")) && !err.contains(QStringLiteral("Unknown error")), qPrintable(err));
    QCOMPARE(storedLines(*cn).size(), 0);
    // Nothing was stored, so the terminal must still hold everything for the next attempt.
    QCOMPARE(t.terminal.recordCount(), 3000);
}

// Part files a killed collection or watch left are removed by the next
// collection; files of other names, and of processes still running, stay.
void TestNetTerminal::partFilesOfAKilledCollectionRemoved()
{
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    QVERIFY(cn);
    RunningTerminal t(punches(5));
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp")));
    // Part files stand beside the record set and begin with its name, followed by the number of
    // the process that writes them. That number is how the next collection tells an abandoned file
    // from one in use.
    const QString out = sourceRecordSetPath();
    QDir().mkpath(QFileInfo(out).absolutePath());
    // A process number no process has (beyond the kernel's largest).
    const QString gone = QStringLiteral("%1.part-99999999-0-0badf00d").arg(out), goneRaw = QStringLiteral("%1.raw.part-99999999-3-12345678").arg(out);
    // The parent process is certain to be running while the test does. The test's own number would
    // not do as well, since the collection below runs inside this very process.
    const QString running = QStringLiteral("%1.part-%2-0-0badf00d").arg(out).arg(::getppid());
    // One name has the right beginning but no process number, the other has nothing to do with
    // collecting. Neither may be removed on a guess.
    const QString others = QStringLiteral("%1.part-notours").arg(out), report = QFileInfo(out).absolutePath() + QStringLiteral("/notes.txt");
    for (const QString &path : {gone, goneRaw, running, others, report}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    const CollectOutcome r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    QVERIFY(!QFileInfo::exists(gone) && !QFileInfo::exists(goneRaw));
    for (const QString &path : {running, others, report})
        QVERIFY2(QFileInfo::exists(path), qPrintable(path));
}

void TestNetTerminal::stopRequestEndsTheWait()
{
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), true, &url);
    QVERIFY(cn);
    // A terminal that falls silent half-way; new sessions are answered.
    EmulatedTerminal::Options o;
    // Silence after 2,000 bytes together with the timeout of 60 seconds makes a wait that does not
    // end by itself during the test. If the process ends within the limit below, the signal did
    // it.
    o.silentAfterBytes = 2000;
    o.tcpPacketData = 512;
    RunningTerminal t(punches(300), o);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp")).replace(QStringLiteral("timeout=1"), QStringLiteral("timeout=60")));
    QProcess p;
    p.start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, QStringLiteral("collect"), QStringLiteral("--addr"), QStringLiteral("5"),
                                                QStringLiteral("--port"), QStringLiteral("1")});
    QVERIFY(p.waitForStarted());
    // Disabled means the download has begun. A signal sent earlier could arrive before there is
    // anything to interrupt and would test something else.
    QTRY_VERIFY_WITH_TIMEOUT(!t.terminal.enabled(), 10000);
    QTest::qWait(500); // waiting for the part that does not come
    QElapsedTimer took;
    took.start();
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(10000));
    // The limit includes enabling the terminal again, which has to happen before the process ends.
    QVERIFY2(took.elapsed() < 2500, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(p.exitCode(), 128 + SIGINT);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // One line that says it was interrupted, and not a timeout or a terminal's fault as well:
    // whoever pressed the keys knows why it stopped.
    QVERIFY2(err.count(QLatin1Char('\n')) == 1 && err.contains(QStringLiteral("已中斷（SIGINT）")), qPrintable(err));
    QVERIFY(!QString::fromUtf8(p.readAllStandardOutput()).contains(QStringLiteral("正在進行")));
    // The terminal takes punches again; the history has the collection.
    QVERIFY(t.terminal.enabled());
    Error e;
    const auto history = collectionHistory(*cn, 5, 1, &e);
    QVERIFY(history && history->size() == 1);
    QCOMPARE(history->first().result, QStringLiteral("failed"));
}

// The two steps that change the terminal, setting its clock and clearing it, both depend on the
// download. The first half cuts the download, the second lets a punch slip in after it.
void TestNetTerminal::clockAndClearOnlyAfterAWholeDownload()
{
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    QVERIFY(cn);
    // A download cut half-way: the clock is not set, nothing is stored.
    EmulatedTerminal::Options cut;
    cut.clockOffsetS = 600;
    cut.cutAfterBytes = 12000;
    cut.tcpPacketData = 1024;
    {
        RunningTerminal t(punches(300), cut);
        QVERIFY(t.start());
        writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clock=sync\n")));
        const CollectOutcome r = collect(*cn);
        QVERIFY(!r.collected);
        // The clock was asked to be set, but a download that has to be repeated must find the
        // terminal as it was.
        QCOMPARE(t.terminal.clockOffset(), 600);
        QVERIFY(storedLines(*cn).isEmpty());
    }
    // A punch that comes in between the download and the clearing: the
    // terminal is not cleared, the punch is not lost.
    EmulatedTerminal::Options late;
    late.punchAfterRecords = true;
    RunningTerminal t(punches(40), late);
    QVERIFY(t.start());
    writeTerminals(section(t.terminal.port(), QStringLiteral("tcp"), QStringLiteral("clear=after-import\n")));
    const CollectOutcome r = collect(*cn);
    QVERIFY2(r.collected, qPrintable(r.error.text));
    QVERIFY2(r.afterwards.contains(QStringLiteral("其間有新的打卡")), qPrintable(r.afterwards));
    // The 40 downloaded records and the late one. The client asks again how many the terminal
    // holds before it clears, and 41 against 40 is reason enough to leave it alone.
    QCOMPARE(t.terminal.recordCount(), 41);
    QVERIFY(t.terminal.enabled());
}

// A watch of two terminals, one of them not there: punches at the live one
// are stored within seconds through its events, once each; those made while
// it was away are stored when it is back; a clerk's collection is told it is
// watched; SIGTERM ends the watch, said and with status 0.
void TestNetTerminal::liveCollection()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QList<Punch> all = punches(6);
    // Held by pointer so that the test can take the terminal away in the middle of the watch and
    // put another in its place.
    auto t = std::make_unique<RunningTerminal>(all);
    QVERIFY(t->start());
    const quint16 port = t->terminal.port();
    writeTerminals(section(port, QStringLiteral("tcp"), QStringLiteral("timeout=2\n")) +
                   QStringLiteral("[terminal-6]\nbackend=network\nhost=127.0.0.1\nport=9\ntimeout=1\n"));
    QVERIFY(test::insertRows(*cn, QStringLiteral("MachineInfo"), {QStringLiteral("MachAddr"), QStringLiteral("ComX"), QStringLiteral("MachDesc")},
                             {{5, 1, QStringLiteral("進出登記")}}));
    Watch w;
    QVERIFY(w.start(url, {QStringLiteral("--addr"), QStringLiteral("5"), QStringLiteral("--port"), QStringLiteral("1"), QStringLiteral("--addr"),
                          QStringLiteral("6"), QStringLiteral("--port"), QStringLiteral("1")}));
    // Punches made before the watch began come first: it downloads what the terminal holds and
    // only then relies on events.
    QVERIFY2(w.saw(QStringLiteral("機器[5]：已補齊考勤機上的記錄，新增 6 筆")), qPrintable(w.lines.join(QLatin1Char('\n'))));
    // The missing terminal is reported on its own line, and the one that is there is served
    // regardless.
    QVERIFY2(w.saw(QStringLiteral("機器[6]：連線中斷")), qPrintable(w.lines.join(QLatin1Char('\n'))));

    // Punches now: each stored within a couple of seconds, by its event.
    const QDateTime now(QDate(2026, 12, 17), QTime(8, 0));
    for (int i = 0; i < 3; ++i) {
        const Punch p{all[i].card, now.addSecs(60 * i)};
        // Added to the expected list before the punch is made, so its size is the number of rows
        // to wait for: seven after the first, nine after the third.
        all << p;
        t->terminal.punch(p);
        const qint64 took = untilStored(*cn, all.size());
        QVERIFY2(took >= 0 && took < 2500, qPrintable(QStringLiteral("stored after %1 ms").arg(took)));
    }
    QCOMPARE(storedLines(*cn), linesOf(5, all));
    // The session counts what it stored, by its catch-up and by the events.
    QVERIFY(untilLiveCount(*cn, QStringLiteral("Added"), 9));

    // A clerk's collection of the watched terminal is told so at once.
    // Nothing to do is good news in the clerk's words: no failure, no command.
    QStringList told, statuses;
    // Runs in this process while the watch runs in another, so what it learns about the watch must
    // come through the shared database.
    const CollectOutcome clerk = collect(*cn, &told, nullptr, &statuses);
    QCOMPARE(clerk.stage, CollectOutcome::Watched);
    QVERIFY(!clerk.jobFailed());
    QCOMPARE(told, QStringList{QStringLiteral("機器[5]的打卡已由即時接收隨時存入資料庫，不需要讀取記錄。")});
    QCOMPARE(statuses.last(), QStringLiteral("機器[5]的打卡已即時存入，不需要讀取"));
    auto status = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("terminals"), QStringLiteral("status")});
    QVERIFY2(status.out.trimmed().endsWith(QStringLiteral("\tlive")), qPrintable(QString::number(status.exitCode) + status.out + status.err));

    // The terminal goes away; punches made meanwhile are stored once it is back.
    t.reset();
    QVERIFY2(w.saw(QStringLiteral("機器[5]：連線中斷")), qPrintable(w.lines.join(QLatin1Char('\n'))));
    QList<Punch> away{{all[3].card, now.addSecs(600)}, {all[4].card, now.addSecs(660)}};
    // The new terminal starts with what the old one held plus the two punches made while nobody
    // was listening. No event will tell of those, so they can arrive only through a fresh download
    // after reconnecting.
    t = std::make_unique<RunningTerminal>(all + away);
    // The same port as before, since the watch goes on using the address in its settings.
    QVERIFY(t->start(port));
    all += away;
    QVERIFY2(w.saw(QStringLiteral("機器[5]：已恢復連線")), qPrintable(w.lines.join(QLatin1Char('\n'))));
    QVERIFY(untilStored(*cn, all.size(), 30000) >= 0); // at once here; a loaded machine may take several keep-alives
    // The reconnect downloads the nine punches already stored as well, and each must still be
    // there once.
    QCOMPARE(storedLines(*cn), linesOf(5, all));

    // SIGTERM: ended within seconds, said, status 0.
    ::kill(pid_t(w.p.processId()), SIGTERM);
    QVERIFY(w.p.waitForFinished(5000));
    QCOMPARE(w.p.exitStatus(), QProcess::NormalExit);
    // Status 0, unlike the 128 plus signal of an interrupted collection: SIGTERM is how a service
    // is told to stop, and a watch has no other end.
    QCOMPARE(w.p.exitCode(), 0);
    QVERIFY2(w.saw(QStringLiteral("機器[5]：已停止即時接收")), qPrintable(w.lines.join(QLatin1Char('\n'))));
    QVERIFY(t->terminal.enabled());
    QCOMPARE(storedLines(*cn), linesOf(5, all));
}

// Starts the tests without a graphical display, yet with the event loop that the waits and child
// processes here rely on.
QTEST_GUILESS_MAIN(TestNetTerminal)
#include "tst_netterminal.moc"
