// The daily punch summary of 1,000 staff over 31 days on SQLite, next to the
// same work done by the sqlite3 shell as one INSERT ... SELECT.
#include "benchutil.h"

#include "common/core/demo.h"
#include "common/core/staff.h"
#include "gatewatch/core/summary.h"

#include <QCoreApplication>

using namespace att;

int main(int argc, char **argv)
{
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
    ResultSet n = cn->execute(QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    const auto entries = loadStaffEntries(*cn, StaffFilter{QStringLiteral("1=1"), {}}, &e);
    std::printf("installation: %d staff, 31 days, %lld punches\n", staff, n.field(0).toLongLong());

    qint64 rows = 0;
    const double ours = bench::best(3, [&] {
        return bench::seconds([&] {
            const auto r = buildSummary(*cn, *entries, from, to, {}, &e);
            rows = r ? r->rows : -1;
        });
    });
    cn.reset();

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
    const double shell = bench::best(3, [&] { return bench::sqliteShell(dir.filePath(QStringLiteral("bench.db")), script); });

    std::printf("summary rows: %lld\n", rows);
    std::printf("gatewatch summary: %.3f s\n", ours);
    std::printf("sqlite3 shell INSERT ... SELECT: %.3f s\n", shell);
    std::printf("ratio: %.2f (target <= 1.5)\n", ours / shell);
    std::printf("peak memory: %.1f MiB\n", bench::peakRssMiB());
    return 0;
}
