// The main window's "查詢" over 1,000 staff and 31 days: the summary, then
// the grid filled with the view of four punches and more.
#include "benchutil.h"

#include "common/core/clock.h"
#include "common/core/demo.h"
#include "common/ui/treefill.h"
#include "gatewatch/core/summary.h"
#include "gatewatch/ui/frmquery.h"

#include <QApplication>

using namespace att;

// Returns 1 from the enclosing function, so it fits in main but not in a lambda without a result.
#define QVERIFY_BENCH(x)                                                                                                                                       \
    if (!(x)) {                                                                                                                                                \
        std::fprintf(stderr, "failed: %s\n", #x);                                                                                                              \
        return 1;                                                                                                                                              \
    }

// Builds a demo for March 2024, opens the main window on it offscreen, and times the query, the
// painting of the largest view and the bare database read behind that view.
int main(int argc, char **argv)
{
    att::settleLocalTimeZone();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    auto cn = bench::freshSqlite(dir);
    DemoOptions opt;
    opt.today = QDate(2024, 3, 31);
    opt.staff = argc > 1 ? atoi(argv[1]) : 1000;
    opt.days = 31;
    Error e;
    if (!populateDemo(*cn, opt, &e)) return 1;
    // Handed over before the window is made, because the window and the later statements work on
    // the application's connection; cn is empty from here.
    setAppCn(std::move(cn));
    // The clock stands at noon on the demo's last day, so the run does not depend on the real
    // date.
    Clock::setFixed(QDateTime(opt.today, QTime(12, 0)));
    {
        // The block destroys the window before closeAppCn.
        ui::FrmQuery w;
        w.loadForm();
        w.show();
        w.FromDate->setDate(QDate(2024, 3, 1));
        // Choosing the root takes in the whole staff, so the query covers 1,000 people by default.
        w.TV_Dept_NodeClick(ui::findNode(w.TV_Dept, QStringLiteral("Root")));
        const double t = bench::best(3, [&] { return bench::seconds([&] { w.RunQuery(); }); });
        std::printf("查詢 over %d staff x 31 days: %.3f s, grid rows %d (best of 3)\n", w.PersCount(), t, w.grid().RowExtent());
        // The largest view: every day of every staff member (days without
        // punches included), shown and painted.
        Error e;
        // Raises the stored count on every row, so days without punches pass the view's limit too:
        // 1,000 staff over 31 days give 31,000 rows.
        QVERIFY_BENCH(AppCn()->exec(QStringLiteral("UPDATE EmpSheet SET IOSum = '7'"), {}, &e));
        const double show = bench::best(3, [&] {
            return bench::seconds([&] {
                w.ShowView(QDate(2024, 3, 1), QDate(2024, 3, 31));
                // repaint draws at once and processEvents handles what is still queued, so the
                // time includes painting and not just filling the grid.
                w.repaint();
                QCoreApplication::processEvents();
            });
        });
        std::printf("grid view of %d rows shown and painted: %.3f s (target < 0.3, best of 3)\n", w.grid().RowExtent(), show);
        Error re;
        const double read = bench::best(3, [&] {
            return bench::seconds([&] {
                // Reads the same dates with a callback that does nothing, which leaves the cost of
                // the database and of building the rows. Subtracted from the time above, it shows
                // the grid's own share.
                if (!forEachSheetRow(
                        *AppCn(), QDate(2024, 3, 1), QDate(2024, 3, 31), 4, SheetSelect::View, [](const SheetRow &) {}, &re))
                    qFatal("%s", qPrintable(re.text));
            });
        });
        std::printf("  of which reading the view from the database: %.3f s\n", read);
        std::printf("resident memory with that grid shown: %.1f MiB (peak %.1f MiB, the demo's making included)\n", bench::rssMiB(), bench::peakRssMiB());
        // ATT_SHOT=file.png: how the window looks after the run.
        if (const QByteArray shot = qgetenv("ATT_SHOT"); !shot.isEmpty()) w.grab().save(QString::fromLocal8Bit(shot));
    }
    // Comes after the window's block, when nothing in this function uses the connection any more.
    closeAppCn();
    return 0;
}
