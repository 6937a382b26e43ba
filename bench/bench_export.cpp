// Writing 50,000 summary rows to a workbook, and the memory it takes.
#include "benchutil.h"
#include "common/core/clock.h"

#include "gatewatch/core/workbook.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSqlQuery>

using namespace att;

// Fills EmpSheet with the given number of rows, 50,000 by default, then times exporting them.
// Memory is read before and after, so growth of the peak belongs to the export.
int main(int argc, char **argv)
{
    att::settleLocalTimeZone();
    QCoreApplication app(argc, argv);
    const int rows = argc > 1 ? atoi(argv[1]) : 50000;
    QTemporaryDir dir;
    auto cn = bench::freshSqlite(dir);
    Error e;
    {
        // One transaction around the inserts spares a commit per row.
        Transaction tx(*cn);
        tx.begin(&e);
        QSqlQuery q;
        cn->prepare(q, QStringLiteral("INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum) VALUES (?, ?, ?, ?, ?, ?)"), &e);
        for (int i = 0; i < rows; ++i) {
            // Each ID covers 31 rows, one per January day: row 32 is ID 100001 on 2 January.
            // 50,000 rows make 1,613 IDs, the last with 28 days.
            q.bindValue(0, QStringLiteral("%1").arg(100000 + i / 31));
            q.bindValue(1, QStringLiteral(" 員工%1").arg(i / 31));
            q.bindValue(2, QStringLiteral("生產部"));
            q.bindValue(3, cn->dayParam(QDate(2024, 1, 1).addDays(i % 31)));
            q.bindValue(4, QStringLiteral("07:51:00[1]/12:02:00[2]/13:00:00[1]/17:31:00[3] "));
            q.bindValue(5, QStringLiteral("4"));
            q.exec();
        }
        tx.commit(&e);
    }
    const double before = bench::peakRssMiB();
    const QString out = dir.filePath(QStringLiteral("export.xlsx"));
    qint64 n = 0;
    const double t = bench::best(3, [&] {
        return bench::seconds([&] {
            const auto r = exportSummaryWorkbook(*cn, out, QDate(2024, 1, 1), QDate(2024, 1, 31), 4, &e);
            // -1 in the printed line marks a failed export.
            n = r ? *r : -1;
        });
    });
    std::printf("workbook of %lld rows (%.1f MiB) written in %.3f s (best of 3; target < 2 s)\n", n, QFileInfo(out).size() / 1048576.0, t);
    std::printf("peak memory: %.1f MiB before the export, %.1f MiB after\n", before, bench::peakRssMiB());
    return 0;
}
