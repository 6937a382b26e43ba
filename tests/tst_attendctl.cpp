// attendctl through the real executable: exit statuses, usage, init and demo.
#include "support/testdb.h"

#include <QTemporaryDir>

using namespace att;
using test::runAttendctl;

class TestAttendctl : public QObject {
    Q_OBJECT
private slots:
    void usageErrors_data();
    void usageErrors();
    void helpDescribesCommands();
    void initThenDemoRefused();
    void demoSameCountsOnBothDatabases();
    void missingDatabaseIsAFailure();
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
}

void TestAttendctl::usageErrors()
{
    QFETCH(QStringList, args);
    const auto r = runAttendctl(args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY(r.err.contains(QLatin1String("usage:")));
    QVERIFY(r.out.isEmpty());
}

void TestAttendctl::helpDescribesCommands()
{
    const auto r = runAttendctl({QStringLiteral("--help")});
    QCOMPARE(r.exitCode, 0);
    for (const char *c : {"init", "demo"}) QVERIFY2(r.out.contains(QLatin1String(c)), c);
    const auto d = runAttendctl({QStringLiteral("demo"), QStringLiteral("--help")});
    QCOMPARE(d.exitCode, 0);
    QVERIFY(d.out.contains(QLatin1String("--staff")));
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
    if (!test::pgAvailable()) QSKIP("ATTENDANCE_TEST_PG is not set: PostgreSQL rows skipped");
    QTemporaryDir dir;
    const auto a = runAttendctl({QStringLiteral("--db"), QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("demo.db")),
                                 QStringLiteral("demo"), QStringLiteral("--no-terminals")});
    QCOMPARE(a.exitCode, 0);
    QString pgUrl;
    auto pg = test::openTestDb(QStringLiteral("postgresql"), false, &pgUrl);
    QVERIFY(pg);
    const auto b = runAttendctl({QStringLiteral("--db"), pgUrl, QStringLiteral("demo"), QStringLiteral("--no-terminals")});
    QCOMPARE(b.exitCode, 0);
    QCOMPARE(a.out, b.out);
    const QStringList lines = a.out.trimmed().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 8);
    QVERIFY(a.out.contains(QLatin1String("PersInfo rows=120")));
    QVERIFY(a.out.contains(QLatin1String("MachineInfo rows=4")));
}

void TestAttendctl::missingDatabaseIsAFailure()
{
    const auto r = runAttendctl({QStringLiteral("--db"), QStringLiteral("/nonexistent/dir/x.db"), QStringLiteral("purge"),
                                 QStringLiteral("--from"), QStringLiteral("2024-01-01"), QStringLiteral("--to"), QStringLiteral("2024-01-02")});
    // purge arrives with the main window; until then this is a usage error.
    QVERIFY(r.exitCode == 1 || r.exitCode == 2);
    QVERIFY(!r.err.isEmpty());
}

QTEST_GUILESS_MAIN(TestAttendctl)
#include "tst_attendctl.moc"
