// What the clerk's corrections cost: the summary of a month with 1% of its
// punches voided and as many added by hand, against the same summary before
// any correction, and the exceptions of the month for the whole site.
//   bench_corrections [STAFF] [sqlite|pg]   (pg: the cluster of ATTENDANCE_TEST_PG)
#include "benchutil.h"

#include "common/core/clock.h"
#include "common/core/demo.h"
#include "common/core/schema.h"
#include "common/core/staff.h"
#include "gatewatch/core/exceptions.h"
#include "gatewatch/core/summary.h"

#include <QCoreApplication>

using namespace att;

// Fills a fresh database with a demo month and times the same summary at three stages: untouched,
// with every hundredth punch voided, and with a punch added by hand for each void. The search for
// exceptions is timed last, over the fully corrected data. The stages share one connection and one
// staff list, so the order of the steps decides what each figure measures.
int main(int argc, char **argv)
{
    att::settleLocalTimeZone();
    QCoreApplication app(argc, argv);
    const int staff = argc > 1 ? atoi(argv[1]) : 1000;
    // Only the exact word pg selects PostgreSQL; another word, a misspelling included, runs on
    // SQLite.
    const bool pg = argc > 2 && QByteArray(argv[2]) == "pg";
    QTemporaryDir dir;
    QString schema;
    auto cn = pg ? bench::freshPg(QStringLiteral("bench_corr"), &schema) : bench::freshSqlite(dir);
    const QDate to(2024, 3, 31), from(2024, 3, 1);
    DemoOptions opt;
    opt.today = to;
    opt.staff = staff;
    opt.days = 31;
    Error e;
    if (!populateDemo(*cn, opt, &e)) {
        std::fprintf(stderr, "%s\n", qPrintable(e.text));
        return 1;
    }
    // A bulk load leaves PostgreSQL's planner statistics behind the data. Refreshing them here and
    // after each later bulk insert keeps stale plans out of the comparison.
    if (pg) (void)cn->query(QStringLiteral("VACUUM ANALYZE"));
    const auto n = cn->query(QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    const auto entries = loadStaffEntries(*cn, StaffFilter{QStringLiteral("1=1"), {}}, &e);
    std::printf("%s: %d staff, 31 days, %lld punches\n", pg ? "PostgreSQL" : "SQLite", staff, n ? n->field(0).toLongLong() : -1);
    const auto summary = [&] {
        return bench::best(3, [&] {
            return bench::seconds([&] {
                if (!buildSummary(*cn, *entries, from, to, {}, &e)) std::fprintf(stderr, "summary: %s\n", qPrintable(e.text));
            });
        });
    };
    const double before = summary();
    // Every hundredth punch voided, as many added by hand (a minute after one).
    const QString every =
        pg ? QStringLiteral("(SELECT cardid, datatime, MachAddr, row_number() OVER (ORDER BY cardid, datatime) AS k FROM InOutReco) t WHERE k % 100 = 0")
           : QStringLiteral("(SELECT cardid, datatime, MachAddr, row_number() OVER (ORDER BY cardid, datatime) AS k FROM InOutReco) t WHERE k % 100 = 0");
    // The row number is computed in a subselect because a window function cannot stand in WHERE.
    // Numbering by card and time spreads the voids over the staff: 250 punches give k = 100 and
    // 200, so two marks. Each mark carries the card, time and MachAddr of its punch.
    if (!cn->exec(
            QStringLiteral("INSERT INTO PunchMark (cardid, datatime, MachAddr, Kind, Reason, MarkedBy, MarkedAt) SELECT cardid, datatime, MachAddr, 'void', "
                           "'bench', 'bench', datatime FROM %1")
                .arg(every),
            {}, &e)) {
        std::fprintf(stderr, "marks: %s\n", qPrintable(e.text));
        return 1;
    }
    if (pg) (void)cn->query(QStringLiteral("VACUUM ANALYZE"));
    const double voided = summary();
    const QString later = pg ? QStringLiteral("datatime + interval '7 seconds'") : QStringLiteral("datetime(datatime, '+7 seconds')");
    // The day comes from the shifted time and is not copied from the punch: 23:59:55 plus seven
    // seconds is 00:00:02 of the next day.
    const QString laterDay = pg ? QStringLiteral("CAST(datatime + interval '7 seconds' AS date)") : QStringLiteral("date(datetime(datatime, '+7 seconds'))");
    // The punches go in first, while PunchMark holds nothing but voids: this SELECT has no Kind
    // filter and would otherwise count the 'added' marks too. The second insert reads the table it
    // writes, and Kind = 'void' keeps it to the originals. Both use MachAddr 0 and the same
    // shifted time, so an added mark matches its punch.
    if (!cn->exec(QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) SELECT 0, cardid, %1, %2 FROM PunchMark").arg(laterDay, later),
                  {}, &e) ||
        !cn->exec(QStringLiteral("INSERT INTO PunchMark (cardid, datatime, MachAddr, Kind, Reason, MarkedBy, MarkedAt) SELECT cardid, %1, 0, 'added', 'bench', "
                                 "'bench', datatime FROM PunchMark WHERE Kind = 'void'")
                      .arg(later),
                  {}, &e)) {
        std::fprintf(stderr, "added: %s\n", qPrintable(e.text));
        return 1;
    }
    if (pg) (void)cn->query(QStringLiteral("VACUUM ANALYZE"));
    const auto marks = cn->query(QStringLiteral("SELECT COUNT(*) FROM PunchMark"));
    const double after = summary();
    std::printf("summary without corrections: %.3f s\n", before);
    std::printf("summary with 1%% of the punches voided: %.3f s (%.2fx)\n", voided, voided / before);
    std::printf("summary with %lld corrections (1%% voided, as many added): %.3f s (%.2fx)\n", marks ? marks->field(0).toLongLong() : -1, after,
                after / before);
    qint64 found = 0;
    const double exceptions = bench::best(3, [&] {
        return bench::seconds([&] {
            const auto r = findExceptions(*cn, *entries, true, from, to, {});
            // A failed search shows as -1; otherwise the count of the last run is the one printed.
            found = r.ok() ? r->size() : -1;
        });
    });
    std::printf("exceptions of the month, whole site: %.3f s (%lld)\n", exceptions, found);
    // dropPg works through a connection of its own, so this one closes first and leaves no session
    // holding locks on the schema's tables.
    cn.reset();
    if (pg) bench::dropPg(schema);
    return 0;
}
