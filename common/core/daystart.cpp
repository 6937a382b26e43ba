#include "daystart.h"
#include "site.h"
#include "staff.h"

#include <QRegularExpression>

#include <algorithm>

namespace att {

std::optional<int> parseDayStart(const QString &text, QString *why)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,2}):([0-9]{2})$"));
    const auto m = form.match(text.trimmed());
    const int minutes = m.hasMatch() ? m.captured(1).toInt() * 60 + m.captured(2).toInt() : -1;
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
    for (const auto &r : rs->rows())
        out.insert(r[0].toLongLong(), r[1].toInt());
    return out;
}

Result<int> dayStartOfNode(Connection &cn, const QString &key)
{
    const auto set = unitDayStarts(cn);
    if (!set) return Failure{set.error()};
    const QStringList ids = key.split(QLatin1Char('.'));
    for (qsizetype i = ids.size() - 1; i >= 1; --i)
        if (const auto it = set->constFind(ids[i].toLongLong()); it != set->constEnd()) return *it;
    return 0;
}

Result<QHash<QString, int>> staffDayStarts(Connection &cn)
{
    QHash<QString, int> out;
    const auto set = unitDayStarts(cn);
    if (!set) return Failure{set.error()};
    if (set->isEmpty()) return out;
    Error e;
    const auto units = listUnits(cn, &e);
    if (!units) return Failure{e};
    // Each place a set unit has in the tree, shallow ones first: a unit
    // below decides for its own staff.
    struct Place {
        QString key;
        int minutes;
    };
    QList<Place> places;
    for (const UnitLine &u : *units)
        if (const auto it = set->constFind(u.chiId.toLongLong()); it != set->constEnd()) places << Place{u.key, *it};
    std::stable_sort(places.begin(), places.end(),
                     [](const Place &a, const Place &b) { return a.key.count(QLatin1Char('.')) < b.key.count(QLatin1Char('.')); });
    for (const Place &p : std::as_const(places)) {
        const auto path = pathOfKey(cn, p.key, &e);
        if (!path) return Failure{e};
        const auto filter = NodeFilter(cn, *path, &e);
        if (!filter) return Failure{e};
        const auto rs = cn.query(QStringLiteral("SELECT EmpID FROM PersInfo WHERE ") + filter->where, filter->params);
        if (!rs) return Failure{rs.error()};
        for (const auto &r : rs->rows())
            out.insert(r[0].toString().toCaseFolded(), p.minutes);
    }
    // Staff of a unit set back to midnight start at midnight.
    for (auto it = out.begin(); it != out.end();)
        it = it.value() == 0 ? out.erase(it) : std::next(it);
    return out;
}

} // namespace att
