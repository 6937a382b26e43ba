// A unit's working day that starts after midnight: the summary files each
// punch to its working day on both engines (the server's statement on
// PostgreSQL, the batch built here on SQLite), marks a punch of the next
// calendar day, and leaves staff of other units exactly as before. Moments
// are wall-clock times: a working day across the end of summer time is 25
// hours long.
#include "support/testdb.h"

#include "common/core/daystart.h"
#include "common/core/site.h"
#include "common/core/staff.h"
#include "gatewatch/core/presence.h"
#include "gatewatch/core/summary.h"

#include <ctime>

using namespace att;

namespace {

// The staff member's rows as "day|punches|count", in day order.
QStringList sheetRows(Connection &cn)
{
    QStringList out;
    const ResultSet rs = test::query(cn, QStringLiteral("SELECT DateValue, EmpInOut, IOSum FROM EmpSheet ORDER BY DateValue"));
    for (const auto &r : rs.rows())
        out << QStringLiteral("%1|%2|%3").arg(isoDayText(dayFromVariant(r[0])), r[1].toString().trimmed(), r[2].toString().trimmed());
    return out;
}

} // namespace

class TestWorkingDay : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void punchesFiledToTheirWorkingDay_data();
    void punchesFiledToTheirWorkingDay();
    void dayStartRefusedOutsideItsRange();
    void whoIsInByTheWorkingDay_data();
    void whoIsInByTheWorkingDay();
};

void TestWorkingDay::initTestCase()
{
    // A zone with summer time, whatever the machine's.
    qputenv("TZ", "Europe/Berlin");
    tzset();
}

void TestWorkingDay::punchesFiledToTheirWorkingDay_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("teamStart"); // 一組 (Root.12.7); empty: not set
    QTest::addColumn<QString>("deptStart"); // 生產部 (Root.12)
    QTest::addColumn<QString>("team");      // the staff member's team when the summary runs
    QTest::addColumn<QStringList>("punches");
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<QStringList>("rows");
    const QDate d1(2024, 3, 1), d2(2024, 3, 2), d3(2024, 3, 3);
    const QString six = QStringLiteral("06:00"), one = QStringLiteral("一組");
    test::caseOnEachEngine(QStringLiteral("shift 20:00-04:00"), six, QString(), one,
                           QStringList{QStringLiteral("2024-03-01 20:00"), QStringLiteral("2024-03-02 04:00")}, d1, d2,
                           QStringList{QStringLiteral("2024-03-01|20:00:00[1]/次日04:00:00[1]|2"), QStringLiteral("2024-03-02||0")});
    // A check-out after the day's start opens the next working day, as the rule says.
    test::caseOnEachEngine(QStringLiteral("shift 22:00-06:00 out at 06:05"), six, QString(), one,
                           QStringList{QStringLiteral("2024-03-01 22:00"), QStringLiteral("2024-03-02 06:05")}, d1, d2,
                           QStringList{QStringLiteral("2024-03-01|22:00:00[1]|1"), QStringLiteral("2024-03-02|06:05:00[1]|1")});
    test::caseOnEachEngine(QStringLiteral("forgotten check-out"), six, QString(), one,
                           QStringList{QStringLiteral("2024-03-01 20:00"), QStringLiteral("2024-03-02 20:00"), QStringLiteral("2024-03-03 04:00")}, d1, d2,
                           QStringList{QStringLiteral("2024-03-01|20:00:00[1]|1"), QStringLiteral("2024-03-02|20:00:00[1]/次日04:00:00[1]|2")});
    test::caseOnEachEngine(QStringLiteral("two shifts on one working day"), six, QString(), one,
                           QStringList{QStringLiteral("2024-03-01 07:00"), QStringLiteral("2024-03-01 11:00"), QStringLiteral("2024-03-01 20:00"),
                                       QStringLiteral("2024-03-02 02:00")},
                           d1, d1, QStringList{QStringLiteral("2024-03-01|07:00:00[1]/11:00:00[1]/20:00:00[1]/次日02:00:00[1]|4")});
    // The night summer time ends: 02:00-03:00 comes twice, the day has 25 hours.
    test::caseOnEachEngine(QStringLiteral("25-hour working day"), six, QString(), one,
                           QStringList{QStringLiteral("2024-10-26 22:00"), QStringLiteral("2024-10-27 02:30"), QStringLiteral("2024-10-27 05:59"),
                                       QStringLiteral("2024-10-27 06:00")},
                           QDate(2024, 10, 26), QDate(2024, 10, 27),
                           QStringList{QStringLiteral("2024-10-26|22:00:00[1]/次日02:30:00[1]/次日05:59:00[1]|3"), QStringLiteral("2024-10-27|06:00:00[1]|1")});
    // Before the start: the day before, outside the range; the next morning's: in it.
    test::caseOnEachEngine(QStringLiteral("a range of one day"), six, QString(), one,
                           QStringList{QStringLiteral("2024-03-02 05:00"), QStringLiteral("2024-03-02 07:00"), QStringLiteral("2024-03-03 05:00"),
                                       QStringLiteral("2024-03-03 06:30")},
                           d2, d2, QStringList{QStringLiteral("2024-03-02|07:00:00[1]/次日05:00:00[1]|2")});
    test::caseOnEachEngine(QStringLiteral("inherited from the department"), QString(), six, one,
                           QStringList{QStringLiteral("2024-03-01 20:00"), QStringLiteral("2024-03-02 04:00")}, d1, d1,
                           QStringList{QStringLiteral("2024-03-01|20:00:00[1]/次日04:00:00[1]|2")});
    test::caseOnEachEngine(QStringLiteral("a team set back to midnight"), QStringLiteral("00:00"), six, one,
                           QStringList{QStringLiteral("2024-03-01 20:00"), QStringLiteral("2024-03-02 04:00")}, d1, d2,
                           QStringList{QStringLiteral("2024-03-01|20:00:00[1]|1"), QStringLiteral("2024-03-02|04:00:00[1]|1")});
    // The unit the staff member is in when the summary runs decides.
    test::caseOnEachEngine(QStringLiteral("moved to a team without a day start"), six, QString(), QStringLiteral("二組"),
                           QStringList{QStringLiteral("2024-03-01 20:00"), QStringLiteral("2024-03-02 04:00")}, d1, d2,
                           QStringList{QStringLiteral("2024-03-01|20:00:00[1]|1"), QStringLiteral("2024-03-02|04:00:00[1]|1")});
    test::caseOnEachEngine(QStringLiteral("no day start: calendar days"), QString(), QString(), one,
                           QStringList{QStringLiteral("2024-03-01 20:00"), QStringLiteral("2024-03-02 04:00"), QStringLiteral("2024-03-03 01:00")}, d1, d2,
                           QStringList{QStringLiteral("2024-03-01|20:00:00[1]|1"), QStringLiteral("2024-03-02|04:00:00[1]|1")});
    test::caseOnEachEngine(QStringLiteral("start at 12:00"), QStringLiteral("12:00"), QString(), one,
                           QStringList{QStringLiteral("2024-03-01 11:59"), QStringLiteral("2024-03-01 12:00"), QStringLiteral("2024-03-02 11:59")}, d1, d1,
                           QStringList{QStringLiteral("2024-03-01|12:00:00[1]/次日11:59:00[1]|2")});
}

void TestWorkingDay::punchesFiledToTheirWorkingDay()
{
    QFETCH(QString, teamStart);
    QFETCH(QString, deptStart);
    QFETCH(QString, team);
    QFETCH(QStringList, punches);
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QStringList, rows);
    ATT_OPEN_DB(cn);
    QVERIFY(test::seedOrganisation(*cn));
    QVERIFY(test::insertRows(*cn, QStringLiteral("PersInfo"),
                             {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept"), QStringLiteral("team")},
                             {{QStringLiteral("000001"), QStringLiteral("C1"), QStringLiteral("夜班甲"), QStringLiteral("生產部"), team}}));
    QList<QVariantList> stored;
    for (const QString &p : std::as_const(punches)) {
        const QDateTime at = QDateTime::fromString(p, QStringLiteral("yyyy-MM-dd HH:mm"));
        stored << QVariantList{1, QStringLiteral("C1"), cn->dayParam(at.date()), cn->momentParam(at)};
    }
    QVERIFY(test::insertRows(*cn, QStringLiteral("InOutReco"),
                             {QStringLiteral("MachAddr"), QStringLiteral("cardid"), QStringLiteral("datadate"), QStringLiteral("datatime")}, stored));
    Error e;
    for (const auto &[key, text] : {std::pair{QStringLiteral("Root.12.7"), teamStart}, std::pair{QStringLiteral("Root.12"), deptStart}}) {
        if (text.isEmpty()) continue;
        const auto minutes = parseDayStart(text, nullptr);
        QVERIFY(minutes);
        QVERIFY2(setUnitDayStart(*cn, key, *minutes, &e), qPrintable(e.text));
    }
    const auto r = buildSummary(*cn, {staffEntry(QStringLiteral("000001"), QStringLiteral("夜班甲"))}, from, to, {}, &e);
    QVERIFY2(r, qPrintable(e.text));
    QCOMPARE(sheetRows(*cn), rows);
    // The run tells its punched days' rows as its views count them.
    const auto run = lastSummaryRun(*cn);
    QVERIFY(run && run->viewRows);
    const ViewRows &views = *run->viewRows;
    QCOMPARE(views[0] + views[1] + views[2] + views[3], *countSheetRows(*cn, from, to, 4, SheetSelect::Export));
}

void TestWorkingDay::dayStartRefusedOutsideItsRange()
{
    for (const char *bad : {"12:01", "13:00", "24:00", "-1:00", "6", "06:60", "6.00", ""}) {
        QString why;
        QVERIFY2(!parseDayStart(QString::fromLatin1(bad), &why), bad);
        QVERIFY2(why.contains(QStringLiteral("00:00 到 12:00")), qPrintable(why));
    }
    QCOMPARE(parseDayStart(QStringLiteral("6:30"), nullptr).value_or(-1), 390);
    QCOMPARE(parseDayStart(QStringLiteral("12:00"), nullptr).value_or(-1), 720);
    QCOMPARE(parseDayStart(QStringLiteral("00:00"), nullptr).value_or(-1), 0);
}

QTEST_GUILESS_MAIN(TestWorkingDay)
// Who is in now follows the unit's working day: a night shift that began
// yesterday evening is in until it punches out; at midnight's start the
// calendar day as before.
void TestWorkingDay::whoIsInByTheWorkingDay_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<int>("start"); // minutes after midnight
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("shown"); // "first punch, in or out"
    const QDateTime night(QDate(2024, 3, 2), QTime(2, 30)), noon(QDate(2024, 3, 2), QTime(12, 0));
    test::caseOnEachEngine(QStringLiteral("06:00, in since 22:00 yesterday"), 6 * 60, night, QStringLiteral("22:00 in"));
    test::caseOnEachEngine(QStringLiteral("06:00, the next working day"), 6 * 60, noon, QStringLiteral("08:00 in"));
    test::caseOnEachEngine(QStringLiteral("midnight, the calendar day"), 0, night, QStringLiteral("08:00 in"));
}

void TestWorkingDay::whoIsInByTheWorkingDay()
{
    QFETCH(QString, dialect);
    QFETCH(int, start);
    QFETCH(QDateTime, now);
    QFETCH(QString, shown);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    auto cn = test::openTestDb(dialect);
    QVERIFY(cn);
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO PersInfo (EmpID, CardID, Employee, Dept, team) VALUES ('100001', '100001', ' 夜班', '1', '')")));
    // In at 22:00 on the 1st (a night shift); in again at 08:00 on the 2nd.
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (1, '100001', ?, ?), (1, '100001', ?, ?)"),
                      {cn->dayParam(QDate(2024, 3, 1)), cn->momentParam(QDateTime(QDate(2024, 3, 1), QTime(22, 0))), cn->dayParam(QDate(2024, 3, 2)),
                       cn->momentParam(QDateTime(QDate(2024, 3, 2), QTime(8, 0)))}));
    const auto r = presenceOf(*cn, StaffFilter{QStringLiteral("1=1"), {}}, workingDayOf(now, start));
    QVERIFY2(r, qPrintable(r.error().text));
    QStringList got;
    for (const Presence &p : *r)
        got << QStringLiteral("%1 %2").arg(p.first.toString(QStringLiteral("HH:mm")), p.in ? QStringLiteral("in") : QStringLiteral("out"));
    QCOMPARE(got.join(QLatin1Char(',')), shown);
}

#include "tst_workingday.moc"
