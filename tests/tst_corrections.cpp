// The clerk's day after the summary: the exceptions each day holds, by the
// staff member's working day, on both engines; the corrections that mend
// them (a punch added, one voided, a day accepted), each audited, marked
// where the punches are shown and never an edit of what a terminal gave.
#include "support/testdb.h"

#include "common/core/site.h"
#include "gatewatch/core/corrections.h"
#include "gatewatch/core/exceptions.h"
#include "gatewatch/core/presence.h"
#include "gatewatch/core/summary.h"
#include "common/core/staff.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

using namespace att;

namespace {

// The commands and expected texts below spell this date out as 2026-12-07, so both have to change
// together.
const QDate kDay(2026, 12, 7);

QDateTime at(const QDate &d, int h, int m, int s = 0)
{
    return wallClock(d, QTime(h, m, s));
}

// The department is fixed and the name is 員工 followed by the id, which the expected view text
// relies on (員工000003). The team decides the unit, and so the start of the working day, once the
// organisation is seeded.
bool addStaff(Connection &cn, const QString &id, const QString &card, const QString &team)
{
    return test::insertRows(cn, QStringLiteral("PersInfo"),
                            {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept"), QStringLiteral("team")},
                            {{id, card, QStringLiteral("員工") + id, QStringLiteral("生產部"), team}});
}

// Every punch comes from terminal 1, which is why the texts below show [1]. datadate is the
// calendar date of the moment, not the working day: a night punch at 00:00:20 on the 8th is stored
// under the 8th. The connection formats both values for its own engine.
bool addPunches(Connection &cn, const QString &card, const QList<QDateTime> &moments)
{
    QList<QVariantList> rows;
    for (const QDateTime &m : moments)
        rows << QVariantList{1, card, cn.dayParam(m.date()), cn.momentParam(m)};
    return test::insertRows(cn, QStringLiteral("InOutReco"),
                            {QStringLiteral("MachAddr"), QStringLiteral("cardid"), QStringLiteral("datadate"), QStringLiteral("datatime")}, rows);
}

// "who|day|kind|state" of every exception of the range, the whole site.
QStringList exceptionsOf(Connection &cn, const QDate &from, const QDate &to)
{
    // A failure comes back as a list holding just its text, so the caller's QCOMPARE prints the
    // reason instead of an empty list.
    Error e;
    const auto entries = staffEntriesOfNode(cn, QStringLiteral("Root"), &e);
    if (!entries) return {e.text};
    const auto rows = findExceptions(cn, *entries, true, from, to, {});
    if (!rows.ok()) return {rows.error().text};
    QStringList out;
    // A row without an employee id belongs to a card nobody holds and is shown as "card " and its
    // number.
    for (const ExceptionRow &r : *rows)
        out << QStringLiteral("%1|%2|%3|%4").arg(r.empId.isEmpty() ? QStringLiteral("card ") + r.card : r.empId, isoDayText(r.day), r.kind, r.state);
    return out;
}

} // namespace

// Qt Test pairs each slot with the _data slot of the same name, so those tests run once for each
// dialect row. rightsOfTheRoles has no rows, since it needs PostgreSQL.
class TestCorrections : public QObject {
    Q_OBJECT
private slots:
    void eachDayItsExceptions_data() { test::addDialectRows(); }
    void eachDayItsExceptions();
    void correctionsMendAndAreMarked_data() { test::addDialectRows(); }
    void correctionsMendAndAreMarked();
    void correctionsRefused_data() { test::addDialectRows(); }
    void correctionsRefused();
    void twoClerksAtOnce_data() { test::addDialectRows(); }
    void twoClerksAtOnce();
    void rightsOfTheRoles();
    void provisionalDays_data() { test::addDialectRows(); }
    void provisionalDays();
};

// A day of each kind gets exactly its exceptions: a burst that makes the
// count odd is both; a night shift's working day holds its punches across
// midnight (a burst across midnight too); a card no employee holds is listed
// by card until it is given to one, then its punches are that employee's.
void TestCorrections::eachDayItsExceptions()
{
    // Opens the database of the current dialect row. The exceptions are asked for in this process,
    // so no URL for attendctl is needed here.
    ATT_OPEN_DB(cn);
    QVERIFY(test::seedOrganisation(*cn));
    Error e;
    // The start is given in minutes after midnight, 20 * 60 = 1200. It must be set before the
    // exceptions are read, or the night punches of 000005 would be split over two days.
    QVERIFY2(setUnitDayStart(*cn, QStringLiteral("Root.12.8"), 20 * 60, &e), qPrintable(e.text)); // 二組 works nights from 20:00
    const QDate d = kDay;
    QVERIFY(addStaff(*cn, QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("一組")));
    QVERIFY(addStaff(*cn, QStringLiteral("000002"), QStringLiteral("C00002"), QStringLiteral("一組")));
    QVERIFY(addStaff(*cn, QStringLiteral("000003"), QStringLiteral("C00003"), QStringLiteral("一組")));
    QVERIFY(addStaff(*cn, QStringLiteral("000004"), QStringLiteral("C00004"), QStringLiteral("一組")));
    QVERIFY(addStaff(*cn, QStringLiteral("000005"), QStringLiteral("C00005"), QStringLiteral("二組")));
    QVERIFY(addStaff(*cn, QStringLiteral("000006"), QStringLiteral("C00006"), QStringLiteral("一組")));
    QVERIFY(addPunches(*cn, QStringLiteral("C00001"), {at(d, 8, 0)}));                                // single
    QVERIFY(addPunches(*cn, QStringLiteral("C00002"), {at(d, 8, 0), at(d, 12, 0), at(d, 17, 0)}));    // odd
    // Three punches make the count odd, and the 40 s between the first two make the burst, so this
    // employee gets two rows.
    QVERIFY(addPunches(*cn, QStringLiteral("C00003"), {at(d, 8, 0), at(d, 8, 0, 40), at(d, 17, 0)})); // odd and burst
    // Two punches are an even count; only the 17.5 hours between them stand out.
    QVERIFY(addPunches(*cn, QStringLiteral("C00004"), {at(d, 6, 0), at(d, 23, 30)}));                 // long-day
    // With the day starting at 20:00 all four punches fall on the 7th: an even count over ten
    // hours, so the 30 s between 23:59:50 and 00:00:20 give the only exception.
    QVERIFY(addPunches(*cn, QStringLiteral("C00005"),
                       {at(d, 20, 0), at(d, 23, 59, 50), at(d.addDays(1), 0, 0, 20), at(d.addDays(1), 6, 0)}));     // night: burst across midnight
    // Four punches keep the count even, so the burst stands alone. It is listed once for the day.
    QVERIFY(addPunches(*cn, QStringLiteral("C00006"), {at(d, 8, 0), at(d, 8, 0, 59), at(d, 17, 0), at(d, 17, 1)})); // 59 s apart: a burst
    QVERIFY(addPunches(*cn, QStringLiteral("C09999"), {at(d, 9, 0), at(d, 18, 0)}));                                // nobody's card
    // A record held back from terminal 3 for the card of 000001. It adds a held-back row but does
    // not count as a punch: with the one at 08:00 the day stays single.
    QVERIFY(test::insertRows(*cn, QStringLiteral("HeldBackReco"),
                             {QStringLiteral("MachAddr"), QStringLiteral("UserID"), QStringLiteral("RawClock"), QStringLiteral("RecTime"),
                              QStringLiteral("CardID"), QStringLiteral("Reason"), QStringLiteral("Kind"), QStringLiteral("HeldAt")},
                             {{3, QStringLiteral("77"), 12345, cn->momentParam(at(d, 7, 55)), QStringLiteral("C00001"), QStringLiteral("時鐘超前"),
                               QStringLiteral("clock"), cn->momentParam(at(d, 8, 30))}}));
    // The order is part of the check: by employee, within an employee by kind, and the cards
    // without a holder at the end.
    QStringList expected{QStringLiteral("000001|2026-12-07|single|open"),
                         QStringLiteral("000001|2026-12-07|held-back|open"),
                         QStringLiteral("000002|2026-12-07|odd|open"),
                         QStringLiteral("000003|2026-12-07|odd|open"),
                         QStringLiteral("000003|2026-12-07|burst|open"),
                         QStringLiteral("000004|2026-12-07|long-day|open"),
                         QStringLiteral("000005|2026-12-07|burst|open"),
                         QStringLiteral("000006|2026-12-07|burst|open"),
                         QStringLiteral("card C09999|2026-12-07|unknown-card|open")};
    QCOMPARE(exceptionsOf(*cn, d, d), expected);
    // The card given to an employee: no step more, its punches are theirs.
    QVERIFY(addStaff(*cn, QStringLiteral("000007"), QStringLiteral("C09999"), QStringLiteral("一組")));
    // The row of the unknown card is the last one. Employee 000007 brings no new row, because
    // 09:00 and 18:00 are an even pair without a burst or an overlong span.
    expected.removeLast();
    QCOMPARE(exceptionsOf(*cn, d, d), expected);
}

// After a punch added, one voided (still stored) and a day accepted the
// states read resolved, resolved, accepted; the summary leaves the voided
// punch out and marks the added one; the view tells both; the audit log
// holds the reasons; the 在場人員 panel counts no voided punch.
void TestCorrections::correctionsMendAndAreMarked()
{
    // The database is opened by hand here, because attendctl has to be given its URL. The need for
    // PostgreSQL is checked before that.
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QVERIFY(test::seedOrganisation(*cn));
    const QDate d = kDay;
    QVERIFY(addStaff(*cn, QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("一組")));
    QVERIFY(addStaff(*cn, QStringLiteral("000002"), QStringLiteral("C00002"), QStringLiteral("一組")));
    QVERIFY(addStaff(*cn, QStringLiteral("000003"), QStringLiteral("C00003"), QStringLiteral("一組")));
    // Three days to mend in three ways: a missing punch, one punch too many that makes the count
    // odd and a burst, and an odd count that is to be accepted as it is.
    QVERIFY(addPunches(*cn, QStringLiteral("C00001"), {at(d, 8, 0)}));
    QVERIFY(addPunches(*cn, QStringLiteral("C00002"), {at(d, 8, 0), at(d, 8, 0, 30), at(d, 17, 0)}));
    QVERIFY(addPunches(*cn, QStringLiteral("C00003"), {at(d, 8, 0), at(d, 12, 0), at(d, 17, 0)}));
    // Each command runs as a process of its own on the same database, so what the test then reads
    // through cn is what that process really stored.
    const auto ctl = [&](const QStringList &args) { return test::runAttendctl(QStringList{QStringLiteral("--db"), url} + args); };
    // --at may leave out the seconds when a punch is added; 17:30 is stored and reported as
    // 17:30:00.
    auto r = ctl({QStringLiteral("punch"), QStringLiteral("add"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--at"),
                  QStringLiteral("2026-12-07 17:30"), QStringLiteral("--reason"), QStringLiteral("忘記打下班卡")});
    QVERIFY2(r.exitCode == 0 && r.out.trimmed() == QStringLiteral("added 000001 2026-12-07 17:30:00"), qPrintable(r.out + r.err));
    // Without 08:00:30 the punches 08:00:00 and 17:00:00 remain, an even count with no burst, so
    // this one correction resolves both exceptions of the day.
    r = ctl({QStringLiteral("punch"), QStringLiteral("void"), QStringLiteral("--emp"), QStringLiteral("000002"), QStringLiteral("--at"),
             QStringLiteral("2026-12-07 08:00:30"), QStringLiteral("--reason"), QStringLiteral("重複刷卡")});
    QVERIFY2(r.exitCode == 0 && r.out.trimmed() == QStringLiteral("voided 000002 2026-12-07 08:00:30"), qPrintable(r.out + r.err));
    // Accepting names the day and the kind and leaves the punches alone, so the count stays odd
    // and only the state changes.
    r = ctl({QStringLiteral("exceptions"), QStringLiteral("accept"), QStringLiteral("--emp"), QStringLiteral("000003"), QStringLiteral("--day"),
             QStringLiteral("2026-12-07"), QStringLiteral("--kind"), QStringLiteral("odd"), QStringLiteral("--reason"), QStringLiteral("中午外出未回")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
    // A mended exception does not vanish from the list; it stays with its new state, so the clerk
    // can still see what was dealt with.
    QCOMPARE(exceptionsOf(*cn, d, d), (QStringList{QStringLiteral("000001|2026-12-07|single|resolved"), QStringLiteral("000002|2026-12-07|odd|resolved"),
                                                   QStringLiteral("000002|2026-12-07|burst|resolved"), QStringLiteral("000003|2026-12-07|odd|accepted")}));
    // The voided punch is still stored as the terminal gave it.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT count(*) FROM InOutReco WHERE cardid = 'C00002'")).field(0).toInt(), 3);
    // The summary runs after the corrections, so that the view read next has them in it.
    r = ctl({QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2026-12-07"), QStringLiteral("--to"), QStringLiteral("2026-12-07")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    r = ctl({QStringLiteral("view"), QStringLiteral("--from"), QStringLiteral("2026-12-07"), QStringLiteral("--to"), QStringLiteral("2026-12-07"),
             QStringLiteral("--option"), QStringLiteral("2"), QStringLiteral("--format"), QStringLiteral("json")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    const QJsonArray rows = QJsonDocument::fromJson(r.out.toUtf8()).array();
    // The two employees left with two valid punches come under this option; 000003 with three
    // punches comes under option 3 further down.
    QCOMPARE(rows.size(), 2);
    for (const QJsonValue &v : rows) {
        const QJsonObject o = v.toObject();
        // The rows are told apart by employee id and not by position. As there are exactly two,
        // the other one must be 000002.
        if (o.value(QStringLiteral("empid")).toString() == QLatin1String("000001")) {
            // An added punch carries 補 in the place where the others carry their terminal number,
            // and the manual field counts it.
            QCOMPARE(o.value(QStringLiteral("punches")).toString(), QStringLiteral("08:00:00[1]/17:30:00[補]"));
            QCOMPARE(o.value(QStringLiteral("manual")).toString(), QStringLiteral("1"));
        } else {
            // The voided punch is missing from the text and shows only in the voided count.
            QCOMPARE(o.value(QStringLiteral("punches")).toString(), QStringLiteral("08:00:00[1]/17:00:00[1]"));
            QCOMPARE(o.value(QStringLiteral("voided")).toString(), QStringLiteral("1"));
        }
    }
    // Without corrections the text is as it always was (tsv, byte for byte).
    r = ctl({QStringLiteral("view"), QStringLiteral("--from"), QStringLiteral("2026-12-07"), QStringLiteral("--to"), QStringLiteral("2026-12-07"),
             QStringLiteral("--option"), QStringLiteral("3")});
    // 000003 had an exception accepted but no punch changed, so its line carries no mark and all
    // three punches count.
    QCOMPARE(r.out, QStringLiteral("000003\t 員工000003\t生產部\t2026-12-07\t08:00:00[1]/12:00:00[1]/17:00:00[1] \t3\n"));
    // The reasons are in the log.
    const QString log = ctl({QStringLiteral("log")}).out;
    // One reason from each of the three commands, so each kind of correction is shown to reach the
    // log.
    for (const char *why : {"忘記打下班卡", "重複刷卡", "中午外出未回"})
        QVERIFY2(log.contains(QString::fromUtf8(why)), qPrintable(log));
    // The log keeps the whole day before and after. The voided punch stays in the second list,
    // marked 作廢, so the entry alone tells what was changed.
    QVERIFY2(log.contains(QStringLiteral("before=08:00:00[1] 08:00:30[1] 17:00:00[1] after=08:00:00[1] 08:00:30[1](作廢) 17:00:00[1]")), qPrintable(log));
    // Who is in: the voided punch does not count.
    StaffFilter all;
    // A condition that is true for every row, so the whole staff is asked for.
    all.where = QStringLiteral("1=1");
    // The working day is passed with its bounds, here from midnight to midnight, since these
    // employees are all in 一組.
    const auto in = presenceOf(*cn, all, WorkingDay{d, at(d, 0, 0), at(d.addDays(1), 0, 0)});
    QVERIFY(in.ok());
    // Three punches are stored for 000002 and one is voided, which leaves two.
    for (const Presence &p : *in)
        if (p.empId == QLatin1String("000002")) QCOMPARE(p.punches, 2);
    // Valid again: the day is odd and bursts again.
    r = ctl({QStringLiteral("punch"), QStringLiteral("unvoid"), QStringLiteral("--emp"), QStringLiteral("000002"), QStringLiteral("--at"),
             QStringLiteral("2026-12-07 08:00:30"), QStringLiteral("--reason"), QStringLiteral("看錯了")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
    // Asked again without another summary run: the three punches count once more, so the odd
    // exception is open and no longer resolved.
    QVERIFY(exceptionsOf(*cn, d, d).contains(QStringLiteral("000002|2026-12-07|odd|open")));
}

// A correction that cannot be made is refused in one line and changes nothing.
void TestCorrections::correctionsRefused()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QVERIFY(addStaff(*cn, QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("一組")));
    // Two punches within the same minute, so that "08:00" without seconds does not name a single
    // one.
    QVERIFY(addPunches(*cn, QStringLiteral("C00001"), {at(kDay, 8, 0), at(kDay, 8, 0, 30)}));
    const auto ctl = [&](const QStringList &args) { return test::runAttendctl(QStringList{QStringLiteral("--db"), url} + args); };
    const QString reason = QStringLiteral("--reason");
    // A command line and a piece of the message it must be refused with. The message is UTF-8 in a
    // plain char pointer, hence fromUtf8 in the check.
    struct Case {
        QStringList args;
        const char *said;
    };
    // Each case breaks one rule. The reason " " shows that blanks do not count as a reason.
    // Voiding at "08:00" is told to write the seconds, as that minute holds two punches, while
    // "10:00", also without seconds, meets no punch at all. Unvoiding 08:00:30 fails although the
    // punch exists, because it was never voided.
    const QList<Case> cases{
        {{QStringLiteral("punch"), QStringLiteral("add"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--at"),
          QStringLiteral("2026-12-07 08:00"), reason, QStringLiteral("x")},
         "已有打卡"},
        {{QStringLiteral("punch"), QStringLiteral("add"), QStringLiteral("--emp"), QStringLiteral("999999"), QStringLiteral("--at"),
          QStringLiteral("2026-12-07 09:00"), reason, QStringLiteral("x")},
         "沒有員工編號"},
        {{QStringLiteral("punch"), QStringLiteral("add"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--at"),
          QStringLiteral("2026-12-07 09:00"), reason, QStringLiteral(" ")},
         "原因"},
        {{QStringLiteral("punch"), QStringLiteral("void"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--at"),
          QStringLiteral("2026-12-07 08:00"), reason, QStringLiteral("x")},
         "寫到秒"},
        {{QStringLiteral("punch"), QStringLiteral("void"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--at"),
          QStringLiteral("2026-12-07 10:00"), reason, QStringLiteral("x")},
         "沒有打卡"},
        {{QStringLiteral("punch"), QStringLiteral("unvoid"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--at"),
          QStringLiteral("2026-12-07 08:00:30"), reason, QStringLiteral("x")},
         "並未作廢"},
        {{QStringLiteral("punch"), QStringLiteral("add"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--at"),
          QStringLiteral("7 Dec 9:00"), reason, QStringLiteral("x")},
         "--at"},
        {{QStringLiteral("exceptions"), QStringLiteral("accept"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--day"),
          QStringLiteral("2026-12-07"), QStringLiteral("--kind"), QStringLiteral("late"), reason, QStringLiteral("x")},
         "不是例外的種類"},
    };
    for (const Case &c : cases) {
        const auto r = ctl(c.args);
        // Exit code 2 marks a command refused for what it asks; exactly one newline on stderr
        // means one line of message and nothing more.
        QVERIFY2(r.exitCode == 2 && r.err.count(QLatin1Char('\n')) == 1 && r.err.contains(QString::fromUtf8(c.said)),
                 qPrintable(c.args.join(QLatin1Char(' ')) + QStringLiteral(": ") + r.err));
    }
    // The two punches from the setup and no others, so none of the refused additions got through.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT count(*) FROM InOutReco")).field(0).toInt(), 2);
    // Voiding writes a mark and not a change to the punch, so an empty PunchMark shows that no
    // refused correction left a trace.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT count(*) FROM PunchMark")).field(0).toInt(), 0);
}

// Two clerks mend one day at once: both corrections stand, or one is
// refused in words, never one lost.
void TestCorrections::twoClerksAtOnce()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QVERIFY(addStaff(*cn, QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("一組")));
    QVERIFY(addPunches(*cn, QStringLiteral("C00001"), {at(kDay, 8, 0), at(kDay, 8, 0, 30), at(kDay, 12, 0)}));
    QList<QProcess *> runs;
    // A failing check returns from the slot at once, so the guard frees the processes on every way
    // out. It is declared after runs and is therefore destroyed while the list still exists.
    const auto clean = qScopeGuard([&] { qDeleteAll(runs); });
    const QList<QStringList> corrections{
        {QStringLiteral("punch"), QStringLiteral("add"), QStringLiteral("--at"), QStringLiteral("2026-12-07 17:00")},
        {QStringLiteral("punch"), QStringLiteral("void"), QStringLiteral("--at"), QStringLiteral("2026-12-07 08:00:30")},
        {QStringLiteral("punch"), QStringLiteral("add"), QStringLiteral("--at"), QStringLiteral("2026-12-07 17:00")}, // the same as the first
    };
    // All three are started before any is waited for, so that they overlap. The employee and the
    // reason are the same for each and are appended here.
    for (const QStringList &c : corrections) {
        auto *p = new QProcess;
        p->start(qEnvironmentVariable("ATTENDCTL"),
                 QStringList{QStringLiteral("--db"), url} + c +
                     QStringList{QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--reason"), QStringLiteral("同時")});
        runs << p;
    }
    // Every run must end in one of two ways, done or refused with a known message; anything else
    // fails the test with its stderr.
    int done = 0, refusedInWords = 0;
    for (QProcess *p : std::as_const(runs)) {
        QVERIFY(p->waitForFinished(60000));
        // Both refusals are right for a race: the punch is already there, or the database was
        // locked by another clerk.
        const QString err = QString::fromUtf8(p->readAllStandardError());
        if (p->exitCode() == 0)
            ++done;
        else if (err.contains(QStringLiteral("已有打卡")) || err.contains(QStringLiteral("鎖定")))
            ++refusedInWords;
        else
            QFAIL(qPrintable(err));
    }
    // Of the two equal additions one must win and the other be refused; the voiding has to succeed
    // beside them.
    QCOMPARE(done, 2);
    QCOMPARE(refusedInWords, 1);
    // One mark for the added punch and one for the voided one.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT count(*) FROM PunchMark")).field(0).toInt(), 2);
    // The three punches of the setup and the added one. The voided punch is still a row, and the
    // equal addition did not make a second.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT count(*) FROM InOutReco")).field(0).toInt(), 4);
}

// A clerk's role may correct; a collector's may not.
void TestCorrections::rightsOfTheRoles()
{
    // SQLite has no roles, so there is nothing to grant on it.
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), true, &url);
    QVERIFY(cn);
    QVERIFY(addStaff(*cn, QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("一組")));
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO TableA (TableName, TableType) VALUES ('PersInfo', 1)")));
    for (const char *work : {"clerk", "collect"}) {
        // Roles belong to the whole PostgreSQL server and not to one database, so the process id
        // keeps test runs side by side from using the same name.
        const QString role = QStringLiteral("t_corr_%1_%2").arg(QLatin1String(work)).arg(QCoreApplication::applicationPid());
        QVERIFY(test::run(*cn, QStringLiteral("CREATE ROLE %1 LOGIN").arg(role)));
        // Runs at the end of each pass and after a failed check as well. The privileges go first,
        // because PostgreSQL refuses to drop a role that still holds any.
        const auto drop = qScopeGuard([&] {
            (void)test::run(*cn, QStringLiteral("DROP OWNED BY %1").arg(role));
            (void)test::run(*cn, QStringLiteral("DROP ROLE %1").arg(role));
        });
        QCOMPARE(test::runAttendctl(
                     {QStringLiteral("--db"), url, QStringLiteral("grant"), QStringLiteral("--role"), role, QStringLiteral("--for"), QLatin1String(work)})
                     .exitCode,
                 0);
        const QString as = QString(url).replace(QRegularExpression(QStringLiteral("://[^@/]*@")), QStringLiteral("://%1@").arg(role));
        // The clerk adds 17:00 and the collector 18:00, so the collector's command cannot be
        // refused just because the punch already exists.
        const auto r =
            test::runAttendctl({QStringLiteral("--db"), as, QStringLiteral("punch"), QStringLiteral("add"), QStringLiteral("--emp"), QStringLiteral("000001"),
                                QStringLiteral("--at"), QStringLiteral("2026-12-07 1%1:00").arg(qstrcmp(work, "clerk") == 0 ? 7 : 8),
                                QStringLiteral("--reason"), QStringLiteral("x")});
        // A missing right ends with exit code 1, not with the 2 of a correction that breaks a
        // rule, and the message names the command that would give the right.
        if (qstrcmp(work, "clerk") == 0)
            QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        else
            QVERIFY2(r.exitCode == 1 && r.err.contains(QStringLiteral("attendctl grant")), qPrintable(r.err));
    }
    // Only the clerk's addition left a mark.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT count(*) FROM PunchMark")).field(0).toInt(), 1);
}

// A day some terminal's punches may still be missing from is provisional:
// the day the terminal's last collection began in, not the day before; a
// site of file imports only has none; terminals status tells complete_to.
void TestCorrections::provisionalDays()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    QVERIFY(addStaff(*cn, QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("一組")));
    // One punch on each of the two days makes both single, so each day gives exactly one row whose
    // state can be compared.
    QVERIFY(addPunches(*cn, QStringLiteral("C00001"), {at(kDay.addDays(-1), 8, 0), at(kDay, 8, 0)}));
    // Asks attendctl anew at each call and keeps only the day and the state, so the same two days
    // can be compared before and after the collection is recorded.
    const auto states = [&] {
        const auto r = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("exceptions"), QStringLiteral("--from"), isoDayText(kDay.addDays(-1)),
                                           QStringLiteral("--to"), isoDayText(kDay), QStringLiteral("--format"), QStringLiteral("json")});
        QStringList out;
        for (const QJsonValue &v : QJsonDocument::fromJson(r.out.toUtf8()).array())
            out << v.toObject().value(QStringLiteral("day")).toString() + QLatin1Char('|') + v.toObject().value(QStringLiteral("state")).toString();
        return out;
    };
    // The terminal is only registered here. Being listed must not make a day provisional as long
    // as no collection of it is on record.
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO MachineInfo (MachAddr, ComX, MachDesc) VALUES (3, 1, '進出登記')")));
    // Never collected: its punches come by file, nothing is provisional.
    QCOMPARE(states(), (QStringList{QStringLiteral("2026-12-06|open"), QStringLiteral("2026-12-07|open")}));
    // The collection begins at 12:00 and ends at 12:01 on the 7th, and the terminal is number 3.
    // The stored punches came from terminal 1, so the state of a day does not hang on whose
    // punches it holds.
    CollectRecord c{at(kDay, 12, 0), at(kDay, 12, 1), 3, 1, 10, 10, QStringLiteral("機器[3]數據采集成功"), {}, 0, QStringLiteral("ok")};
    Error e;
    QVERIFY2(recordCollection(*cn, c, &e), qPrintable(e.text));
    // The 6th was over before the collection began, so it stays open. The 7th goes on after 12:00,
    // so later punches may still be in the terminal.
    QCOMPARE(states(), (QStringList{QStringLiteral("2026-12-06|open"), QStringLiteral("2026-12-07|provisional")}));
    const auto status = test::runAttendctl(
        {QStringLiteral("--db"), url, QStringLiteral("terminals"), QStringLiteral("status"), QStringLiteral("--format"), QStringLiteral("json")});
    // complete_to is the moment the collection began, 12:00:00, and not its end at 12:01: a punch
    // made while it ran may have been missed.
    QVERIFY2(status.out.contains(QStringLiteral("\"complete_to\":\"2026-12-07 12:00:00\"")), qPrintable(status.out));
}

// As with the other tests no display is needed; the application object is also there for
// applicationPid() and the processes started above.
QTEST_GUILESS_MAIN(TestCorrections)
#include "tst_corrections.moc"
