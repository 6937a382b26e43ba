#pragma once
// Raw punch records: deletion of a range of days.
#include "common/core/db.h"

namespace att {

// Program-wide delimiter of date-time literals, chosen at start-up from the
// connection text (informational: our statements bind their values).

// Deletes the raw records of the inclusive range of days; returns how many.
std::optional<qint64> deleteRawRecords(Connection &cn, const QDate &from, const QDate &to, Error *err);
// How many raw records the range holds.
std::optional<qint64> countRawRecords(Connection &cn, const QDate &from, const QDate &to, Error *err);

} // namespace att
