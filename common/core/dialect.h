#pragma once
// What differs between the two engines beyond the schema's types (schema.cpp):
// asked for here, so that a statement reads the same for both.
#include "db.h"

namespace att {

// The column that gives a table's rows in the order they were stored
// (SQLite's rowid, PostgreSQL's ctid), qualified by table when given: the
// tie-breaker that makes every run choose the same row.
QString storedOrder(const Connection &cn, const QString &table = {});

} // namespace att
