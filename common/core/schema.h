#pragma once
#include "db.h"

namespace att {

// The tables of the attendance database, created in an empty database.
// Fails, changing nothing, when one of them exists already.
bool createSchema(Connection &cn, Error *err);

// Tables created by createSchema, in creation order.
QStringList schemaTables();

} // namespace att
