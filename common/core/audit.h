#pragma once
// The audit log: every change to the data, from the windows and the command
// line alike, with who made it. Written inside the change's own transaction
// where there is one; a failed action is written after its rollback.
#include "db.h"

namespace att {

struct AuditEntry {
    QDateTime at;
    QString who;     // user@host, and the database user on PostgreSQL
    QString action;  // import, collect, summary, purge, change-id, upgrade, company, units, staff, terminals
    QString given;   // what the action was given
    QString outcome; // "ok" with counts, or the error
};

// Writes one entry; does nothing on a database without the log table. The
// entry's number (0 when none was written), or why it could not be written
// (on a fresh session too, when the server dropped this one). The caller
// decides: a change whose entry goes in its own transaction fails with it;
// the entry of what happened already is told with tellUnaudited().
Result<qint64> audit(Connection &cn, const QString &action, const QString &given, const QString &outcome);

// Tells, where the program's diagnostics go, that an entry could not be
// written: the action it tells of stands.
void tellUnaudited(const Result<qint64> &written);

// While one lives, audit() writes nothing: a dry run that is rolled back
// leaves no entry, nor a number taken from the log's sequence.
class AuditPaused {
public:
    AuditPaused();
    ~AuditPaused();
    AuditPaused(const AuditPaused &) = delete;
    AuditPaused &operator=(const AuditPaused &) = delete;
};

// Newest first; since: only entries from that day on; limit <= 0: all.
std::optional<QList<AuditEntry>> readAudit(Connection &cn, const QDate &since, int limit, Error *err);

// The operating-system user and host.
QString osUserAndHost();

} // namespace att
