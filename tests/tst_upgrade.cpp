// check and upgrade on a site's own database, through the real attendctl:
// what check finds, what upgrade rewrites, and which of two duplicate
// punches stays.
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

// Each case brings a fresh database into a chosen state, runs attendctl on its URL as a separate
// run, and compares the exact words and exit code with what the test's own connection then finds
// stored. The usual round is check, upgrade without --yes, upgrade with --yes, and check again.
// The slots ending in _data repeat a case for the dialects; the case on text moments has none,
// because it names PostgreSQL itself.
class TestUpgrade : public QObject {
    Q_OBJECT
private slots:
    void checkAndUpgrade_data() { test::addDialectRows(); }
    void checkAndUpgrade();
    void textMomentsOnPostgres();
    void duplicateKeptByAddressThenOrder_data() { test::addDialectRows(); }
    void duplicateKeptByAddressThenOrder();
};

void TestUpgrade::checkAndUpgrade()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql") && !test::pgAvailable()) ATT_REQUIRE_PG();
    // A complete database: nothing to say.
    QString url;
    // openTestDb fills url, which is how the attendctl run reaches the same database as this
    // connection.
    auto good = test::openTestDb(dialect, true, &url);
    QVERIFY(good && test::seedOrganisation(*good));
    auto r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("check")}, {});
    // The whole output is compared, so one extra finding on a complete database fails here.
    QCOMPARE(r.out, QStringLiteral("ok\n"));
    QCOMPARE(r.exitCode, 0);

    // A site's database: the classic tables without our indexes, duplicate punches.
    auto cn = test::openTestDb(dialect, true, &url);
    // url now names this second database, and the runs below work on it.
    QVERIFY(cn && test::seedOrganisation(*cn));
    // Dropping the table drops its indexes too. With a unique index still in place the repeated
    // punches could not be inserted.
    QVERIFY(test::execAll(*cn, QStringLiteral("DROP TABLE InOutReco")));
    QVERIFY(test::makeBareInOutReco(*cn));
    // One punch three times over. On SQLite the three texts differ, so comparing the stored text
    // would find no duplicates; they have to be compared as moments.
    const QStringList forms =
        test::isSqlite(*cn) ? QStringList{QStringLiteral("2024-03-05 08:30:00"), QStringLiteral("2024-03-05 08:30"), QStringLiteral("2024/3/5 8:30")}
                            : QStringList{QStringLiteral("2024-03-05 08:30:00"), QStringLiteral("2024-03-05 08:30:00"), QStringLiteral("2024-03-05 08:30:00")};
    // The terminals are numbered 1, 2, 3 in the order stored, so the surviving row can be
    // recognised by its address.
    int addr = 1;
    for (const QString &m : forms)
        QVERIFY(
            test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (?, '123456', '2024-03-05', ?)"), {addr++, m}));
    // Another card at the same moment is no duplicate: a punch is identified by card and moment
    // together.
    QVERIFY(test::run(
        *cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (4, '654321', '2024-03-05', '2024-03-05 08:30:00')")));
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("check")}, {});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.contains(QLatin1String("missing unique index InOutReco(cardid, datatime)")), qPrintable(r.out));
    // Three rows for card 123456, one of which stays, make 2; the row of 654321 does not count.
    QVERIFY2(r.out.contains(QLatin1String("duplicate punches=2")), qPrintable(r.out));

    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("upgrade")}, {});
    QCOMPARE(r.exitCode, 0);
    // Without --yes, upgrade only says what it would do, and that still counts as success.
    QVERIFY2(r.out.contains(QLatin1String("would remove duplicates=2")) && r.out.contains(QLatin1String("would add index InOutReco_card_time")),
             qPrintable(r.out));
    // All four rows are still there after the report.
    QCOMPARE(test::storedPunches(*cn).size(), 4);

    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("upgrade"), QStringLiteral("--yes")}, {});
    QCOMPARE(r.exitCode, 0);
    // The line break after the 2 ends the number, so a count such as 20 would not match.
    QVERIFY2(r.out.contains(QLatin1String("removed duplicates=2\n")) && r.out.contains(QLatin1String("added index InOutReco_card_time\n")), qPrintable(r.out));
    QCOMPARE(test::storedPunches(*cn), (QStringList{QStringLiteral("123456|2024-03-05 08:30"), QStringLiteral("654321|2024-03-05 08:30")}));
    // The first stored row is the one kept.
    ResultSet kept = test::query(*cn, QStringLiteral("SELECT MachAddr FROM InOutReco WHERE cardid = '123456'"));
    // Terminal 1 is the lowest address as well as the first stored, so this cannot tell the two
    // rules apart; duplicateKeptByAddressThenOrder does.
    QCOMPARE(kept.rows().value(0).value(0).toInt(), 1);
    Error e;
    // An error while looking for the index counts as no index, and fails the test.
    QVERIFY(hasUniquePunchIndex(*cn).valueOr(false));
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("check")}, {});
    QCOMPARE(r.out, QStringLiteral("ok\n"));
    QCOMPARE(r.exitCode, 0);
    // A second upgrade finds nothing left to do, so it can be repeated without harm to the rows.
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("upgrade"), QStringLiteral("--yes")}, {});
    QCOMPARE(r.out, QStringLiteral("ok\n"));
}

void TestUpgrade::textMomentsOnPostgres()
{
    // A site's PostgreSQL table that keeps its moments as text, some
    // without seconds: read as moments, as on SQLite.
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), true, &url);
    QVERIFY(cn && test::seedOrganisation(*cn));
    // The site's own unique index compares text. It would accept 2024-03-01 17:00:00 beside
    // 2024/3/1 17:00, so it cannot keep the import from storing that punch twice.
    QVERIFY(test::execAll(*cn, QStringLiteral("DROP TABLE InOutReco;\nCREATE TABLE InOutReco (MachAddr INTEGER, cardid TEXT, datadate DATE, datatime TEXT);\n"
                                              "CREATE UNIQUE INDEX site_punch ON InOutReco (cardid, datatime)")));
    // One without seconds, one written with slashes and without leading zeros.
    QVERIFY(test::run(
        *cn, QStringLiteral("INSERT INTO InOutReco VALUES (1, '123456', '2024-03-01', '2024-03-01 08:00'), (1, '123456', '2024-03-01', '2024/3/1 17:00')")));
    auto r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("check")}, {});
    QVERIFY2(r.out.contains(QLatin1String("moments in other forms=2")), qPrintable(r.out));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("r.txt"));
    // Each line carries card 123456, the day 240301 and a time: 0800, 1700 and 1200.
    test::writeFile(file, "011234562403010800\r\n011234562403011700\r\n011234562403011200\r\n");
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("import"), file}, {});
    QCOMPARE(r.exitCode, 0);
    // 08:00 and 17:00 are already stored in other spellings, so 12:00 alone is added.
    QCOMPARE(r.out, QStringLiteral("lines=3 added=1\n"));
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("upgrade"), QStringLiteral("--yes")}, {});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains(QLatin1String("normalised moments=2")), qPrintable(r.out));
    // The column is text, but once the moments share one fixed-width form, text order is time
    // order.
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT datatime FROM InOutReco ORDER BY datatime"));
    QStringList stored;
    for (const auto &row : rs.rows())
        stored << row[0].toString();
    QCOMPARE(stored, (QStringList{QStringLiteral("2024-03-01 08:00:00"), QStringLiteral("2024-03-01 12:00:00"), QStringLiteral("2024-03-01 17:00:00")}));
    // The same file again, now against the rewritten moments: nothing is added.
    r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("import"), file}, {});
    QCOMPARE(r.out, QStringLiteral("lines=3 added=0\n"));
}

// Four rows for one card and moment, from terminals 7, 3, 3 and 9. The lowest address wins, and
// among equal addresses the row stored first.
void TestUpgrade::duplicateKeptByAddressThenOrder()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QVERIFY(test::execAll(*cn, QStringLiteral("DROP TABLE InOutReco")));
    QVERIFY(test::makeBareInOutReco(*cn));
    // Stored first from terminal 7, then from 3 and 3 again; the two of
    // terminal 3 differ in another column, so which one stays can be seen.
    const QList<QPair<int, QString>> rows{
        {7, QStringLiteral("2024-03-05")}, {3, QStringLiteral("2024-03-05")}, {3, QStringLiteral("2024-03-06")}, {9, QStringLiteral("2024-03-05")}};
    for (const auto &[addr, day] : rows)
        QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (?, '123456', ?, '2024-03-05 08:30:00')"),
                          {addr, day}));
    // VACUUM FULL writes the table out anew, so the choice must hold after the rows have moved on
    // disk. PostgreSQL refuses it inside a transaction block.
    if (!test::isSqlite(*cn)) QVERIFY(test::run(*cn, QStringLiteral("VACUUM FULL InOutReco")));
    const auto r = runAttendctlEnv({QStringLiteral("--db"), url, QStringLiteral("upgrade"), QStringLiteral("--yes")}, {});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains(QLatin1String("removed duplicates=3")), qPrintable(r.out));
    // Going by storage order alone would have kept terminal 7.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT MachAddr FROM InOutReco")).field(0).toInt(), 3);
    // Of the two from terminal 3, the first stored.
    QCOMPARE(dayFromVariant(test::query(*cn, QStringLiteral("SELECT datadate FROM InOutReco")).field(0)), QDate(2024, 3, 5));
}

QTEST_GUILESS_MAIN(TestUpgrade)
#include "tst_upgrade.moc"
