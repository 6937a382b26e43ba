#pragma once
// Interruption (SIGINT, SIGTERM) of a command-line program. The statement
// running is stopped (cancelled on the PostgreSQL server, interrupted in
// SQLite, a wait for SQLite's write lock given up), so its transaction rolls
// back and the data stay as they were before it. Statements asked for
// afterwards are refused with an "interrupted" error, except those run under
// an InterruptExempt (the audit entry that tells of it). A second signal ends
// the program at once; with no database open the first one does.
#include "errors.h"

class QSqlError;
struct pg_cancel;
struct sqlite3;

namespace att {

void installInterruptHandlers();
// The signal that interrupted the program; 0 when none did.
int interruptSignal();

// While one lives, statements of this thread run although a signal came:
// for the audit entry that tells of the interruption, after the rollback.
class InterruptExempt {
public:
    InterruptExempt();
    ~InterruptExempt();
    InterruptExempt(const InterruptExempt &) = delete;
    InterruptExempt &operator=(const InterruptExempt &) = delete;
};

// For the connections: the sessions a signal stops.
namespace interrupts {
void watch(pg_cancel *cancel);
void unwatch(pg_cancel *cancel);
void watch(sqlite3 *db); // also takes over its waits for the write lock
void unwatch(sqlite3 *db);
// True, with err saying so, when a statement may not start now.
bool refused(Error *err);
// Keeps the database's own words on a statement the signal stopped.
void noteStopped(const QSqlError &e, bool sqlite);
} // namespace interrupts

} // namespace att
