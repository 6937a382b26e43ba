/*
 * Turns a key of the organisation tree, or a list of employee IDs, into the text lines of a staff
 * list read from PersInfo. For a key, the units' names are read first, each level of the path then
 * becomes one condition with a bound value, and the resulting query is run. A list of IDs skips
 * the path and the conditions and looks its rows up directly. Both ways build their lines with
 * staffEntry, so the layout is the same. No state is kept between calls.
 */
#include "staff.h"

#include <QHash>

namespace att {

// Goes from the unit's dictionary row to its PubItem and from there to the PersInfo field whose
// Info equals it. No row or several rows give an empty result without setting err, so a caller
// must look at err to tell this from a failed query.
QString GetLevelField(Connection &cn, qint64 chiId, Error *err)
{
    const auto rs = cn.query(QStringLiteral("SELECT F.FieldName FROM Dict_Pub AS D INNER JOIN TableInfo AS F "
                                            "ON D.PubItem = F.Info WHERE F.TableName = 'PersInfo' AND D.ChiID = ?"),
                             {chiId});
    if (!rs.report(err)) return {};
    if (rs->recordCount() == 1) return rs->text(0).trimmed();
    return {};
}

std::optional<StaffFilter> NodeFilter(Connection &cn, const QVector<PathNode> &path, Error *err)
{
    QStringList terms;
    QVariantList params;
    const auto have = cn.columns(QStringLiteral("PersInfo"));
    if (!have.report(err)) return std::nullopt;
    const QStringList &columns = *have;
    // Walks from the clicked unit up to depth 1; the root at 0 adds no condition. Prepending terms
    // and values together keeps each value with its placeholder: Root, Root.12, Root.12.7 gives
    // the condition of 12 first, then that of 7.
    for (qsizetype depth = path.size() - 1; depth >= 1; --depth) {
        const PathNode &node = path[depth];
        const QStringList parts = node.key.split(QLatin1Char('.'));
        bool ok = false;
        // The unit number at a depth is the key's part of the same index, so path[2] with key
        // "Root.12.7" gives 7. A key with too few parts yields an empty text, which fails the
        // conversion and ends in the error below.
        const qlonglong id = parts.value(depth).toLongLong(&ok);
        if (!ok || id < std::numeric_limits<qint32>::min() || id > std::numeric_limits<qint32>::max()) {
            if (err) *err = Error(ErrOverflow, QStringLiteral("溢出：節點 %1 的單位編號不正確").arg(node.key));
            return std::nullopt;
        }
        Error e;
        const QString field = GetLevelField(cn, id, &e);
        if (e) {
            if (err) *err = e;
            return std::nullopt;
        }
        if (field.isEmpty()) {
            if (err) *err = Error(ErrNoSuchColumn, QStringLiteral("找不到單位「%1」（編號 %2）所屬層級的人員欄位").arg(node.text).arg(id));
            return std::nullopt;
        }
        const auto real = matchName(columns, field);
        if (!real) {
            if (err) *err = Error(ErrNoSuchColumn, QStringLiteral("PersInfo 沒有欄位 %1（單位「%2」的層級）").arg(field, node.text));
            return std::nullopt;
        }
        // A column name cannot be a bound parameter, so it goes into the text quoted; the unit's
        // name is bound.
        terms.prepend(cn.quoteIdent(*real) + QStringLiteral(" = ?"));
        params.prepend(node.text);
    }
    StaffFilter f;
    // Keeps the WHERE clause valid when the path is only the root, which then selects the whole
    // staff.
    f.where = QStringLiteral("1=1");
    for (const QString &t : terms)
        f.where += QStringLiteral(" AND ") + t;
    f.params = params;
    return f;
}

QString staffQuerySql(const StaffFilter &f)
{
    return QStringLiteral("SELECT EmpID, Employee FROM PersInfo WHERE ") + f.where;
}

std::optional<QStringList> loadStaffEntries(Connection &cn, const StaffFilter &f, Error *err)
{
    Error e;
    const auto rs = cn.query(staffQuerySql(f), f.params);
    if (!rs.report(err)) return std::nullopt;
    QStringList out;
    out.reserve(rs->recordCount());
    for (const auto &row : rs->rows())
        out << staffEntry(row[0].isNull() ? QString() : row[0].toString(), row[1].isNull() ? QString() : row[1].toString());
    return out;
}

// entryEmpId and entryName in staff.h cut an entry by position, so the number of blanks must
// change together with them. A five-character ID puts the name at index 10, where entryName
// starts.
QString staffEntry(const QString &empId, const QString &name)
{
    return empId + QStringLiteral("     ") + name;
}

std::optional<QVector<PathNode>> pathOfKey(Connection &cn, const QString &key, Error *err)
{
    const QStringList parts = key.split(QLatin1Char('.'));
    if (parts.value(0) != QLatin1String("Root")) {
        if (err) *err = Error(ErrUsage, QStringLiteral("node key '%1' does not start with Root").arg(key));
        return std::nullopt;
    }
    QVector<PathNode> path{PathNode{QStringLiteral("Root"), QString()}};
    QString k = QStringLiteral("Root");
    for (int i = 1; i < parts.size(); ++i) {
        bool ok = false;
        const qint64 id = parts[i].toLongLong(&ok);
        // Also refuses empty parts, as in "Root..7" or "Root.12.".
        if (!ok) {
            if (err) *err = Error(ErrUsage, QStringLiteral("node key '%1': '%2' is not a unit number").arg(key, parts[i]));
            return std::nullopt;
        }
        Error e;
        const auto rs = cn.query(QStringLiteral("SELECT SubItem FROM Dict_Pub WHERE ChiID = ?"), {id});
        if (!rs.report(err)) return std::nullopt;
        if (rs->recordCount() < 1) {
            if (err) *err = Error(ErrUsage, QStringLiteral("node key '%1': no unit %2 in Dict_Pub").arg(key).arg(id));
            return std::nullopt;
        }
        // The key grows by one part per node, which NodeFilter relies on when it indexes by depth.
        k += QLatin1Char('.') + parts[i];
        path << PathNode{k, rs->text(0)};
    }
    return path;
}

std::optional<QStringList> staffEntriesOfNode(Connection &cn, const QString &key, Error *err)
{
    const auto path = pathOfKey(cn, key, err);
    if (!path) return std::nullopt;
    const auto filter = NodeFilter(cn, *path, err);
    if (!filter) return std::nullopt;
    return loadStaffEntries(cn, *filter, err);
}

std::optional<QStringList> staffEntriesOfIds(Connection &cn, const QStringList &ids, Error *err)
{
    // The IDs are looked up a few hundred to a statement (a team's 25 in
    // one), each with the first row the database gives for it. The column
    // ignores letter case, so a row is matched to its ID as written first,
    // then regardless of case; an ID the engine matched in a way neither
    // tells is asked for on its own.
    constexpr qsizetype kIdsPerStatement = 500;
    QHash<QString, QStringList> exact, folded; // ID: the row's ID and name
    // 1200 IDs take three statements of 500, 500 and 200; an empty list takes none and returns an
    // empty list.
    for (qsizetype start = 0; start < ids.size(); start += kIdsPerStatement) {
        const QStringList part = ids.mid(start, kIdsPerStatement);
        QVariantList params;
        for (const QString &id : part)
            params << id;
        Error e;
        const auto rs = cn.query(QStringLiteral("SELECT EmpID, Employee FROM PersInfo WHERE EmpID IN (%1)").arg(placeholders(part.size())), params);
        if (!rs.report(err)) return std::nullopt;
        for (const auto &row : rs->rows()) {
            const QString id = row.value(0).toString();
            const QStringList staff{id, row.value(1).toString()};
            if (!exact.contains(id)) exact.insert(id, staff);
            if (const QString key = id.toCaseFolded(); !folded.contains(key)) folded.insert(key, staff);
        }
    }
    QStringList out;
    // Walking the request, not the rows, keeps its order and repeats an ID given twice.
    for (const QString &id : ids) {
        const QStringList *staff = nullptr;
        if (const auto a = exact.constFind(id); a != exact.cend())
            staff = &*a;
        else if (const auto b = folded.constFind(id.toCaseFolded()); b != folded.cend())
            staff = &*b;
        if (staff) {
            out << staffEntry(staff->at(0), staff->at(1));
            continue;
        }
        Error e;
        const auto rs = cn.query(QStringLiteral("SELECT EmpID, Employee FROM PersInfo WHERE EmpID = ?"), {id});
        if (!rs.report(err)) return std::nullopt;
        // One unknown ID fails the whole call; no partial list is returned.
        if (rs->recordCount() < 1) {
            if (err) *err = Error(ErrUsage, QStringLiteral("PersInfo 沒有員工編號「%1」").arg(oneLine(id)));
            return std::nullopt;
        }
        out << staffEntry(rs->text(0), rs->text(1));
    }
    return out;
}

} // namespace att
