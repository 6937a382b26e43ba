// The cascading key change through the real attendctl, on both databases:
// only the chosen employee's rows change, the checks and the change are one
// step against other workstations, and a card change merges punches.
#include "support/testdb.h"

#include <QProcess>

using namespace att;
using test::runAttendctl;

namespace {

// The two labels that seed writes into TableInfo.Info to mark which fields hold the employee ID
// and which hold the card. The report's CardID follows the label and not FieldName: InOutReco is
// listed with the field cardid, and a later test lists one named x, yet both are printed as
// CardID.
const QString kId = QStringLiteral("用戶ID"), kCard = QStringLiteral("卡號");

// Values in the order MachAddr, cardid, datadate, datatime. The day and hour are fixed, so the
// minute alone tells one card's punches apart; it must be 0 to 59, or QTime is invalid. The day
// and moment go through the connection so that they suit its database.
QVariantList punchRow(Connection &cn, const QString &card, int minute)
{
    const QDateTime t(QDate(2024, 3, 5), QTime(8, minute));
    return {1, card, cn.dayParam(t.date()), cn.momentParam(t)};
}

// Staff 000001 is the plain case; the others each bring a difficulty: an empty, NULL or blank
// card, a card shared by 000005 and 000006, and an ID held by two rows with different cards. The
// && chain stops at the first insert that fails and returns false, so callers check it before
// going on.
bool seed(Connection &cn)
{
    const QStringList cols{QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee")};
    return test::insertRows(cn, QStringLiteral("PersInfo"), cols,
                            {{QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("陳一")},
                             {QStringLiteral("000002"), QStringLiteral(""), QStringLiteral("林二")},
                             {QStringLiteral("000003"), QVariant(), QStringLiteral("黃三")},
                             {QStringLiteral("000004"), QStringLiteral("  "), QStringLiteral("空白")},
                             {QStringLiteral("000005"), QStringLiteral("C00005"), QStringLiteral("甲五")},
                             {QStringLiteral("000006"), QStringLiteral("C00005"), QStringLiteral("乙六")},
                             {QStringLiteral("000007"), QStringLiteral("C00007"), QStringLiteral("丙七")},
                             {QStringLiteral("000007"), QStringLiteral("C00077"), QStringLiteral("丁七")}}) &&
           test::insertRows(cn, QStringLiteral("InOutReco"),
                            {QStringLiteral("MachAddr"), QStringLiteral("cardid"), QStringLiteral("datadate"), QStringLiteral("datatime")},
                            {punchRow(cn, QStringLiteral("C00001"), 0), punchRow(cn, QStringLiteral("C00001"), 1), punchRow(cn, QStringLiteral(""), 2),
                             punchRow(cn, QStringLiteral("C00005"), 3), punchRow(cn, QStringLiteral("C00007"), 4)}) &&
           test::insertRows(cn, QStringLiteral("TableA"), {QStringLiteral("TableName"), QStringLiteral("TableType")},
                            {{QStringLiteral("PersInfo"), 0}, {QStringLiteral("InOutReco"), 0}}) &&
           test::insertRows(cn, QStringLiteral("TableInfo"), {QStringLiteral("TableName"), QStringLiteral("FieldName"), QStringLiteral("Info")},
                            {{QStringLiteral("PersInfo"), QStringLiteral("EmpID"), kId},
                             {QStringLiteral("PersInfo"), QStringLiteral("CardID"), kCard},
                             {QStringLiteral("InOutReco"), QStringLiteral("cardid"), kCard}});
}

// Every staff row and punch, sorted.
QStringList snapshot(Connection &cn)
{
    // Neither query has an ORDER BY, so the lines are sorted to make two snapshots comparable. The
    // P and R prefixes keep staff and punches apart, and NULL is spelled out so that a card turned
    // from NULL into an empty string would show as a difference.
    QStringList out;
    ResultSet staff = test::query(cn, QStringLiteral("SELECT EmpID, CardID, Employee FROM PersInfo"));
    for (const auto &r : staff.rows())
        out << QStringLiteral("P %1/%2/%3").arg(r[0].toString(), r[1].isNull() ? QStringLiteral("NULL") : r[1].toString(), r[2].toString());
    ResultSet punches = test::query(cn, QStringLiteral("SELECT cardid, datatime FROM InOutReco"));
    // The machine address and the date are left out of the line: two punches of one card differ
    // here by their minute alone, which is enough because punchRow puts all of them on one day and
    // machine.
    for (const auto &r : punches.rows())
        out << QStringLiteral("R %1@%2").arg(r[0].toString(), momentFromVariant(r[1]).toString(QStringLiteral("HH:mm")));
    out.sort();
    return out;
}

// Both new values are passed every time. A change of the card alone is therefore written by giving
// the old ID again as newEmp, as cardChangeMergesPunches does.
QStringList changeArgs(const QString &url, const QString &emp, const QString &newEmp, const QString &newCard, const QStringList &more = {})
{
    return QStringList{QStringLiteral("--db"),       url,    QStringLiteral("change-id"), QStringLiteral("--emp"), emp, QStringLiteral("--new-emp"), newEmp,
                       QStringLiteral("--new-card"), newCard} +
           more;
}

} // namespace

// Qt Test runs the private slots as tests, calling a _data slot first to fill the rows for its
// namesake. Each row opens and seeds its own database, runs attendctl on its url as a separate
// process, and reads the outcome back over the connection the test kept.
class TestKeyChange : public QObject {
    Q_OBJECT
private slots:
    void onlyTheChosenEmployee_data();
    void onlyTheChosenEmployee();
    void concurrentChanges_data() { test::addDialectRows(); }
    void concurrentChanges();
    void cardChangeMergesPunches_data() { test::addDialectRows(); }
    void cardChangeMergesPunches();
    void catalogueViewsAndOrder_data() { test::addDialectRows(); }
    void catalogueViewsAndOrder();
};

void TestKeyChange::onlyTheChosenEmployee_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("emp");
    QTest::addColumn<bool>("dryRun");
    QTest::addColumn<QString>("refusal"); // empty: the change goes through
    // Two databases, dry run and apply, and five employees give 20 rows. Refusals are expected of
    // the dry run as well, so a preview cannot promise a change that the real run would turn down.
    for (const QString &d : {QStringLiteral("sqlite"), QStringLiteral("postgresql")})
        for (const bool dry : {true, false}) {
            const QString run = dry ? QStringLiteral("dry run") : QStringLiteral("apply");
            QTest::newRow(qPrintable(QStringLiteral("%1, %2, ordinary employee").arg(d, run))) << d << QStringLiteral("000001") << dry << QString();
            QTest::newRow(qPrintable(QStringLiteral("%1, %2, empty card").arg(d, run)))
                << d << QStringLiteral("000002") << dry << QStringLiteral("卡號是空白的");
            QTest::newRow(qPrintable(QStringLiteral("%1, %2, blank card").arg(d, run)))
                << d << QStringLiteral("000004") << dry << QStringLiteral("卡號是空白的");
            // The message has to name the other holder of the card, here 000006, so that the clerk
            // knows whose record to look at.
            QTest::newRow(qPrintable(QStringLiteral("%1, %2, card of two staff").arg(d, run)))
                << d << QStringLiteral("000005") << dry << QStringLiteral("卡號「C00005」不只屬於這位員工（還有：000006 乙六）");
            QTest::newRow(qPrintable(QStringLiteral("%1, %2, ID of two rows").arg(d, run))) << d << QStringLiteral("000007") << dry << QStringLiteral("000007");
        }
}

void TestKeyChange::onlyTheChosenEmployee()
{
    QFETCH(QString, dialect);
    QFETCH(QString, emp);
    QFETCH(bool, dryRun);
    QFETCH(QString, refusal);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn && seed(*cn));
    // Taken before the command runs; both the refused and the accepted path are measured against
    // it.
    const QStringList before = snapshot(*cn);
    const auto r = runAttendctl(
        changeArgs(url, emp, QStringLiteral("900000"), QStringLiteral("777777"), dryRun ? QStringList{QStringLiteral("--dry-run")} : QStringList{}));
    if (!refusal.isEmpty()) {
        // A refusal leaves standard output empty, so no row counts suggest that something was
        // changed, and the snapshot must equal the earlier one line for line.
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(refusal), qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        QCOMPARE(snapshot(*cn), before);
        return;
    }
    QCOMPARE(r.exitCode, 0);
    // The same report is expected from a dry run and a real one. InOutReco counts 2 for the C00001
    // punches at 08:00 and 08:01; the punch with the empty card at 08:02 is not among them.
    QCOMPARE(r.out, QStringLiteral("PersInfo EmpID rows=1\nPersInfo CardID rows=1\nInOutReco CardID rows=2\n"));
    QStringList expect = before;
    if (!dryRun) {
        // The expected state is the old one with only the chosen employee's text exchanged: "P
        // 000001/C00001/陳一" becomes "P 900000/777777/陳一". The name and every other line must come
        // through untouched. After a dry run nothing is exchanged at all.
        expect.replaceInStrings(QStringLiteral("P 000001/C00001/"), QStringLiteral("P 900000/777777/"));
        expect.replaceInStrings(QStringLiteral("R C00001@"), QStringLiteral("R 777777@"));
        // The exchanged lines change place, since "P 900000" now sorts after "P 000007" and "R
        // 777777@" before "R @08:02". Without sorting again, the comparison would fail on order
        // alone.
        expect.sort();
    }
    QCOMPARE(snapshot(*cn), expect);
}

void TestKeyChange::concurrentChanges()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn && seed(*cn));
    // A second employee with a unique ID and card is needed: a shared card or a doubled ID would
    // be refused for its own sake, and the race would prove nothing.
    QVERIFY(test::insertRows(*cn, QStringLiteral("PersInfo"), {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee")},
                             {{QStringLiteral("000008"), QStringLiteral("C00008"), QStringLiteral("戊八")}}));
    // Both processes are started before either is waited for, so that their work can overlap;
    // waiting for the first before starting the second would run them one after the other. The
    // results keep the order of the arguments, each an exit code with its error text.
    const auto runBoth = [&](const QStringList &a, const QStringList &b) {
        QProcess pa, pb;
        pa.start(qEnvironmentVariable("ATTENDCTL"), a);
        pb.start(qEnvironmentVariable("ATTENDCTL"), b);
        pa.waitForFinished(60000);
        pb.waitForFinished(60000);
        return QList<QPair<int, QString>>{{pa.exitCode(), QString::fromUtf8(pa.readAllStandardError())},
                                          {pb.exitCode(), QString::fromUtf8(pb.readAllStandardError())}};
    };
    // Two employees to one new ID: one change, the other sees the clash.
    auto r = runBoth(changeArgs(url, QStringLiteral("000001"), QStringLiteral("999999"), QStringLiteral("K1")),
                     changeArgs(url, QStringLiteral("000008"), QStringLiteral("999999"), QStringLiteral("K8")));
    // A sum of 1 means one success and one refusal, whichever came first: two successes would give
    // 0 and two refusals 2.
    QCOMPARE(r[0].first + r[1].first, 1);
    const QString loser = r[0].first ? r[0].second : r[1].second;
    QVERIFY2(loser.contains(QStringLiteral("新用戶ID已存在！")), qPrintable(loser));
    // Counted in the table as well, because exit codes alone would not show two rows ending up
    // with the same ID.
    ResultSet n = test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM PersInfo WHERE EmpID = '999999'"));
    QCOMPARE(n.field(0).toInt(), 1);

    // One employee changed twice at once: one change, one refusal that says why.
    const QString survivor = r[0].first ? QStringLiteral("000001") : QStringLiteral("000008");
    // The survivor is the employee whose change was just refused, so the old ID is still there;
    // the winner's is now 999999. The new IDs and cards differ between the two runs, so they
    // cannot clash over a new value, and the later one must fail because the employee is no longer
    // found under the old ID.
    r = runBoth(changeArgs(url, survivor, QStringLiteral("600001"), QStringLiteral("K61")),
                changeArgs(url, survivor, QStringLiteral("600002"), QStringLiteral("K62")));
    QCOMPARE(r[0].first + r[1].first, 1);
    const QString second = r[0].first ? r[0].second : r[1].second;
    QVERIFY2(second.contains(survivor), qPrintable(second));
    n = test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM PersInfo WHERE EmpID IN ('600001', '600002')"));
    QCOMPARE(n.field(0).toInt(), 1);
}

void TestKeyChange::cardChangeMergesPunches()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn && seed(*cn));
    // C00007 punched at 08:04; C00001 at 08:00 and 08:01. Give 000008 card
    // C00009 with punches at 08:01 and 08:04, then move 000001 onto it.
    QVERIFY(test::insertRows(*cn, QStringLiteral("PersInfo"), {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee")},
                             {{QStringLiteral("000008"), QStringLiteral("C00009"), QStringLiteral("戊八")}}));
    // The 08:01 punch is on both cards and is the one to be merged. 08:00 exists only on C00001
    // and 08:04 only on C00009, so one must move and the other stay.
    QVERIFY(test::insertRows(*cn, QStringLiteral("InOutReco"),
                             {QStringLiteral("MachAddr"), QStringLiteral("cardid"), QStringLiteral("datadate"), QStringLiteral("datatime")},
                             {punchRow(*cn, QStringLiteral("C00009"), 1), punchRow(*cn, QStringLiteral("C00009"), 4)}));
    // The new ID equals the old one and must not count as already taken. The card belongs to
    // 000008, so without --yes the change is refused.
    auto r = runAttendctl(changeArgs(url, QStringLiteral("000001"), QStringLiteral("000001"), QStringLiteral("C00009")));
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QStringLiteral("新卡號已存在！")), qPrintable(r.err));
    r = runAttendctl(changeArgs(url, QStringLiteral("000001"), QStringLiteral("000001"), QStringLiteral("C00009"), {QStringLiteral("--yes")}));
    QCOMPARE(r.exitCode, 0);
    // Of the two C00001 punches, 08:00 is moved (rows=1) and 08:01 is already on C00009
    // (merged=1). The EmpID line still counts one row although the ID stays the same.
    QCOMPARE(r.out, QStringLiteral("PersInfo EmpID rows=1\nPersInfo CardID rows=1\nInOutReco CardID rows=1 merged=1\n"));
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT datatime FROM InOutReco WHERE cardid = 'C00009'"));
    QStringList moments;
    for (const auto &row : rs.rows())
        moments << momentFromVariant(row[0]).toString(QStringLiteral("HH:mm"));
    moments.sort();
    // The query has no DISTINCT, so an 08:01 stored twice would appear twice here and fail the
    // comparison.
    QCOMPARE(moments, (QStringList{QStringLiteral("08:00"), QStringLiteral("08:01"), QStringLiteral("08:04")}));
    // Nothing may remain under the old card: the merged punch has to be gone, not left behind.
    rs = test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco WHERE cardid = 'C00001'"));
    QCOMPARE(rs.field(0).toInt(), 0);
}

void TestKeyChange::catalogueViewsAndOrder()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn && seed(*cn));
    // The catalogue's own spelling and order, whatever the engine. The two
    // spellings join each other's TableA row too: four card rows in all.
    QVERIFY(test::insertRows(*cn, QStringLiteral("TableInfo"), {QStringLiteral("TableName"), QStringLiteral("FieldName"), QStringLiteral("Info")},
                             {{QStringLiteral("inoutRECO"), QStringLiteral("x"), kCard}}));
    QVERIFY(test::insertRows(*cn, QStringLiteral("TableA"), {QStringLiteral("TableName"), QStringLiteral("TableType")}, {{QStringLiteral("inoutRECO"), 0}}));
    // A dry run, so that 000001 and C00001 are still in place for the same change asked again
    // below, this time for real.
    auto r = runAttendctl(changeArgs(url, QStringLiteral("000001"), QStringLiteral("100001"), QStringLiteral("K1"), {QStringLiteral("--dry-run")}));
    QCOMPARE(r.exitCode, 0);
    // The first InOutReco line accounts for both C00001 punches, so the three card rows after it,
    // which reach the same table, are expected to find 0.
    QCOMPARE(r.out, QStringLiteral("PersInfo EmpID rows=1\nPersInfo CardID rows=1\nInOutReco CardID rows=2\nInOutReco CardID rows=0\n"
                                   "inoutRECO CardID rows=0\ninoutRECO CardID rows=0\n"));
    // A view in the catalogue is refused before anything is written.
    QVERIFY(test::run(*cn, QStringLiteral("CREATE VIEW StaffView AS SELECT EmpID, CardID FROM PersInfo")));
    QVERIFY(test::insertRows(*cn, QStringLiteral("TableInfo"), {QStringLiteral("TableName"), QStringLiteral("FieldName"), QStringLiteral("Info")},
                             {{QStringLiteral("StaffView"), QStringLiteral("EmpID"), kId}}));
    // The view is entered in both catalogue tables, as seed does for the real tables; the listing
    // joins them.
    QVERIFY(test::insertRows(*cn, QStringLiteral("TableA"), {QStringLiteral("TableName"), QStringLiteral("TableType")}, {{QStringLiteral("StaffView"), 0}}));
    // Taken after the view and its catalogue rows exist, so any difference afterwards comes from
    // the command.
    const QStringList before = snapshot(*cn);
    r = runAttendctl(changeArgs(url, QStringLiteral("000001"), QStringLiteral("100001"), QStringLiteral("K1")));
    QCOMPARE(r.exitCode, 1);
    // The error must say that a view is the obstacle and name it, so that the catalogue entry can
    // be found.
    QVERIFY2(r.err.contains(QStringLiteral("視圖")) && r.err.contains(QStringLiteral("表:StaffView")), qPrintable(r.err));
    QCOMPARE(snapshot(*cn), before);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestKeyChange)
#include "tst_keychange.moc"
