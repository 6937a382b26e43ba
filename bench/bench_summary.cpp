// The daily punch summary of 1,000 staff over 31 days on SQLite, next to the
// same work done by the sqlite3 shell as one INSERT ... SELECT.
#include "benchutil.h"
#include "common/core/clock.h"

#include "common/core/demo.h"
#include "common/core/staff.h"
#include "gatewatch/core/summary.h"

#include <QCoreApplication>

using namespace att;

// Times buildSummary over a demo month, then has the sqlite3 shell fill the same table in the same
// database file and prints the ratio of the two. When ATTENDANCE_TEST_PG is set, it goes on to
// compare the statement counts for one day and for 31 days on PostgreSQL. The SQLite connection
// has to be closed before the shell starts, while the staff list read through it serves both
// engines.
int main(int argc, char **argv)
{
    att::settleLocalTimeZone();
    QCoreApplication app(argc, argv);
    const int staff = argc > 1 ? atoi(argv[1]) : 1000;
    QTemporaryDir dir;
    auto cn = bench::freshSqlite(dir);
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
    const auto n = cn->query(QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    // The condition 1=1 holds for every row, so it narrows nothing. The list is read once, outside
    // the timing.
    const auto entries = loadStaffEntries(*cn, StaffFilter{QStringLiteral("1=1"), {}}, &e);
    std::printf("installation: %d staff, 31 days, %lld punches\n", staff, n ? n->field(0).toLongLong() : -1);

    qint64 rows = 0;
    const qint64 statementsBefore = cn->statementCount();
    const double ours = bench::best(3, [&] {
        return bench::seconds([&] {
            const auto r = buildSummary(*cn, *entries, from, to, {}, &e);
            rows = r ? r->rows : -1;
        });
    });
    // The counter spans all runs of best() above, so this divisor must match its 3: 60 statements
    // in total print as 20.
    const qint64 statements = (cn->statementCount() - statementsBefore) / 3;
    // The shell is another process writing to this file, and its BEGIN IMMEDIATE asks for the
    // write lock at once, so this process lets go of the database first.
    cn.reset();

    // The dates are literals and must be kept equal to from and to. The DELETE gives each repeat
    // the same work instead of a growing table. Joining staff with days yields a row even for a
    // day without punches: 1,000 staff make 31,000 rows. Punches at 08:01:00 on machine 1 and
    // 17:30:05 on machine 2 become "08:01:00[1]/17:30:05[2] "; a day with none becomes a single
    // space and a count of 0.
    const QByteArray script =
        "BEGIN IMMEDIATE;\n"
        "DELETE FROM EmpSheet;\n"
        "WITH RECURSIVE days(d) AS (SELECT '2024-03-01' UNION ALL SELECT date(d, '+1 day') FROM days WHERE d < '2024-03-31')\n"
        "INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum)\n"
        "SELECT s.EmpID, '     ' || s.Employee, COALESCE(s.Dept, ''), days.d,\n"
        "  COALESCE((SELECT group_concat(strftime('%H:%M:%S', datatime) || '[' || MachAddr || ']', '/')\n"
        "            FROM (SELECT datatime, MachAddr FROM InOutReco WHERE cardid = s.CardID AND datadate = days.d ORDER BY datatime)), '') || ' ',\n"
        "  (SELECT COUNT(*) FROM InOutReco WHERE cardid = s.CardID AND datadate = days.d)\n"
        "FROM PersInfo s, days;\n"
        "COMMIT;\n";
    // The path relies on freshSqlite's default file name. Starting the shell process is part of
    // its time.
    const double shell = bench::best(3, [&] { return bench::sqliteShell(dir.filePath(QStringLiteral("bench.db")), script); });

    std::printf("summary rows: %lld, statements per run: %lld\n", rows, statements);
    std::printf("gatewatch summary: %.3f s\n", ours);
    std::printf("sqlite3 shell INSERT ... SELECT: %.3f s\n", shell);
    std::printf("ratio: %.2f (target <= 1.5)\n", ours / shell);
    // This is the high-water mark of this process: filling the demo database counts towards it,
    // the separate sqlite3 process does not.
    std::printf("peak memory: %.1f MiB\n", bench::peakRssMiB());

    // PostgreSQL: the number of statements does not grow with staff x days.
    const QString pg = qEnvironmentVariable("ATTENDANCE_TEST_PG");
    if (!pg.isEmpty()) {
        auto admin = Connection::open(pg, &e);
        // The schema name is fixed, so one left by an earlier run is dropped before it is made
        // again.
        if (!admin || !admin->exec(QStringLiteral("DROP SCHEMA IF EXISTS bench_summary CASCADE"), {}, &e) ||
            !admin->exec(QStringLiteral("CREATE SCHEMA bench_summary"), {}, &e))
            return 1;
        // A URL that already has a query part takes the schema after "&", a plain one after "?".
        auto pcn =
            Connection::open(pg + (pg.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?")) + QStringLiteral("schema=bench_summary"), &e);
        if (!pcn || !createSchema(*pcn, &e) || !populateDemo(*pcn, opt, &e)) {
            std::fprintf(stderr, "%s\n", qPrintable(e.text));
            return 1;
        }
        for (const auto &[days, label] : {std::pair<int, const char *>{1, "1 day"}, {31, "31 days"}}) {
            const qint64 before = pcn->statementCount();
            qint64 prow = 0;
            const double t = bench::seconds([&] {
                // The end date is inclusive, hence days - 1: one day runs from March 1 to March 1,
                // 31 days to March 31. The staff list came from SQLite, so this relies on
                // populateDemo making the same staff from the same options.
                const auto r = buildSummary(*pcn, *entries, from, from.addDays(days - 1), {}, &e);
                prow = r ? r->rows : -1;
            });
            std::printf("PostgreSQL, %d staff x %s: %lld rows in %.3f s, %lld statements\n", staff, label, prow, t, pcn->statementCount() - before);
        }
        // Closed before the DROP, which needs exclusive locks on the tables this session was
        // using.
        pcn.reset();
        if (!admin->exec(QStringLiteral("DROP SCHEMA bench_summary CASCADE"), {}, &e)) std::fprintf(stderr, "%s\n", qPrintable(e.text));
    }
    return 0;
}
