#pragma once
// What the suite adds to SQLite itself, and what it reads of an SQLite file
// that is not (yet) its database.
#include <QString>

#include <sqlite3.h>

namespace att {

// att_moment(text) on the connection: a punch moment in any of the forms sites
// write, as "yyyy-MM-dd HH:mm:ss"; NULL when it names no real moment.
void addMomentFunction(sqlite3 *db);

// Whether the SQLite file at path is a whole database (its integrity check
// passes) that holds an attendance site (PersInfo) and nothing that would act
// on what is written (a trigger); why not otherwise.
bool checkSqliteCopy(const QString &path, QString *why);

} // namespace att
