/*
 * Fills a TreeSink from TableInfo and Dict_Pub, and separately looks for loops in a map of parent
 * links. LoadDeptTree takes the company's name, finds the number of the Dict_Pub row so named,
 * groups the dictionary rows by parent and lets a Walker descend from that number. Its helpers
 * append to the one list of notices it returns, so a tree may be left partly filled with the
 * notices telling why.
 */
#include "orgtree.h"

#include <QHash>
#include <QSet>

namespace att {

namespace {

// chiId stays as the database gave it, so a unit with an unusable number can still be shown before
// that is reported.
struct Unit {
    QVariant chiId;
    QString subItem;
};

Notice report(const Error &e)
{
    const ClerkReport r = clerkReport(e);
    return {errorReportTitle(), r.text, r.details, e};
}

// Converts a dictionary value to an identifier, as the key walk needs it:
// a 16-bit signed integer, as the tree's keys have always been built from.
std::optional<qint16> toId(const QVariant &v, const QString &what, Error *err)
{
    bool ok = false;
    const QString text = v.isNull() ? QString() : v.toString().trimmed();
    const qlonglong n = text.toLongLong(&ok);
    // Must come before the range check: a failed conversion yields 0, which would pass as unit 0.
    // NULL, blank text and numbers beyond 64 bits end here; 40000 goes on to the overflow below.
    if (!ok) {
        *err = Error(ErrTypeMismatch, QStringLiteral("類型不匹配：%1「%2」不是數字").arg(what, text));
        return std::nullopt;
    }
    if (n < std::numeric_limits<qint16>::min() || n > std::numeric_limits<qint16>::max()) {
        *err = Error(ErrOverflow, QStringLiteral("溢出：%1 %2 超出 -32768 至 32767 的範圍").arg(what, text));
        return std::nullopt;
    }
    return qint16(n);
}

struct Walker {
    TreeSink &tree;
    const QHash<qint64, QVector<Unit>> &children;
    QList<Notice> &notices;
    // Only the units from the root down to the one being expanded, not every unit seen.
    QSet<qint64> path;

    void addChildren(const QString &parentKey, qint64 parentId)
    {
        const auto it = children.constFind(parentId);
        if (it == children.constEnd()) return;
        path.insert(parentId);
        for (const Unit &u : *it) {
            const QString idText = u.chiId.isNull() ? QString() : u.chiId.toString();
            const QString key = parentKey + QLatin1Char('.') + idText;
            Error e;
            const auto id = toId(u.chiId, QStringLiteral("單位編號"), &e);
            // With 3 above 12 and 12 above 3, the walk reaches 3 again while it is still in path;
            // descending would never end.
            if (id && path.contains(*id)) {
                notices << report(Error(ErrCycle, QStringLiteral("單位「%1」（編號 %2）是自己的上級單位，已略過").arg(u.subItem, idText)));
                continue;
            }
            if (!tree.addChild(parentKey, key, u.subItem, 2)) {
                notices << report(Error(ErrDuplicateKey, QStringLiteral("節點鍵值重複：%1").arg(key)));
                break; // the rest of this level is skipped
            }
            // Opens the first level only: "Root" holds no separator, "Root.12" holds one.
            if (CountSeparators(parentKey, QStringLiteral(".")) < 1) tree.setExpanded(key);
            // The unit is already shown, but without a number its children cannot be looked up;
            // the rest of its level is dropped too.
            if (!id) {
                notices << report(e);
                break;
            }
            addChildren(key, *id);
        }
        // Both breaks above still get here; a number left behind would make other branches report
        // false cycles.
        path.remove(parentId);
    }
};

} // namespace

int CountSeparators(const QString &text, const QString &separator)
{
    if (text.isEmpty()) return -1;
    return int(text.count(separator));
}

QString GetChiID(Connection &cn, const QString &subItem, QList<Notice> *notices)
{
    const auto rs = cn.query(QStringLiteral("SELECT ChiID FROM Dict_Pub WHERE SubItem = ?"), {subItem});
    if (!rs) {
        if (notices) *notices << report(rs.error());
        return {};
    }
    if (rs->recordCount() > 0) return rs->text(0);
    if (notices) *notices << Notice{errorReportTitle(), QStringLiteral("無信息記錄")};
    return {};
}

std::optional<qint64> cycleAbove(const QHash<qint64, qint64> &parentOf, qint64 start, qint64 root, QSet<qint64> *clear)
{
    QSet<qint64> passed;
    // With links 5→7, 7→9 and 9→7, a start at 5 returns 7, where the loop closes, not 5.
    for (qint64 at = start; at != root && parentOf.contains(at) && !(clear && clear->contains(at)); at = parentOf.value(at)) {
        if (passed.contains(at)) return at;
        passed.insert(at);
    }
    if (clear) *clear += passed;
    return std::nullopt;
}

Result<QString> companyName(Connection &cn)
{
    const auto rs = cn.query(QStringLiteral("SELECT Info FROM TableInfo WHERE TableName = 'Persinfo' AND FieldName = 'Factory'"));
    if (!rs) return Failure{rs.error()};
    return rs->rows().isEmpty() ? QString() : rs->text(0);
}

QList<Notice> LoadDeptTree(Connection &cn, TreeSink &tree, TreeMode mode)
{
    QList<Notice> notices;
    Error e;
    const auto found = companyName(cn);
    if (!found) {
        notices << report(found.error());
        return notices;
    }
    // Cleared only once the name could be read, so a failure there leaves the old tree standing.
    tree.clear();
    if (found->isEmpty()) {
        if (mode == TreeMode::Badgefix) return notices;
        notices << report(Error(ErrNoCurrentRecord, QStringLiteral("找不到公司名稱：TableInfo 沒有 Persinfo 的 Factory 記錄")));
        return notices;
    }
    const QString company = *found;
    tree.addRoot(QStringLiteral("Root"), company, 1);
    tree.setExpanded(QStringLiteral("Root"));

    const QString rootIdText = GetChiID(cn, company, &notices);
    const auto rootId = toId(rootIdText, QStringLiteral("公司「%1」的單位編號").arg(company), &e);
    // A company without a Dict_Pub row gives two notices: GetChiID's own, then the type mismatch
    // for the empty text.
    if (!rootId) {
        notices << report(e);
        return notices;
    }

    // The whole dictionary in one statement, grouped by parent in the order
    // the database returns the rows.
    const auto units = cn.query(QStringLiteral("SELECT ChiID, ParID, SubItem FROM Dict_Pub"));
    if (!units) {
        notices << report(units.error());
        return notices;
    }
    QHash<qint64, QVector<Unit>> children;
    children.reserve(units->recordCount());
    for (const auto &row : units->rows()) {
        // Rows whose parent is NULL or no number join no group and are left out without a notice.
        if (row[1].isNull()) continue;
        bool ok = false;
        const qint64 par = row[1].toString().trimmed().toLongLong(&ok);
        if (!ok) continue;
        children[par].push_back(Unit{row[0], row[2].isNull() ? QString() : row[2].toString()});
    }
    Walker w{tree, children, notices, {}};
    w.addChildren(QStringLiteral("Root"), *rootId);
    return notices;
}

} // namespace att
