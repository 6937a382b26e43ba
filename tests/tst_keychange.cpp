// The cascading key change through the real attendctl, on both databases:
// only the chosen employee's rows change, the checks and the change are one
// step against other workstations, and a card change merges punches. The
// core's own run, in process, with the front end's answers.
#include "support/testdb.h"
#include "badgefix/core/keychange.h"

#include <QProcess>

using namespace att;
using test::runAttendctl;

namespace {

// The Info values that mark a catalogued column as an employee ID or a card. The marking, not the
// column's own name, decides what gets changed: catalogueViewsAndOrder catalogues a field named x
// under kCard and still expects a CardID line for it.
const QString kId = QStringLiteral("用戶ID"), kCard = QStringLiteral("卡號");

// One punch at machine 1 on 2024-03-05 at 08:minute, its values in the order MachAddr, cardid,
// datadate, datatime that the inserts name. The connection builds the date and moment parameters,
// so the row takes the form its engine stores. The minute has to be 0 to 59, or the QTime is
// invalid.
QVariantList punchRow(Connection &cn, const QString &card, int minute)
{
    const QDateTime t(QDate(2024, 3, 5), QTime(8, minute));
    return {1, card, cn.dayParam(t.date()), cn.momentParam(t)};
}

// Fills staff, punches and the two catalogue tables that tell the change which columns hold keys.
// The inserts are chained with &&, so the first failure leaves the later tables unfilled and
// returns false; callers check this before going on.
bool seed(Connection &cn)
{
    const QStringList cols{QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee")};
    // Each staff row is a case: 000001 is ordinary, 000002 has an empty card, 000003 a NULL one
    // and 000004 only spaces; 000005 and 000006 share C00005, and 000007 is the ID of two rows.
    // The tests rely on these exact keys, so changing one changes what a test proves.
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
    QStringList out;
    ResultSet staff = test::query(cn, QStringLiteral("SELECT EmpID, CardID, Employee FROM PersInfo"));
    // NULL is written out, so a change from NULL to an empty card shows: 000003 gives "P
    // 000003/NULL/黃三", 000002 gives "P 000002//林二".
    for (const auto &r : staff.rows())
        out << QStringLiteral("P %1/%2/%3").arg(r[0].toString(), r[1].isNull() ? QStringLiteral("NULL") : r[1].toString(), r[2].toString());
    // Moments are parsed before they are printed, so two ways of writing one time compare equal.
    // Only hour and minute are kept: a changed date or machine number would not show here.
    ResultSet punches = test::query(cn, QStringLiteral("SELECT cardid, datatime FROM InOutReco"));
    for (const auto &r : punches.rows())
        out << QStringLiteral("R %1@%2").arg(r[0].toString(), momentFromVariant(r[1]).toString(QStringLiteral("HH:mm")));
    // The queries have no ORDER BY, so without the sort two snapshots of the same rows could
    // differ.
    out.sort();
    return out;
}

// Builds the change-id command line. Both new keys have to be given even when one stays the same;
// the caller then repeats the old value. Whatever is in more, such as --dry-run or --yes, goes at
// the end.
QStringList changeArgs(const QString &url, const QString &emp, const QString &newEmp, const QString &newCard, const QStringList &more = {})
{
    return QStringList{QStringLiteral("--db"),       url,    QStringLiteral("change-id"), QStringLiteral("--emp"), emp, QStringLiteral("--new-emp"), newEmp,
                       QStringLiteral("--new-card"), newCard} +
           more;
}

} // namespace

// Qt Test runs each slot once per row of the _data slot with the same name. Each run that needs a
// database seeds its own, so no test depends on another's rows. frontEndDecides and
// newKeysRefusedBeforeAnyRead call the core directly; the others start attendctl as a separate
// process on the same database and then read the result through their own connection.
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
    void frontEndDecides_data();
    void frontEndDecides();
    void newKeysRefusedBeforeAnyRead();
};

// The helper is given the values after dialect in the order of the columns below. Qt Test insists
// on each column's exact type, hence the int and qint64 casts in the rows.
void TestKeyChange::frontEndDecides_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<bool>("goOn"); // the answer to the clash
    QTest::addColumn<bool>("dryRun");
    QTest::addColumn<QString>("kept"); // how the new card's punch at 08:01 was written
    QTest::addColumn<int>("stage");
    QTest::addColumn<qint64>("merged");
    QTest::addColumn<QString>("logged"); // the audit log's newest outcome, its start
    const QString canonical = QStringLiteral("2024-03-05 08:01:00");
    // Declining merges nothing, yet the attempt is logged, with the holder of the card named.
    test::caseOnEachEngine(QStringLiteral("clash declined"), false, false, canonical, int(KeyChangeRun::ClashDeclined), qint64(0),
                           QStringLiteral("declined: new card held by 000008"));
    // Only the start of the outcome is compared, so the text after "ok " may vary.
    test::caseOnEachEngine(QStringLiteral("clash accepted"), true, false, canonical, int(KeyChangeRun::Changed), qint64(1), QStringLiteral("ok "));
    // A punch another program wrote in another form is the same moment.
    test::caseOnEachEngine(QStringLiteral("kept punch written another way"), true, false, QStringLiteral("2024/3/5 8:01"), int(KeyChangeRun::Changed),
                           qint64(1), QStringLiteral("ok "));
    // A dry run still reports the merge it would make. The null logged value stands for no log
    // entry at all.
    test::caseOnEachEngine(QStringLiteral("dry run"), true, true, canonical, int(KeyChangeRun::Changed), qint64(1), QString());
}

// changeKey as both front ends run it: the clash is offered through the
// hook, the hook's answer decides, and the audit log and the rows say so.
void TestKeyChange::frontEndDecides()
{
    QFETCH(bool, goOn);
    QFETCH(bool, dryRun);
    QFETCH(QString, kept);
    QFETCH(int, stage);
    QFETCH(qint64, merged);
    QFETCH(QString, logged);
    ATT_OPEN_DB(cn);
    QVERIFY(seed(*cn));
    // 000008 already holds the card that 000001 is about to get, which is what raises the clash.
    QVERIFY(test::insertRows(*cn, QStringLiteral("PersInfo"), {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee")},
                             {{QStringLiteral("000008"), QStringLiteral("C00009"), QStringLiteral("戊八")}}));
    // This punch falls on the same moment as C00001's seeded one at 08:01. It is inserted as plain
    // text, not through punchRow, so that the spelling in kept is what the table receives.
    QVERIFY(test::insertRows(*cn, QStringLiteral("InOutReco"),
                             {QStringLiteral("MachAddr"), QStringLiteral("cardid"), QStringLiteral("datadate"), QStringLiteral("datatime")},
                             {{1, QStringLiteral("C00009"), QStringLiteral("2024-03-05"), kept}}));
    const QStringList before = snapshot(*cn);
    // Collected over all calls of the hook, so a size of 1 later also proves that the clash was
    // not offered twice.
    QList<KeyClash> offered;
    KeyChangeHooks hooks;
    hooks.confirmClashes = [&](const QList<KeyClash> &clashes, ClashOn *declined) {
        offered += clashes;
        // On a refusal the hook also says which key was refused; the run hands this back in
        // run.declined, compared below.
        if (!goOn) *declined = clashes.first().on();
        return goOn;
    };
    // The new employee ID equals the old one, so only the card can clash.
    const KeyChangeRun run =
        changeKey(*cn, ChangeRequest{QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("000001"), QStringLiteral("C00009")}, dryRun, hooks);
    QCOMPARE(int(run.stage), stage);
    // Has to come before first() below: on a mismatch QCOMPARE leaves the test, so first() is
    // never called on an empty list.
    QCOMPARE(offered.size(), 1);
    QVERIFY(offered.first().byCard);
    QCOMPARE(run.outcome.merged, merged);
    if (!goOn) QCOMPARE(run.declined, ClashOn::Card);
    const QStringList after = snapshot(*cn);
    // Declined and dry runs must leave every staff row and punch as it was, although the dry run
    // ends in the stage Changed.
    if (dryRun || !goOn) {
        QCOMPARE(after, before);
    } else {
        // C00001 had 08:00 and 08:01, C00009 had 08:01. The first moves over and the second is
        // merged, which leaves two punches on C00009.
        QVERIFY(after.contains(QStringLiteral("R C00009@08:00")));
        // 08:01 merged (the stored one stays), not kept twice.
        QCOMPARE(test::query(*cn, QStringLiteral("SELECT count(*) FROM InOutReco WHERE cardid = 'C00009'")).field(0).toInt(), 2);
        QVERIFY(after.filter(QStringLiteral("R C00001@")).isEmpty());
    }
    // The highest LogID is the newest entry. The seed writes none, so an empty result means that
    // this run logged nothing.
    const ResultSet log = test::query(*cn, QStringLiteral("SELECT Outcome FROM AuditLog ORDER BY LogID DESC LIMIT 1"));
    if (logged.isEmpty())
        QCOMPARE(log.recordCount(), 0); // a dry run leaves no entry
    else
        QVERIFY2(log.text(0).startsWith(logged), qPrintable(log.text(0)));
}

// Both front ends ask the core the same question first.
void TestKeyChange::newKeysRefusedBeforeAnyRead()
{
    // The function takes the keys alone and no connection, so it cannot depend on the database. It
    // returns the message to show, or an empty string when the keys will do. Either key being
    // empty gives the same message.
    QCOMPARE(newKeysProblem(QString(), QStringLiteral("C1")), QStringLiteral("用戶ID和卡號不能為空"));
    QCOMPARE(newKeysProblem(QStringLiteral("1"), QString()), QStringLiteral("用戶ID和卡號不能為空"));
    // Nine characters are one too many; the next check has both keys at exactly eight, the longest
    // allowed.
    QVERIFY(newKeysProblem(QStringLiteral("123456789"), QStringLiteral("C1")).contains(QStringLiteral("最多 8 個字元")));
    QVERIFY(newKeysProblem(QStringLiteral("12345678"), QStringLiteral("C1234567")).isEmpty());
}

void TestKeyChange::onlyTheChosenEmployee_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("emp");
    QTest::addColumn<bool>("dryRun");
    QTest::addColumn<QString>("refusal"); // empty: the change goes through
    // Each case runs both ways, because a dry run has to refuse whatever the real change would
    // refuse.
    for (const bool dry : {true, false}) {
        const QString run = dry ? QStringLiteral("dry run") : QStringLiteral("apply");
        test::caseOnEachEngine(run + QStringLiteral(", ordinary employee"), QStringLiteral("000001"), dry, QString());
        test::caseOnEachEngine(run + QStringLiteral(", empty card"), QStringLiteral("000002"), dry, QStringLiteral("卡號是空白的"));
        // A card of two spaces gets the same refusal as an empty one. Changing by such a card
        // would catch punches that belong to nobody in particular, like the seeded one at 08:02.
        test::caseOnEachEngine(run + QStringLiteral(", blank card"), QStringLiteral("000004"), dry, QStringLiteral("卡號是空白的"));
        // The refusal has to name the other holder, so that the user can see whose punches are at
        // stake.
        test::caseOnEachEngine(run + QStringLiteral(", card of two staff"), QStringLiteral("000005"), dry,
                               QStringLiteral("卡號「C00005」不只屬於這位員工（還有：000006 乙六）"));
        test::caseOnEachEngine(run + QStringLiteral(", ID of two rows"), QStringLiteral("000007"), dry, QStringLiteral("000007"));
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
    // The url is handed back so that the child process opens this same database.
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn && seed(*cn));
    const QStringList before = snapshot(*cn);
    // Neither new key occurs in the seed, so a refusal can only be due to the chosen employee's
    // own rows.
    const auto r = runAttendctl(
        changeArgs(url, emp, QStringLiteral("900000"), QStringLiteral("777777"), dryRun ? QStringList{QStringLiteral("--dry-run")} : QStringList{}));
    // A refusal exits with 1, explains itself on the error stream, prints no counts and changes no
    // row. The return keeps it from the checks for success below.
    if (!refusal.isEmpty()) {
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(refusal), qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        QCOMPARE(snapshot(*cn), before);
        return;
    }
    QCOMPARE(r.exitCode, 0);
    // Expected for a dry run as well: the counts are the same whether or not the change is kept.
    // The two punches are those of C00001 at 08:00 and 08:01.
    QCOMPARE(r.out, QStringLiteral("PersInfo EmpID rows=1\nPersInfo CardID rows=1\nInOutReco CardID rows=2\n"));
    // The expected rows are built from the earlier snapshot, so a change to anyone else's row
    // fails the comparison too.
    QStringList expect = before;
    if (!dryRun) {
        expect.replaceInStrings(QStringLiteral("P 000001/C00001/"), QStringLiteral("P 900000/777777/"));
        expect.replaceInStrings(QStringLiteral("R C00001@"), QStringLiteral("R 777777@"));
        // The new keys sort elsewhere: 900000 goes behind the other staff and 777777 ahead of the
        // other punches.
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
    // A second employee with a card of their own; 000005 and 000007 would be refused for their
    // shared keys before any race.
    QVERIFY(test::insertRows(*cn, QStringLiteral("PersInfo"), {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee")},
                             {{QStringLiteral("000008"), QStringLiteral("C00008"), QStringLiteral("戊八")}}));
    // Starts both processes before waiting for either, so that they can overlap. The results come
    // back in argument order as exit code and error text, which is how the loser is found
    // afterwards.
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
    // A sum of 1 means that one run succeeded and the other exited with 1; two successes would
    // give 0, two refusals 2.
    QCOMPARE(r[0].first + r[1].first, 1);
    const QString loser = r[0].first ? r[0].second : r[1].second;
    QVERIFY2(loser.contains(QStringLiteral("新用戶ID已存在！")), qPrintable(loser));
    ResultSet n = test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM PersInfo WHERE EmpID = '999999'"));
    QCOMPARE(n.field(0).toInt(), 1);

    // One employee changed twice at once: one change, one refusal that says why.
    const QString survivor = r[0].first ? QStringLiteral("000001") : QStringLiteral("000008");
    // The survivor lost the first race and so still has the old ID. The two new IDs and cards are
    // all different and free, so the second run can fail only because the employee is no longer
    // found under the old ID.
    r = runBoth(changeArgs(url, survivor, QStringLiteral("600001"), QStringLiteral("K61")),
                changeArgs(url, survivor, QStringLiteral("600002"), QStringLiteral("K62")));
    QCOMPARE(r[0].first + r[1].first, 1);
    const QString second = r[0].first ? r[0].second : r[1].second;
    QVERIFY2(second.contains(survivor), qPrintable(second));
    // Counts both candidates together: 2 would mean that the employee was doubled, 0 that the row
    // was lost.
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
    QVERIFY(test::insertRows(*cn, QStringLiteral("InOutReco"),
                             {QStringLiteral("MachAddr"), QStringLiteral("cardid"), QStringLiteral("datadate"), QStringLiteral("datatime")},
                             {punchRow(*cn, QStringLiteral("C00009"), 1), punchRow(*cn, QStringLiteral("C00009"), 4)}));
    // Without --yes the clash ends the run. The counts of the next run show that this one moved
    // nothing.
    auto r = runAttendctl(changeArgs(url, QStringLiteral("000001"), QStringLiteral("000001"), QStringLiteral("C00009")));
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QStringLiteral("新卡號已存在！")), qPrintable(r.err));
    r = runAttendctl(changeArgs(url, QStringLiteral("000001"), QStringLiteral("000001"), QStringLiteral("C00009"), {QStringLiteral("--yes")}));
    QCOMPARE(r.exitCode, 0);
    // rows counts the punch that moved, 08:00, and merged the one that C00009 already had, 08:01.
    // The employee ID line appears even though the ID stays the same.
    QCOMPARE(r.out, QStringLiteral("PersInfo EmpID rows=1\nPersInfo CardID rows=1\nInOutReco CardID rows=1 merged=1\n"));
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT datatime FROM InOutReco WHERE cardid = 'C00009'"));
    QStringList moments;
    for (const auto &row : rs.rows())
        moments << momentFromVariant(row[0]).toString(QStringLiteral("HH:mm"));
    // 08:00 came from C00001, 08:01 is there once, and 08:04 was on C00009 from the start.
    // C00007's punch at 08:04 is under another card and is not counted.
    moments.sort();
    QCOMPARE(moments, (QStringList{QStringLiteral("08:00"), QStringLiteral("08:01"), QStringLiteral("08:04")}));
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
    // A dry run, so 000001 is still there under its old keys for the second half of the test.
    auto r = runAttendctl(changeArgs(url, QStringLiteral("000001"), QStringLiteral("100001"), QStringLiteral("K1"), {QStringLiteral("--dry-run")}));
    QCOMPARE(r.exitCode, 0);
    // The first card line takes both punches, so the three after it find none left under the old
    // card and report 0.
    QCOMPARE(r.out, QStringLiteral("PersInfo EmpID rows=1\nPersInfo CardID rows=1\nInOutReco CardID rows=2\nInOutReco CardID rows=0\n"
                                   "inoutRECO CardID rows=0\ninoutRECO CardID rows=0\n"));
    // A view in the catalogue is refused before anything is written.
    QVERIFY(test::run(*cn, QStringLiteral("CREATE VIEW StaffView AS SELECT EmpID, CardID FROM PersInfo")));
    // The view is entered in both catalogue tables, as the real tables are, so that the change
    // comes upon it.
    QVERIFY(test::insertRows(*cn, QStringLiteral("TableInfo"), {QStringLiteral("TableName"), QStringLiteral("FieldName"), QStringLiteral("Info")},
                             {{QStringLiteral("StaffView"), QStringLiteral("EmpID"), kId}}));
    QVERIFY(test::insertRows(*cn, QStringLiteral("TableA"), {QStringLiteral("TableName"), QStringLiteral("TableType")}, {{QStringLiteral("StaffView"), 0}}));
    const QStringList before = snapshot(*cn);
    // Run without --dry-run, so the unchanged snapshot below shows that the refusal itself kept
    // the real tables as they were.
    r = runAttendctl(changeArgs(url, QStringLiteral("000001"), QStringLiteral("100001"), QStringLiteral("K1")));
    QCOMPARE(r.exitCode, 1);
    // The message has to say both that a view is the cause and which one it is.
    QVERIFY2(r.err.contains(QStringLiteral("視圖")) && r.err.contains(QStringLiteral("表:StaffView")), qPrintable(r.err));
    QCOMPARE(snapshot(*cn), before);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestKeyChange)
#include "tst_keychange.moc"
