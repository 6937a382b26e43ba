#pragma once
// PostgreSQL: a summary run empties EmpSheet by putting the previous run's
// table aside whole. A spare table of EmpSheet's shape (EmpSheetSpare) takes
// EmpSheet's name inside the run's transaction and the previous table takes
// the spare's; its files are freed after the run has committed. Freeing a
// table's files costs in proportion to their size on some file systems (a
// site's month, 300 MB, takes tens of milliseconds), and a team's run should
// not pay for the whole site's run before it.
#include "common/core/db.h"

namespace att {

// What the swap did inside a run's transaction.
struct SheetSwap {
    bool swapped = false;     // the previous rows are aside in EmpSheetSpare
    qint64 asideBytes = 0;    // the size of what was put aside (table and indexes)
    bool spareWanted = false; // no usable spare: EmpSheet was truncated in place
};

// Inside the run's transaction, with EmpSheet locked ACCESS EXCLUSIVE: swaps
// the spare in when it has EmpSheet's shape (columns, defaults, constraints,
// indexes, owner, grants) and nothing else is bound to either table (views,
// triggers, rules, policies, keys, inheritance, publications), and the
// session may rename them; otherwise truncates EmpSheet in place.
std::optional<SheetSwap> emptySheetForRun(Connection &cn, Error *err);

// After a run has committed (run: what it did; a default SheetSwap to look
// for itself): frees the rows it put aside, and makes the spare when there
// is none or it no longer has EmpSheet's shape. Waits at most lockWaitMs for
// a run of another session. Nothing is lost when it fails: a run empties a
// spare left full.
bool tidySheetSpare(Connection &cn, const SheetSwap &run, int lockWaitMs, Error *err);

// Whether a run's tidy has anything to do.
inline bool sheetNeedsTidy(const SheetSwap &s)
{
    return s.swapped || s.spareWanted;
}

} // namespace att
