#pragma once
#include "db.h"

namespace att {

// The tables of the attendance database, created in an empty database.
// Fails, changing nothing, when one of them exists already.
bool createSchema(Connection &cn, Error *err);

// The suite's own tables (summary runs) that the database lacks, and their
// creation; the text collation of PostgreSQL must exist.
Result<QStringList> ownTablesMissing(Connection &cn);
bool createOwnTables(Connection &cn, Error *err);
// Columns of the suite's own tables added since (as "Table.Column"), and
// adding them.
Result<QStringList> ownColumnsMissing(Connection &cn);
bool addOwnColumns(Connection &cn, Error *err);
// PostgreSQL: the sequence that numbers the audit log (added by
// createOwnTables and upgrade).
Result<bool> auditSequenceMissing(Connection &cn);
bool addAuditSequence(Connection &cn, Error *err);

// Tables created by createSchema, in creation order.
QStringList schemaTables();
// The tables of the suite's own beside them (audit log, history, ...).
QStringList ownTables();

} // namespace att
