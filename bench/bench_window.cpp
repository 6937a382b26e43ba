// The main window over a whole site of N staff (default 1,000) and 31 days:
// "查詢" next to the summary alone, the largest view shown and painted,
// scrolling to its end, and the window's resident memory with it shown.
//   bench_window [STAFF] [sqlite|pg]   (pg: the cluster of ATTENDANCE_TEST_PG)
#include "benchutil.h"

#include "common/core/clock.h"
#include "common/core/demo.h"
#include "common/ui/treefill.h"
#include "gatewatch/core/summary.h"
#include "gatewatch/ui/frmquery.h"

#include <QApplication>
#include <QScrollBar>
#include <malloc.h>

using namespace att;

// Returns 1 from the enclosing function, so it fits in main but not in a lambda without a result.
#define QVERIFY_BENCH(x)                                                                                                                                       \
    if (!(x)) {                                                                                                                                                \
        std::fprintf(stderr, "failed: %s\n", #x);                                                                                                              \
        return 1;                                                                                                                                              \
    }

namespace {

void paint(ui::FrmQuery &w)
{
    w.repaint();
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char **argv)
{
    att::settleLocalTimeZone();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool pg = argc > 2 && QByteArray(argv[2]) == "pg";
    QTemporaryDir dir;
    QString schema;
    auto cn = pg ? bench::freshPg(QStringLiteral("bench_window"), &schema) : bench::freshSqlite(dir);
    DemoOptions opt;
    opt.today = QDate(2024, 3, 31);
    opt.staff = argc > 1 ? atoi(argv[1]) : 1000;
    opt.days = 31;
    Error e;
    if (!populateDemo(*cn, opt, &e)) return 1;
    // The demo was made in this process: what it allocated goes back before
    // the window's own memory is measured.
    malloc_trim(0);
    const char *engine = pg ? "PostgreSQL" : "SQLite";
    setAppCn(std::move(cn));
    Clock::setFixed(QDateTime(opt.today, QTime(12, 0)));
    const QDate from(2024, 3, 1), to(2024, 3, 31);
    {
        ui::FrmQuery w;
        w.loadForm();
        w.show();
        w.FromDate->setDate(from);
        w.TV_Dept_NodeClick(ui::findNode(w.TV_Dept, QStringLiteral("Root")));
        QStringList everyone;
        for (int i = 0; i < w.PersCount(); ++i)
            everyone << w.ListPers->item(i)->text();
        const double summary = bench::best(3, [&] {
            return bench::seconds([&] {
                Error se;
                if (!buildSummary(*AppCn(), everyone, from, to, {}, &se)) qFatal("%s", qPrintable(se.text));
            });
        });
        // 查詢 last: the sheet on screen is the window's own run.
        const double query = bench::best(3, [&] { return bench::seconds([&] { w.RunQuery(); }); });
        std::printf("%s, %d staff x 31 days: 查詢 %.3f s, the summary alone %.3f s, ratio %.2f (target <= 1.2); grid rows %d\n", engine, w.PersCount(), query,
                    summary, query / summary, w.grid().RowExtent());
        // The largest view: every day of every staff member (days without
        // punches included), shown and painted, then scrolled to its end.
        QVERIFY_BENCH(AppCn()->query(QStringLiteral("UPDATE EmpSheet SET IOSum = '7'")));
        // The run's own numbers say so, as a run that wrote these rows would.
        QVERIFY_BENCH(AppCn()->query(QStringLiteral("UPDATE SummaryRun SET Rows1 = 0, Rows2 = 0, Rows3 = 0, Rows4 = (SELECT count(*) FROM EmpSheet) "
                                                    "WHERE RunID = (SELECT max(RunID) FROM SummaryRun)")));
        if (pg) QVERIFY_BENCH(AppCn()->query(QStringLiteral("VACUUM ANALYZE EmpSheet")));
        const double show = bench::best(3, [&] {
            return bench::seconds([&] {
                w.ShowView(from, to);
                paint(w);
            });
        });
        QScrollBar *bar = w.grid().table()->verticalScrollBar();
        const double end = bench::best(3, [&] {
            w.ShowView(from, to);
            paint(w);
            return bench::seconds([&] {
                bar->setValue(bar->maximum());
                paint(w);
            });
        });
        const QString lastRow = w.grid().cell(w.grid().RowExtent(), 1);
        std::printf("  the largest view, %d rows: shown and painted %.3f s, scrolled to its end %.3f s (targets < 0.3; last row %s)\n", w.grid().RowExtent(),
                    show, end, qPrintable(lastRow));
        // Pages of files (the program's libraries and, on SQLite, the part of
        // the database file mapped) are the kernel's file cache, shared and
        // given back under pressure: the window's own memory is told apart.
        std::printf("  resident memory with that grid shown: %.1f MiB (target < 150 at 100x), of which the window's own %.1f MiB and %.1f MiB pages of "
                    "files (its libraries, SQLite's mapped database)\n",
                    bench::rssMiB(), bench::statusMiB("RssAnon"), bench::statusMiB("RssFile"));
        // ATT_SHOT=file.png: how the window looks after the run.
        if (const QByteArray shot = qgetenv("ATT_SHOT"); !shot.isEmpty()) w.grab().save(QString::fromLocal8Bit(shot));
    }
    closeAppCn();
    if (pg) bench::dropPg(schema);
    return 0;
}
