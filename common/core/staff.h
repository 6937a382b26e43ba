#pragma once
// The staff of an organisation node: one condition per level of the node's
// path on the PersInfo column that holds that level's unit name.
#include "db.h"

#include <QStringList>
#include <QVector>
#include <optional>

namespace att {

// One node of the path from the root to the clicked node.
struct PathNode {
    QString key;  // "Root", "Root.12", "Root.12.7"
    QString text; // the unit's display name
};

struct StaffFilter {
    QString where;       // "1=1 AND \"Dept\" = ? AND ..."
    QVariantList params; // the display texts, in term order
};

// The PersInfo column of the level of unit chiId; empty when it cannot be told
// (no matching dictionary row, or more than one).
QString GetLevelField(Connection &cn, qint64 chiId, Error *err);

// The condition of a node given its path (root first). Fails, naming the unit,
// when a level's column cannot be found among the real columns of PersInfo.
std::optional<StaffFilter> NodeFilter(Connection &cn, const QVector<PathNode> &path, Error *err);

QString staffQuerySql(const StaffFilter &f);

// A staff-list entry: the ID, five blanks and the name.
QString staffEntry(const QString &empId, const QString &name);

// Runs the staff query: one entry per row.
std::optional<QStringList> loadStaffEntries(Connection &cn, const StaffFilter &f, Error *err);

// The path of a tree key such as "Root.12.7", the units' names read from
// Dict_Pub; fails naming the key when it is malformed or a unit is missing.
std::optional<QVector<PathNode>> pathOfKey(Connection &cn, const QString &key, Error *err);
// The entries a click on that node would list.
std::optional<QStringList> staffEntriesOfNode(Connection &cn, const QString &key, Error *err);
// The entries of the given IDs, in that order; fails naming an ID not in PersInfo.
std::optional<QStringList> staffEntriesOfIds(Connection &cn, const QStringList &ids, Error *err);

// The parts of an entry as the summary reads them back.
inline QString entryEmpId(const QString &entry)
{
    return entry.left(6);
}
inline QString entryName(const QString &entry)
{
    return entry.mid(10);
}

} // namespace att
