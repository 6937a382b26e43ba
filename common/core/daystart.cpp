/*
 * Turns the stored start of a unit's working day into the forms callers need: minutes, text, the
 * day of a punch, and a start per unit or staff member. unitDayStarts() reads the UnitDayStart
 * table, and the other database functions here begin with its map. A database without the table
 * gives an empty map, which they treat as midnight for everyone. A failed query comes back as a
 * Failure, so it cannot be mistaken for midnight.
 */
#include "daystart.h"
#include "site.h"
#include "staff.h"

#include <QSet>

#include <QRegularExpression>

#include <algorithm>

namespace att {

std::optional<int> parseDayStart(const QString &text, QString *why)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,2}):([0-9]{2})$"));
    const auto m = form.match(text.trimmed());
    const int minutes = m.hasMatch() ? m.captured(1).toInt() * 60 + m.captured(2).toInt() : -1;
    // The hour needs no test of its own: 13:00 gives 780, above kLatestDayStart (720). The minutes
    // do, since 7:75 would otherwise pass as 495, which is 08:15.
    if (!m.hasMatch() || m.captured(2).toInt() > 59 || minutes < 0 || minutes > kLatestDayStart) {
        if (why) *why = QStringLiteral("工作日的開始時間須為 00:00 到 12:00 之間的 HH:MM，不是「%1」").arg(oneLine(text));
        return std::nullopt;
    }
    return minutes;
}

QString dayStartText(int minutes)
{
    return QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QDate workingDayOfPunch(const QDateTime &moment, int startMinutes)
{
    // The comparison is strict: with a start of 300, a punch at 04:59:59 belongs to the day before
    // and one at 05:00:00 to its own date. With 0 the date never moves.
    return moment.time().msecsSinceStartOfDay() < startMinutes * 60000 ? moment.date().addDays(-1) : moment.date();
}

QString nextDayMark()
{
    return QStringLiteral("次日");
}

Result<QHash<qint64, int>> unitDayStarts(Connection &cn)
{
    QHash<qint64, int> out;
    const auto table = cn.hasTable(QStringLiteral("UnitDayStart"));
    if (!table.ok()) return Failure{table.error()};
    if (!*table) return out;
    const auto rs = cn.query(QStringLiteral("SELECT ChiID, DayStart FROM UnitDayStart"));
    if (!rs) return Failure{rs.error()};
    // A stored 0 stays in the map: it means "set to midnight", which stops the search upwards in
    // dayStartOfNode(), while a missing unit inherits.
    for (const auto &r : rs->rows())
        out.insert(r[0].toLongLong(), r[1].toInt());
    return out;
}

Result<int> latestDayStart(Connection &cn)
{
    const auto set = unitDayStarts(cn);
    if (!set) return Failure{set.error()};
    return set->isEmpty() ? 0 : *std::max_element(set->cbegin(), set->cend());
}

Result<int> dayStartOfNode(Connection &cn, const QString &key)
{
    const auto set = unitDayStarts(cn);
    if (!set) return Failure{set.error()};
    const QStringList ids = key.split(QLatin1Char('.'));
    // Deepest unit first: "Root.12.7" tries 7, then 12. Index 0 is the root's label, not a ChiID,
    // and is passed over.
    for (qsizetype i = ids.size() - 1; i >= 1; --i)
        if (const auto it = set->constFind(ids[i].toLongLong()); it != set->constEnd()) return *it;
    return 0;
}

namespace {

// PersInfo's column for each category of unit (TableInfo's field dictionary),
// where exactly one names it, as the tree's staff lists read it.
Result<QHash<QString, QString>> levelColumnOfCategory(Connection &cn)
{
    const auto rs = cn.query(QStringLiteral("SELECT Info, FieldName FROM TableInfo WHERE TableName = 'PersInfo'"));
    if (!rs) return Failure{rs.error()};
    QHash<QString, QString> out;
    QSet<QString> twice;
    for (const auto &r : rs->rows()) {
        const QString category = r[0].toString();
        if (out.contains(category)) twice.insert(category);
        out.insert(category, r[1].toString().trimmed());
    }
    // Removed after the loop, not during it: a category dropped at its second row would come back
    // with a third.
    for (const QString &c : std::as_const(twice))
        out.remove(c);
    return out;
}

} // namespace

// Finds staff by running one PersInfo query per place that has its own setting, then lets deeper
// places overwrite shallower ones.
Result<QHash<QString, int>> staffDayStarts(Connection &cn)
{
    QHash<QString, int> out;
    const auto set = unitDayStarts(cn);
    if (!set) return Failure{set.error()};
    if (set->isEmpty()) return out;
    Error e;
    const auto units = listUnits(cn, &e);
    if (!units) return Failure{e};
    const auto columnOf = levelColumnOfCategory(cn);
    if (!columnOf) return Failure{columnOf.error()};
    const auto columns = cn.columns(QStringLiteral("PersInfo"));
    if (!columns) return Failure{columns.error()};
    QHash<QString, const UnitLine *> byKey;
    for (const UnitLine &u : *units)
        byKey.insert(u.key, &u);
    // Each place a set unit has in the tree, shallow ones first: a unit
    // below decides for its own staff.
    QList<const UnitLine *> places;
    for (const UnitLine &u : *units)
        if (u.ownDayStart) places << &u;
    // The order decides the result, because insert() below replaces an earlier value. If Root.12
    // is set to 300 and Root.12.7 to 0, unit 7's staff first get 300, then 0, and the last loop
    // drops them from the map.
    std::stable_sort(places.begin(), places.end(),
                     [](const UnitLine *a, const UnitLine *b) { return a->key.count(QLatin1Char('.')) < b->key.count(QLatin1Char('.')); });
    for (const UnitLine *place : std::as_const(places)) {
        // The unit's staff as its node lists them: one condition per level.
        QStringList terms;
        QVariantList params;
        QString key = place->key;
        for (; key.contains(QLatin1Char('.')); key = key.section(QLatin1Char('.'), 0, -2)) {
            const UnitLine *u = byKey.value(key);
            const auto column = u ? matchName(*columns, columnOf->value(u->category)) : std::nullopt;
            // One level without a column fails the whole call; skipping its condition would widen
            // the query to staff of other units.
            if (!column) {
                return Failure{Error(
                    ErrNoSuchColumn,
                    QStringLiteral("找不到單位「%1」（編號 %2）所屬層級的人員欄位，無法定出它的員工的工作日").arg(u ? u->name : key, u ? u->chiId : key))};
            }
            // Both lists are prepended together so that each ? keeps its own value while the key
            // is climbed from leaf to root.
            terms.prepend(cn.quoteIdent(*column) + QStringLiteral(" = ?"));
            params.prepend(u->name);
        }
        const auto rs = cn.query(QStringLiteral("SELECT EmpID FROM PersInfo WHERE ") + terms.join(QStringLiteral(" AND ")), params);
        if (!rs) return Failure{rs.error()};
        for (const auto &r : rs->rows())
            out.insert(r[0].toString().toCaseFolded(), place->dayStart);
    }
    // Staff of a unit set back to midnight start at midnight.
    for (auto it = out.begin(); it != out.end();)
        it = it.value() == 0 ? out.erase(it) : std::next(it);
    return out;
}

} // namespace att
