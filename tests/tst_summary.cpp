// The daily punch summary and its views, compared with a plain
// statement-per-row reference on both databases.
#include "support/testdb.h"

#include "common/core/schema.h"

#include "gatewatch/core/sheetpages.h"
#include "gatewatch/core/summary.h"

#include <thread>

using namespace att;

namespace {

// Three days in a row, so a run from D1 to D3 gives three rows for each listed employee.
const QDate D1(2024, 3, 4), D2(2024, 3, 5), D3(2024, 3, 6);

// The day and the full moment go into separate columns, and the connection turns both into the
// form its database stores. The summary looks punches up by day and orders them by moment, so the
// two must agree.
bool punch(Connection &cn, const QString &card, const QDate &day, const QTime &t, int addr)
{
    return test::run(cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (?, ?, ?, ?)"),
                     {addr, card, cn.dayParam(day), cn.momentParam(QDateTime(day, t))});
}

// The staff include "00003" and "00003 " with a trailing blank, as two people with different cards
// and departments. List entries are cut to six characters, so the entry for 00003 must find the
// second one.
bool seed(Connection &cn)
{
    if (!test::insertRows(cn, QStringLiteral("PersInfo"),
                          {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept")},
                          {{QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("陳一"), QStringLiteral("生產部")},
                           {QStringLiteral("000002"), QStringLiteral("C00002"), QStringLiteral("林二"), QVariant()},
                           {QStringLiteral("00003"), QStringLiteral("C00003"), QStringLiteral("短號"), QStringLiteral("品管部")},
                           {QStringLiteral("00003 "), QStringLiteral("C00033"), QStringLiteral("帶空白"), QStringLiteral("倉儲部")},
                           {QStringLiteral("000004"), QStringLiteral("C00004"), QStringLiteral("十次"), QStringLiteral("品管部")}}))
        return false;
    // 000001: three punches on D2 (stored out of time order), one on D1.
    bool ok = punch(cn, QStringLiteral("C00001"), D2, QTime(17, 30), 5) && punch(cn, QStringLiteral("C00001"), D2, QTime(8, 1), 3) &&
              punch(cn, QStringLiteral("C00001"), D2, QTime(12, 0), 255) && punch(cn, QStringLiteral("C00001"), D1, QTime(8, 0), 1);
    // Other cards and days that must never enter 000001's texts.
    ok = ok && punch(cn, QStringLiteral("C00009"), D2, QTime(9, 0), 1) && punch(cn, QStringLiteral("C00001"), QDate(2024, 3, 7), QTime(9, 0), 1);
    ok = ok && punch(cn, QStringLiteral("C00002"), D2, QTime(8, 0), 2) && punch(cn, QStringLiteral("C00002"), D2, QTime(18, 0), 2);
    // Card C00033 belongs to the ID with the trailing blank. No punch is stored for C00003, so a
    // lookup that dropped the blank would give an empty day.
    ok = ok && punch(cn, QStringLiteral("C00033"), D3, QTime(7, 0), 4);
    // Ten punches from 08:15 to 17:15, one an hour, for the long text and for the highest view
    // option.
    for (int i = 0; i < 10 && ok; ++i)
        ok = punch(cn, QStringLiteral("C00004"), D3, QTime(8 + i, 15), 1);
    return ok;
}

// A list entry is the ID, five blanks and the name. A six-character ID makes the name start at the
// twelfth character, a five-character one at the eleventh.
const QString gap(5, QLatin1Char(' '));
QStringList allEntries()
{
    return {QStringLiteral("000001") + gap + QStringLiteral("陳一"), QStringLiteral("000002") + gap + QStringLiteral("林二"),
            QStringLiteral("00003") + gap + QStringLiteral("短號"), QStringLiteral("000004") + gap + QStringLiteral("十次")};
}

// Rows of EmpSheet as text lines, in the order the views use.
QStringList sheet(Connection &cn)
{
    QStringList out;
    // The order by ID and day is what reference() sorts its own lines into. It hides the order of
    // storing, which storedOrder() shows instead.
    ResultSet rs = test::query(cn, QStringLiteral("SELECT EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum FROM EmpSheet ORDER BY EmpID, DateValue"));
    for (const auto &r : rs.rows())
        out << QStringList{r[0].toString(), r[1].toString(), r[2].toString(), dayFromVariant(r[3]).toString(Qt::ISODate), r[4].toString(), r[5].toString()}
                   .join(QLatin1Char('|'));
    return out;
}

// The summary as one statement per lookup, per staff-day query and per row.
QStringList reference(Connection &cn, const QStringList &entries, const QDate &from, const QDate &to)
{
    QStringList out;
    for (const QString &entry : entries) {
        // The ID is the first six characters and the name starts at the eleventh. "000001     陳一"
        // therefore gives the name with one blank in front, while "00003     短號" gives the ID
        // "00003 " and a name without a blank.
        const QString id = entry.left(6), name = entry.mid(10);
        ResultSet who = test::query(cn, QStringLiteral("SELECT CardID, Dept FROM PersInfo WHERE empid = ?"), {id});
        const QString card = who.text(0), dept = who.text(1);
        // Both ends are included, and a range whose start is after its end gives no rows.
        for (QDate d = from; d <= to; d = d.addDays(1)) {
            ResultSet p = test::query(cn, QStringLiteral("SELECT datatime, MachAddr FROM InOutReco WHERE cardid = ? AND datadate = ? ORDER BY datatime"),
                                      {card, cn.dayParam(d)});
            QStringList parts;
            for (const auto &r : p.rows())
                parts << momentFromVariant(r[0]).toString(QStringLiteral("HH:mm:ss")) + QLatin1Char('[') + r[1].toString() + QLatin1Char(']');
            // The blank is added after joining, so it follows the last punch and is the whole text
            // on a day without punches, where the count is 0.
            out << QStringList{id, name, dept, d.toString(Qt::ISODate), parts.join(QLatin1Char('/')) + QLatin1Char(' '), QString::number(parts.size())}.join(
                QLatin1Char('|'));
        }
    }
    // Field 0 is the ID and field 3 the day. ISO dates sort correctly as text, so this matches the
    // ORDER BY in sheet(), whatever the order of the entries.
    std::stable_sort(out.begin(), out.end(), [](const QString &a, const QString &b) {
        return a.section(QLatin1Char('|'), 0, 0) < b.section(QLatin1Char('|'), 0, 0) ||
               (a.section(QLatin1Char('|'), 0, 0) == b.section(QLatin1Char('|'), 0, 0) &&
                a.section(QLatin1Char('|'), 3, 3) < b.section(QLatin1Char('|'), 3, 3));
    });
    return out;
}

// Turns the rows that a view selects into short texts such as "000002@2024-03-05=2", in the order
// they are delivered. A test can then compare the selection and its order in one step.
QStringList view(Connection &cn, const QDate &from, const QDate &to, int option, SheetSelect kind = SheetSelect::View)
{
    QStringList out;
    Error e;
    if (!forEachSheetRow(
            cn, from, to, option, kind,
            [&out](const SheetRow &r) { out << r.empId + QLatin1Char('@') + r.day.toString(Qt::ISODate) + QLatin1Char('=') + r.ioSum; }, &e))
        out << QStringLiteral("failed: ") + e.text; // a failure shows in what the test compares
    return out;
}

// What the run says each view holds is what the sheet holds; empty when so.
QString viewRowsMismatch(Connection &cn)
{
    const auto run = lastSummaryRun(cn);
    if (!run) return run.error().text;
    if (!run->viewRows) return QStringLiteral("the run told no view's rows");
    for (int option = 1; option <= 4; ++option) {
        const auto counted = countSheetRows(cn, run->from, run->to, option, SheetSelect::View);
        const auto told = countViewRows(cn, *run, run->from, run->to, option);
        if (!counted || !told) return QStringLiteral("view %1 cannot be counted").arg(option);
        if (*counted != *told) return QStringLiteral("view %1: told %2, counted %3").arg(option).arg(*told).arg(*counted);
    }
    return {};
}

} // namespace

class TestSummary : public QObject {
    Q_OBJECT
private slots:
    void rowsEqualReference_data() { test::addDialectRows(); }
    void rowsEqualReference();
    void punchTexts_data() { test::addDialectRows(); }
    void punchTexts();
    void dayRanges_data() { test::addDialectRows(); }
    void dayRanges();
    void runReplacesEarlierRunAndReportsProgress_data() { test::addDialectRows(); }
    void runReplacesEarlierRunAndReportsProgress();
    void awkwardStaffEqualReference_data() { test::addDialectRows(); }
    void awkwardStaffEqualReference();
    void batchesKeepListOrder_data() { test::addDialectRows(); }
    void batchesKeepListOrder();
    void failingRowSkippedAndCounted_data() { test::addDialectRows(); }
    void failingRowSkippedAndCounted();
    void viewsSelectExactCountsExportCumulative_data() { test::addDialectRows(); }
    void viewsSelectExactCountsExportCumulative();
    void runTableNotYetUpgraded_data() { test::addDialectRows(); }
    void runTableNotYetUpgraded();
    void pagedViewReadsWhatTheWholeReadGives_data() { test::addDialectRows(); }
    void pagedViewReadsWhatTheWholeReadGives();
    void previousRunGoesAsideWhole();
    void readerWaitingOnRunSeesItsRows();
};

void TestSummary::rowsEqualReference()
{
    ATT_OPEN_DB(cn);
    QVERIFY(seed(*cn));
    Error e;
    const auto r = buildSummary(*cn, allEntries(), D1, D3, {}, &e);
    QVERIFY2(r, qPrintable(e.text));
    // Four entries for three days. The staff table has five people, but the one with the ID
    // "00003" is not reached by any entry.
    QCOMPARE(r->rows, 12);
    QCOMPARE(r->failedInserts, 0);
    QCOMPARE(sheet(*cn), reference(*cn, allEntries(), D1, D3));
}

// Spells out the expected texts by hand. Comparing with reference() alone would miss a mistake
// that the reference shares with the summary.
void TestSummary::punchTexts()
{
    ATT_OPEN_DB(cn);
    QVERIFY(seed(*cn));
    Error e;
    QVERIFY(buildSummary(*cn, allEntries(), D1, D3, {}, &e));
    const QStringList rows = sheet(*cn);
    // Time order within the day; other cards and days stay out.
    QVERIFY(rows.contains(QStringLiteral("000001| 陳一|生產部|2024-03-05|08:01:00[3]/12:00:00[255]/17:30:00[5] |3")));
    // A day without punches: a single blank and "0".
    QVERIFY(rows.contains(QStringLiteral("000001| 陳一|生產部|2024-03-06| |0")));
    // Null department gives the empty text.
    QVERIFY(rows.contains(QStringLiteral("000002| 林二||2024-03-05|08:00:00[2]/18:00:00[2] |2")));
    // A five-character ID is looked up and written with its blank.
    // The name is read from the eleventh character on.
    QVERIFY(rows.contains(QStringLiteral("00003 |短號|倉儲部|2024-03-06|07:00:00[4] |1")));
    // value(0) gives an empty text if no row matches, so a missing row fails in the comparison
    // below and does not read past the end of the list.
    const QString ten = rows.filter(QStringLiteral("000004| 十次|品管部|2024-03-06|")).value(0);
    QCOMPARE(ten.section(QLatin1Char('|'), 5), QStringLiteral("10"));
    // Ten punches are joined by nine slashes. The section runs to the end of the line, but the
    // count that follows has no slash to disturb this.
    QCOMPARE(ten.section(QLatin1Char('|'), 4).count(QLatin1Char('/')), 9);
}

void TestSummary::dayRanges()
{
    ATT_OPEN_DB(cn);
    QVERIFY(seed(*cn));
    Error e;
    // A range that runs backwards is no error: the run succeeds, writes nothing and leaves the
    // table empty.
    auto r = buildSummary(*cn, allEntries(), D3, D1, {}, &e);
    QVERIFY(r);
    QCOMPARE(r->rows, 0);
    QVERIFY(sheet(*cn).isEmpty());
    // One day for four entries. The rows also matter for the next step, as they give the run with
    // no staff something to clear away.
    r = buildSummary(*cn, allEntries(), D2, D2, {}, &e);
    QCOMPARE(r->rows, 4);
    r = buildSummary(*cn, {}, D1, D3, {}, &e);
    QVERIFY(r);
    QCOMPARE(r->rows, 0);
    QVERIFY(sheet(*cn).isEmpty());
}

void TestSummary::runReplacesEarlierRunAndReportsProgress()
{
    ATT_OPEN_DB(cn);
    QVERIFY(seed(*cn));
    Error e;
    // Leaves 12 rows, so the two rows found at the end show that the second run replaced them and
    // did not add to them.
    QVERIFY(buildSummary(*cn, allEntries(), D1, D3, {}, &e));
    QList<qint64> steps;
    const QStringList two = {allEntries()[3], allEntries()[0]};
    QVERIFY(buildSummary(
        *cn, two, D2, D2,
        [&](qint64 d, qint64 t) {
            steps << d;
            QCOMPARE(t, 2);
        },
        &e));
    // The first call reports 0 before any work is done and the last one reports the full total, so
    // a progress bar starts empty and ends full.
    QCOMPARE(steps, (QList<qint64>{0, 1, 2}));
    QCOMPARE(sheet(*cn).size(), 2);
}

// Rows of EmpSheet in the order they were stored, as "ID|day|text|count".
QStringList storedOrder(Connection &cn)
{
    QStringList out;
    ResultSet rs = test::query(cn, QStringLiteral("SELECT EmpID, DateValue, EmpInOut, IOSum FROM EmpSheet ORDER BY %1")
                                       .arg(test::isSqlite(cn) ? QStringLiteral("rowid") : QStringLiteral("ctid")));
    for (const auto &r : rs.rows())
        out << QStringList{r[0].toString(), dayFromVariant(r[1]).toString(Qt::ISODate), r[2].toString(), r[3].toString()}.join(QLatin1Char('|'));
    return out;
}

void TestSummary::awkwardStaffEqualReference()
{
    ATT_OPEN_DB(cn);
    // No card; two staff on one card, a third on it in other letter case
    // (the column ignores case); twenty punches in a day; names and
    // departments that need quoting; punches of the empty card.
    QVERIFY(test::insertRows(*cn, QStringLiteral("PersInfo"),
                             {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept")},
                             {{QStringLiteral("000011"), QVariant(), QStringLiteral("無卡"), QStringLiteral("部\"門")},
                              {QStringLiteral("000012"), QStringLiteral("S00001"), QStringLiteral("共一"), QStringLiteral("a,b{c}")},
                              {QStringLiteral("000013"), QStringLiteral("S00001"), QStringLiteral("共二"), QStringLiteral("back\\slash")},
                              {QStringLiteral("000014"), QStringLiteral("T00020"), QStringLiteral("二十"), QStringLiteral("NULL")},
                              {QStringLiteral("000015"), QStringLiteral("s00001"), QStringLiteral("共三"), QStringLiteral("小寫")}}));
    bool ok = true;
    // Two punches an hour, on the hour and at half past, from 06:00 to 15:30. The machine
    // addresses go round from 0 to 3, so 0 must be written as an address and not taken for a
    // missing one.
    for (int i = 0; i < 20 && ok; ++i)
        ok = punch(*cn, QStringLiteral("T00020"), D2, QTime(6 + i / 2, (i % 2) * 30), i % 4);
    ok = ok && punch(*cn, QStringLiteral("S00001"), D1, QTime(7, 0), 2) &&
         test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (NULL, '', ?, ?)"),
                   {cn->dayParam(D1), cn->momentParam(QDateTime(D1, QTime(9, 0)))});
    QVERIFY(ok);
    // Some names differ from those in PersInfo on purpose. The name in the sheet comes from the
    // list entry, and quotes, commas and braces in it must come through unchanged. ID 000099 has
    // no staff row at all.
    const QStringList entries{QStringLiteral("000014") + gap + QStringLiteral("二\"十'"), QStringLiteral("000011") + gap + QStringLiteral("無卡"),
                              QStringLiteral("000012") + gap + QStringLiteral("{共一}"),  QStringLiteral("000013") + gap + QStringLiteral("共,二"),
                              QStringLiteral("000099") + gap + QStringLiteral("沒這人"),  QStringLiteral("000015") + gap + QStringLiteral("共三")};
    Error e;
    const auto r = buildSummary(*cn, entries, D1, D3, {}, &e);
    QVERIFY2(r, qPrintable(e.text));
    // Six entries for three days. The unknown employee 000099 gets rows as well, and so does
    // 000011, who has no card.
    QCOMPARE(r->rows, 18);
    QCOMPARE(r->failedInserts, 0);
    QCOMPARE(sheet(*cn), reference(*cn, entries, D1, D3));
    // The card of 000015 is stored as s00001 and the punch as S00001. The punch has to be found
    // all the same, and it counts for each of the staff who share the card.
    QVERIFY(sheet(*cn).contains(QStringLiteral("000015| 共三|小寫|2024-03-04|07:00:00[2] |1")));
}

void TestSummary::batchesKeepListOrder()
{
    ATT_OPEN_DB(cn);
    // 450 staff, more than two batches, listed in a scrambled order; every
    // seventh has a punch on the middle day.
    QList<QVariantList> staff;
    // The card number is padded to five digits, so number 7 is K00007. The punches below must
    // build it the same way or they would belong to nobody. The staff have no department.
    for (int i = 0; i < 450; ++i)
        staff << QVariantList{QStringLiteral("%1").arg(500000 + i), QStringLiteral("K%1").arg(i, 5, 10, QLatin1Char('0')), QStringLiteral("員%1").arg(i)};
    QVERIFY(test::insertRows(*cn, QStringLiteral("PersInfo"), {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee")}, staff));
    for (int i = 0; i < 450; i += 7)
        QVERIFY(punch(*cn, QStringLiteral("K%1").arg(i, 5, 10, QLatin1Char('0')), D2, QTime(8, i % 60), 1));
    QStringList entries, expect;
    for (int k = 0; k < 450; ++k) {
        // 37 and 450 have no common factor, so k from 0 to 449 gives each employee exactly once.
        // The list starts 0, 37, 74 and wraps round after 444 to 31. A step that shared a factor
        // with 450 would repeat some and leave others out.
        const int i = (k * 37) % 450;
        entries << QStringLiteral("%1").arg(500000 + i) + gap + QStringLiteral("員%1").arg(i);
        for (const QDate &d : {D1, D2, D3}) {
            // Follows the punches stored above. Number 77, for example, is a multiple of 7 and
            // punched at minute 77 % 60 = 17, so its middle day reads "08:17:00[1] " with a count
            // of 1.
            const bool punched = d == D2 && i % 7 == 0;
            expect << QStringList{QString::number(500000 + i), d.toString(Qt::ISODate),
                                  punched ? QStringLiteral("08:%1:00[1] ").arg(i % 60, 2, 10, QLatin1Char('0')) : QStringLiteral(" "),
                                  punched ? QStringLiteral("1") : QStringLiteral("0")}
                          .join(QLatin1Char('|'));
        }
    }
    Error e;
    const auto r = buildSummary(*cn, entries, D1, D3, {}, &e);
    QVERIFY2(r, qPrintable(e.text));
    QCOMPARE(r->rows, 1350);
    // Compares in the order of storing, so batches written out of turn or rows sorted on the way
    // would fail here even with the right content.
    QCOMPARE(storedOrder(*cn), expect);
}

void TestSummary::failingRowSkippedAndCounted()
{
    ATT_OPEN_DB(cn);
    QVERIFY(seed(*cn));
    // A row the database refuses, in the middle of a batch.
    QVERIFY(test::execAll(*cn, test::isSqlite(*cn) ? QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON EmpSheet WHEN NEW.EmpID = '000002' "
                                                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                                   : QStringLiteral("ALTER TABLE EmpSheet ADD CONSTRAINT refuse CHECK (EmpID <> '000002')")));
    Error e;
    const auto r = buildSummary(*cn, allEntries(), D1, D3, {}, &e);
    QVERIFY2(r, qPrintable(e.text));
    QCOMPARE(r->failedInserts, 3);
    QCOMPARE(r->rows, 9);
    QStringList expect = reference(*cn, allEntries(), D1, D3);
    expect.erase(std::remove_if(expect.begin(), expect.end(), [](const QString &l) { return l.startsWith(QLatin1String("000002|")); }), expect.end());
    QCOMPARE(sheet(*cn), expect);
    // The refused rows are in no view's number.
    QCOMPARE(viewRowsMismatch(*cn), QString());
}

void TestSummary::viewsSelectExactCountsExportCumulative()
{
    ATT_OPEN_DB(cn);
    QVERIFY(seed(*cn));
    Error e;
    QVERIFY(buildSummary(*cn, allEntries(), D1, D3, {}, &e));
    QCOMPARE(view(*cn, D1, D3, 1), (QStringList{QStringLiteral("000001@2024-03-04=1"), QStringLiteral("00003 @2024-03-06=1")}));
    QCOMPARE(view(*cn, D1, D3, 2), QStringList{QStringLiteral("000002@2024-03-05=2")});
    QCOMPARE(view(*cn, D1, D3, 3), QStringList{QStringLiteral("000001@2024-03-05=3")});
    QCOMPARE(view(*cn, D1, D3, 4), QStringList{QStringLiteral("000004@2024-03-06=10")});
    QCOMPARE(view(*cn, D2, D2, 1), QStringList{});
    QCOMPARE(view(*cn, D1, D3, 2, SheetSelect::Export),
             (QStringList{QStringLiteral("000001@2024-03-04=1"), QStringLiteral("000002@2024-03-05=2"), QStringLiteral("00003 @2024-03-06=1")}));
    QCOMPARE(view(*cn, D1, D3, 4, SheetSelect::Export).size(), 5);
    // Each view's number as the run tells it; a view of fewer days than the
    // run's is counted.
    QCOMPARE(viewRowsMismatch(*cn), QString());
    const auto run = lastSummaryRun(*cn);
    QVERIFY(run);
    const auto oneDay = countViewRows(*cn, *run, D2, D2, 1);
    QVERIFY(oneDay);
    QCOMPARE(*oneDay, 0);
}

// A run table made before it told its views' rows: the summary runs as
// before and a view is counted on the sheet; once upgraded, the run tells.
void TestSummary::runTableNotYetUpgraded()
{
    ATT_OPEN_DB(cn);
    QVERIFY(seed(*cn));
    for (const char *column : {"Rows1", "Rows2", "Rows3", "Rows4"})
        QVERIFY(test::run(*cn, QStringLiteral("ALTER TABLE SummaryRun DROP COLUMN %1").arg(QLatin1String(column))));
    Error e;
    QVERIFY2(buildSummary(*cn, allEntries(), D1, D3, {}, &e), qPrintable(e.text));
    auto run = lastSummaryRun(*cn);
    QVERIFY(run && run->runId > 0 && !run->viewRows);
    const auto reader = [&](const SheetPages::Work &work) { return work(*cn); };
    SheetPages pages(reader, 1, D1, D3, run->runId);
    const auto n = pages.open();
    QVERIFY2(n, qPrintable(n.error().text));
    QCOMPARE(*n, 2);
    QVERIFY2(addOwnColumns(*cn, &e), qPrintable(e.text));
    QVERIFY2(buildSummary(*cn, allEntries(), D1, D3, {}, &e), qPrintable(e.text));
    QCOMPARE(viewRowsMismatch(*cn), QString());
}

// The grid's pages, read in any order (forward, backward, jumps, pages
// dropped and read again), give exactly the rows of the whole read: rows of
// one ID and day more than once, IDs equal but for their case, every view.
void TestSummary::pagedViewReadsWhatTheWholeReadGives()
{
    ATT_OPEN_DB(cn);
    QStringList values;
    for (int i = 0; i < 160; ++i) {
        // Two rows of each ID and day, one of them now and then with its ID in lower case.
        const QString id = QStringLiteral("%1%2").arg(QChar(i % 4 == 1 ? u'a' : u'A')).arg(i / 6, 3, 10, QLatin1Char('0'));
        const QDate day = D1.addDays(i % 3);
        values << QStringLiteral("('%1', '名%2', '部', '%3', '08:00:00[1] ', '%4')")
                      .arg(id)
                      .arg(i)
                      .arg(day.toString(Qt::ISODate))
                      .arg(QStringList{"1", "2", "3", "4", "11", "0"}[(i / 6) % 6]);
    }
    QVERIFY(
        test::run(*cn, QStringLiteral("INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum) VALUES ") + values.join(QLatin1Char(','))));
    const auto text = [](const SheetRow &r) { return QStringList{r.empId, r.empName, r.day.toString(Qt::ISODate), r.ioSum}.join(QLatin1Char('|')); };
    const auto reader = [&](const SheetPages::Work &work) { return work(*cn); };
    for (int option = 1; option <= 4; ++option) {
        QStringList whole;
        Error e;
        QVERIFY2(forEachSheetRow(
                     *cn, D1, D3, option, SheetSelect::View, [&](const SheetRow &r) { whole << text(r); }, &e),
                 qPrintable(e.text));
        QVERIFY(!whole.isEmpty());
        SheetPages pages(reader, option, D1, D3, 0, SheetPages::Sizes{7, 3});
        const auto n = pages.open();
        QVERIFY2(n, qPrintable(n.error().text));
        QCOMPARE(*n, whole.size());
        const qint64 last = *n - 1;
        QList<qint64> order;
        for (qint64 i = 0; i <= last; ++i)
            order << i; // forward
        for (qint64 i = last; i >= 0; --i)
            order << i; // backward from the end
        order << last / 2 << 0 << last << last / 3 << last / 3 - 1 << 2 * last / 3 << 8 << last - 8;
        for (const qint64 at : order) {
            const SheetRow *r = pages.row(at);
            QVERIFY2(r, qPrintable(QStringLiteral("option %1 row %2: %3").arg(option).arg(at).arg(pages.error().text)));
            QCOMPARE(text(*r), whole[at]);
        }
        QVERIFY(!pages.row(*n));
        QVERIFY(!pages.row(-1));
    }
    // The rows of run 1 shown; once another run replaces them, a page not
    // yet read is refused rather than shown.
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO SummaryRun (RunID, RunBy) VALUES (1, 'here')")));
    SheetPages shown(reader, 4, D1, D3, 1, SheetPages::Sizes{7, 3});
    QVERIFY(shown.open());
    QVERIFY(shown.row(0));
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO SummaryRun (RunID, RunBy) VALUES (2, 'elsewhere')")));
    QVERIFY(!shown.row(shown.count() - 1));
    QCOMPARE(shown.error().number, int(ErrSheetRebuilt));
}

namespace {

// The table name goes into the text of the statement because a bound parameter can stand for a
// value but not for a name. Callers pass fixed names.
qint64 countOf(Connection &cn, const QString &table)
{
    return test::query(cn, QStringLiteral("SELECT count(*) FROM %1").arg(table)).field(0).toLongLong();
}

} // namespace

// PostgreSQL: a run puts the previous run's table aside under the spare's
// name; EmpSheet keeps its rows, index names and grants; the tidy frees what
// was put aside; a spare that no longer fits or a sheet bound to a view is
// never swapped.
void TestSummary::previousRunGoesAsideWhole()
{
    ATT_REQUIRE_PG();
    auto cn = test::openTestDb(QStringLiteral("postgresql"));
    QVERIFY(cn);
    QVERIFY(seed(*cn));
    QVERIFY(test::execAll(*cn, QStringLiteral("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'att_sheet_reader') THEN "
                                              "CREATE ROLE att_sheet_reader; END IF; END $$;\n"
                                              "GRANT SELECT ON EmpSheet TO att_sheet_reader")));
    Error e;
    const QStringList one{allEntries()[0]}, two{allEntries()[1]};
    const auto run = [&](const QStringList &who, const QDate &from, const QDate &to) {
        auto r = buildSummary(*cn, who, from, to, {}, &e);
        if (!r) qWarning("%s", qPrintable(e.text));
        return r.value_or(SummaryResult{-1});
    };
    // No spare yet: emptied in place, and the tidy makes the spare.
    SummaryResult r = run(allEntries(), D1, D3);
    QVERIFY(!r.sheet.swapped && r.sheet.spareWanted);
    QVERIFY2(tidySheetSpare(*cn, r.sheet, 2000, &e), qPrintable(e.text));
    QCOMPARE(countOf(*cn, QStringLiteral("EmpSheetSpare")), 0);

    r = run(one, D2, D2);
    QVERIFY(r.sheet.swapped && r.sheet.asideBytes > 0);
    QCOMPARE(sheet(*cn), reference(*cn, one, D2, D2));
    QCOMPARE(countOf(*cn, QStringLiteral("EmpSheetSpare")), 12);
    QCOMPARE(
        test::query(
            *cn,
            QStringLiteral(
                "SELECT string_agg(indexrelid::regclass::text, ',' ORDER BY indexrelid::regclass::text) FROM pg_index WHERE indrelid = 'EmpSheet'::regclass"))
            .text(0),
        QStringLiteral("empsheet_day,empsheet_emp_day"));
    QVERIFY(test::query(*cn, QStringLiteral("SELECT has_table_privilege('att_sheet_reader', 'EmpSheet', 'SELECT')")).field(0).toBool());
    QVERIFY2(tidySheetSpare(*cn, r.sheet, 2000, &e), qPrintable(e.text));
    QCOMPARE(countOf(*cn, QStringLiteral("EmpSheetSpare")), 0);

    // A spare its tidy never emptied is emptied by the next run.
    r = run(allEntries(), D1, D3);
    r = run(two, D2, D2);
    QVERIFY(r.sheet.swapped);
    QCOMPARE(sheet(*cn), reference(*cn, two, D2, D2));
    QCOMPARE(countOf(*cn, QStringLiteral("EmpSheetSpare")), 12);

    // A column added to EmpSheet: the old spare does not fit, the column
    // stays, and the tidy's new spare has it.
    QVERIFY(test::execAll(*cn, QStringLiteral("ALTER TABLE EmpSheet ADD COLUMN Checked TEXT DEFAULT 'no'")));
    r = run(one, D1, D1);
    QVERIFY(!r.sheet.swapped && r.sheet.spareWanted);
    QVERIFY2(tidySheetSpare(*cn, r.sheet, 2000, &e), qPrintable(e.text));
    r = run(one, D2, D2);
    QVERIFY(r.sheet.swapped);
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT Checked FROM EmpSheet")).text(0), QStringLiteral("no"));

    // A view reads EmpSheet's table itself: it stays where the view reads.
    QVERIFY(test::execAll(*cn, QStringLiteral("CREATE VIEW SheetDays AS SELECT EmpID, DateValue FROM EmpSheet")));
    r = run(allEntries(), D1, D3);
    QVERIFY(!r.sheet.swapped);
    QCOMPARE(countOf(*cn, QStringLiteral("SheetDays")), 12);
    QVERIFY2(tidySheetSpare(*cn, r.sheet, 2000, &e), qPrintable(e.text));
    QCOMPARE(countOf(*cn, QStringLiteral("SheetDays")), 12);
}

// A reader that waited on a run reads the run's rows once it commits, not
// the table the run put aside.
void TestSummary::readerWaitingOnRunSeesItsRows()
{
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), true, &url);
    QVERIFY(cn);
    QVERIFY(seed(*cn));
    Error e;
    QVERIFY(buildSummary(*cn, allEntries(), D1, D3, {}, &e));
    QVERIFY2(tidySheetSpare(*cn, {}, 2000, &e), qPrintable(e.text));

    Transaction tx(*cn);
    QVERIFY(tx.begin(&e));
    QVERIFY(test::execAll(*cn, QStringLiteral("LOCK TABLE EmpSheet IN ACCESS EXCLUSIVE MODE")));
    const auto swap = emptySheetForRun(*cn, &e);
    QVERIFY2(swap && swap->swapped, qPrintable(e.text));
    QVERIFY(test::execAll(*cn, QStringLiteral("INSERT INTO EmpSheet (EmpID, IOSum) VALUES ('000009', '1')")));
    qint64 seen = -1;
    QString readError;
    std::thread reader([&] {
        Error re;
        auto other = Connection::open(url, &re);
        if (!other) {
            readError = re.text;
            return;
        }
        const auto rs = other->query(QStringLiteral("SELECT count(*) FROM EmpSheet"));
        readError = rs.error().text;
        seen = rs ? rs->field(0).toLongLong() : 0;
    });
    // The reader is waiting on the lock before the run commits.
    const auto readerWaits = [&] { return test::query(*cn, QStringLiteral("SELECT count(*) FROM pg_locks WHERE NOT granted")).field(0).toInt() > 0; };
    for (int i = 0; i < 200 && !readerWaits(); ++i)
        QThread::msleep(10);
    QVERIFY(tx.commit(&e));
    reader.join();
    QVERIFY2(readError.isEmpty(), qPrintable(readError));
    QCOMPARE(seen, 1);
}

QTEST_GUILESS_MAIN(TestSummary)
#include "tst_summary.moc"
