#pragma once
// The daily punch summary: one EmpSheet row per chosen staff entry and day,
// and the punch-count views read back from it.
#include "common/core/db.h"
#include "gatewatch/core/sheetspare.h"

#include <QDate>
#include <QVector>
#include <array>
#include <functional>
#include <optional>

namespace att {

// Rows of one, two, three, and four or more punches a day: the rows of the
// grid's views 1 to 4.
using ViewRows = std::array<qint64, 4>;
// The view (0-3) a row of that punch count text is shown in; -1: none (no punch).
int viewOfPunchCount(QStringView ioSum);

struct SummaryResult {
    qint64 rows = 0;          // rows written to EmpSheet
    ViewRows viewRows{};      // of those, the rows of each view
    qint64 failedInserts = 0; // rows left out because their insert failed
    qint64 runId = 0;         // the run's SummaryRun row; 0 without that table
    SheetSwap sheet;          // how EmpSheet was emptied: tidySheetSpare after the run when sheetNeedsTidy
};

// The last run recorded in SummaryRun; runId 0 when none is (or the
// database has no such table); the error when it cannot be read.
struct SummaryRunInfo {
    qint64 runId = 0;
    QString by;
    QDateTime at;
    QDate from, to;
    std::optional<ViewRows> viewRows; // as the run wrote them; none from an older run or database
};
Result<SummaryRunInfo> lastSummaryRun(Connection &cn);
// What a window says when EmpSheet is no longer its own run's.
QString rebuiltElsewhereText(const SummaryRunInfo &run);

using ProgressFn = std::function<void(qint64 done, qint64 total)>;

// Empties EmpSheet and fills it for the staff entries ("EmpID" + five blanks +
// name) and the inclusive range of days. The whole run holds a lock on
// EmpSheet, so runs from two workstations never mix their rows.
// waiting, when given, is called about four times a second while another
// session holds EmpSheet (another workstation's summary), with who holds it
// and since when as far as the database tells; false gives the run up
// (nothing changed, err says it was cancelled). Without it the run waits as
// any statement does.
using LockWaitFn = std::function<bool(const QString &holder)>;
// Waits while another workstation's run holds EmpSheet, calling waiting with
// who holds it about four times a second; false when waiting gave up.
bool waitWhileSheetHeld(Connection &cn, const LockWaitFn &waiting);
std::optional<SummaryResult> buildSummary(Connection &cn, const QStringList &entries, const QDate &from, const QDate &to, const ProgressFn &progress,
                                          Error *err, const LockWaitFn &waiting = {});
// Who holds EmpSheet now, when another session does; empty when nobody.
QString sheetHolder(Connection &cn, Error *err);

// "hh:mm:ss[addr]" of one punch.
QString punchEntry(const QDateTime &moment, const QVariant &machAddr);

struct SheetRow {
    QString empId, empName, empDept;
    QDate day;
    QString inOut, ioSum;
};

// The grid views: exactly one (1), two (2), three (3) punches, or more (4).
// The export: at most 1, 2, 3 punches, or every punched day (4).
enum class SheetSelect { View, Export };
QString sheetCondition(int option, SheetSelect kind);

// Reads the EmpSheet rows of the range and option, by employee ID then day,
// handing each to the callback. Returns the number of rows read.
[[nodiscard]] std::optional<qint64> forEachSheetRow(Connection &cn, const QDate &from, const QDate &to, int option, SheetSelect kind,
                                                    const std::function<void(const SheetRow &)> &fn, Error *err);
// The number of rows forEachSheetRow would read.
[[nodiscard]] Result<qint64> countSheetRows(Connection &cn, const QDate &from, const QDate &to, int option, SheetSelect kind);
// The rows of a view (option 1-4) of the sheet the run wrote: the run's own
// numbers when the view covers the run's days, else counted.
[[nodiscard]] Result<qint64> countViewRows(Connection &cn, const SummaryRunInfo &run, const QDate &from, const QDate &to, int option);

} // namespace att
