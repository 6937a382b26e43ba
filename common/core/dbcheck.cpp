/*
 * Checks an attendance database against what the programs need and upgrades it in place.
 * checkDatabase gathers findings in stages: missing tables and columns first, then the state of
 * the punches and the organisation tree as far as their tables exist, then foreign objects.
 * upgradeDatabase runs in one transaction that rewrites moments, removes duplicate punches and
 * adds indexes and the suite's own objects, in that order, because the unique punch index can only
 * be built once the duplicates are gone. With apply false it walks the same path but counts and
 * lists instead of changing. Both share the index reader, the duplicate count and the SQL
 * fragments of the connection's Engine. A failed read comes back as nullopt or a Failure, distinct
 * from an empty list, which means nothing was found.
 */
#include "dbcheck.h"
#include "dialect.h"
#include "orgtree.h"
#include "schema.h"
#include "audit.h"

#include <QHash>
#include <QSet>

namespace att {

namespace {

// The tables and columns the programs read and write.
const QList<QPair<QString, QStringList>> &requiredColumns()
{
    // missingTablesAndColumns uses tables and columns, startupAdvice only the table names. The
    // look-ups ignore letter case, but "InOutReco" must keep this exact spelling:
    // missingTablesAndColumns compares it literally to decide whether the punches can be read.
    static const QList<QPair<QString, QStringList>> t = {
        {QStringLiteral("PersInfo"),
         {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept"), QStringLiteral("team")}},
        {QStringLiteral("InOutReco"), {QStringLiteral("MachAddr"), QStringLiteral("cardid"), QStringLiteral("datadate"), QStringLiteral("datatime")}},
        {QStringLiteral("EmpSheet"),
         {QStringLiteral("EmpID"), QStringLiteral("EmpName"), QStringLiteral("EmpDept"), QStringLiteral("DateValue"), QStringLiteral("EmpInOut"),
          QStringLiteral("IOSum")}},
        {QStringLiteral("MachineInfo"), {QStringLiteral("MachAddr"), QStringLiteral("ComX"), QStringLiteral("MachDesc")}},
        {QStringLiteral("TableInfo"), {QStringLiteral("TableName"), QStringLiteral("FieldName"), QStringLiteral("Info")}},
        {QStringLiteral("Dict_Pub"), {QStringLiteral("ChiID"), QStringLiteral("ParID"), QStringLiteral("SubItem"), QStringLiteral("PubItem")}},
        {QStringLiteral("TableA"), {QStringLiteral("TableName"), QStringLiteral("TableType")}},
    };
    return t;
}

// An index that the suite adds when no index leads with its first column.
struct WantedIndex {
    // Table and name are kept as bare pointers, so they must be string literals or otherwise
    // outlive the list.
    const char *table;
    const char *name;
    // The order counts: an existing index that leads with the first column makes this one
    // unnecessary, whatever its other columns are.
    QStringList columns;
};

// Column names are in lower case because leadsWith compares them exactly with those indexesOf
// returns. The wanted indexes of one table each start with a different column; if two shared one,
// a dry run would announce both while a real run would add the first and then skip the second.
const QList<WantedIndex> &wantedIndexes()
{
    static const QList<WantedIndex> w = {
        {"InOutReco", "InOutReco_card_day", {QStringLiteral("cardid"), QStringLiteral("datadate")}},
        {"InOutReco", "InOutReco_day", {QStringLiteral("datadate")}},
        {"EmpSheet", "EmpSheet_day", {QStringLiteral("datevalue"), QStringLiteral("iosum")}},
        {"EmpSheet", "EmpSheet_emp_day", {QStringLiteral("empid"), QStringLiteral("datevalue")}},
        {"PersInfo", "PersInfo_EmpID", {QStringLiteral("empid")}},
        {"PersInfo", "PersInfo_CardID", {QStringLiteral("cardid")}},
        {"PersInfo", "PersInfo_Dept", {QStringLiteral("dept"), QStringLiteral("team")}},
    };
    return w;
}

// Built over cardid first and datatime second, so that besides keeping punches unique it also
// leads with cardid and makes InOutReco_card_day unnecessary.
const char kUniquePunchIndex[] = "InOutReco_card_time";

// Reads the first value of the first row as a number; no row, or a NULL there, gives 0. Nullopt
// means only that the query failed, so callers test the optional itself and not the number in it.
std::optional<qint64> count(Connection &cn, const QString &sql, const QVariantList &params, Error *err)
{
    const auto rs = cn.query(sql, params);
    if (!rs.report(err)) return std::nullopt;
    return rs->rows().isEmpty() ? 0 : rs->rows().first().value(0).toLongLong();
}

// A partial index does not count, since it leaves out rows that a general search must find. The
// comparison respects letter case, so the column is passed in the spelling IndexInfo holds.
bool leadsWith(const QList<IndexInfo> &indexes, const QString &column)
{
    for (const IndexInfo &i : indexes)
        if (!i.partial && !i.columns.isEmpty() && i.columns.first() == column) return true;
    return false;
}

// The duplicate punches beyond the first of each (card, moment).
QString duplicateCountSql(const Connection &cn, const QString &table)
{
    // Grouping goes by the engine's key for the moment, not by the raw column, and the same key is
    // tested for NULL. Without that test the rows of one card that have no key would fall into one
    // group and count as duplicates.
    const QString moment = cn.engine().momentKey(QStringLiteral("datatime"));
    // Each group adds its surplus: three rows of one punch and two of another give (3-1)+(2-1)=3,
    // the number of rows a clean-up would remove. With no such group sum() is NULL, which coalesce
    // turns into 0.
    return QStringLiteral("SELECT coalesce(sum(n - 1), 0) FROM (SELECT count(*) AS n FROM %1 WHERE cardid IS NOT NULL AND %2 IS NOT NULL "
                          "GROUP BY cardid, %2 HAVING count(*) > 1) d")
        .arg(table, moment);
}

} // namespace

// Lists the table's indexes with their columns in order. A table that does not exist gives an
// empty list, not an error, so callers who must tell the two apart check for the table themselves.
std::optional<QList<IndexInfo>> indexesOf(Connection &cn, const QString &table, Error *err)
{
    QList<IndexInfo> out;
    const auto found = cn.tableNamed(table);
    if (!found.report(err)) return std::nullopt;
    if (!*found) return out;
    const QString real = **found;
    // The real spelling of the name is bound, as found in the catalogue, so the caller may write
    // the table in any letter case.
    const auto rs = cn.query(cn.engine().indexListSql(), {real});
    if (!rs.report(err)) return std::nullopt;
    for (const auto &r : rs->rows()) {
        const QString name = r[0].toString();
        // The query gives one row per index column, and a new entry starts when the name differs
        // from the previous row's. Rows (a, cardid), (a, datadate), (b, datadate) become a with
        // two columns and b with one. This relies on the rows of one index standing together;
        // interleaved rows would split it into several entries.
        if (out.isEmpty() || out.last().name != name) {
            IndexInfo i;
            i.name = name;
            i.unique = r[1].toBool();
            i.partial = r[2].toBool();
            out << i;
        }
        out.last().columns << r[3].toString();
    }
    return out;
}

namespace {
// The two columns may stand in either order, as uniqueness is the same. A unique index with a
// third column is refused because it would still admit the same card and moment twice, and a
// partial one because it does not watch every row.
bool hasUniquePunchIndex(const QList<IndexInfo> &indexes)
{
    const QSet<QString> want{QStringLiteral("cardid"), QStringLiteral("datatime")};
    for (const IndexInfo &i : indexes)
        if (i.unique && !i.partial && i.columns.size() == 2 && QSet<QString>(i.columns.begin(), i.columns.end()) == want) return true;
    return false;
}
} // namespace

// The overload for callers that hold only a connection. Without a table InOutReco the answer is
// false, not a failure, because indexesOf then returns an empty list.
Result<bool> hasUniquePunchIndex(Connection &cn)
{
    Error e;
    const auto idx = indexesOf(cn, QStringLiteral("InOutReco"), &e);
    if (!idx) return Failure{e};
    return hasUniquePunchIndex(*idx);
}

Result<bool> hasOtherMomentForms(Connection &cn)
{
    const Engine &engine = cn.engine();
    const auto text = engine.momentsAsText(cn);
    // One return serves two cases: the failure is passed on, and false is already the answer,
    // since moments not stored as text have no other written forms to look for.
    if (!text.ok() || !*text) return text;
    // LIMIT 1 lets the search stop at the first such row; only whether one exists matters here,
    // while punchFindings needs the full count.
    const auto rs = cn.query(QStringLiteral("SELECT 1 FROM InOutReco WHERE datatime IS NOT NULL AND %1 LIMIT 1").arg(engine.momentInOtherFormWhere()));
    if (!rs) return Failure{rs.error()};
    return !rs->rows().isEmpty();
}

// momentEquals, removeRewriteDuplicates and the rewriting UPDATE all take their expression from
// here, so they agree on which moment a stored value names. A change that touched only one of them
// could make the rewrite produce duplicates that were not removed before it.
QString canonicalMomentSql(const Connection &cn, const QString &column)
{
    return cn.engine().canonicalMoment(column);
}

// Only the column is brought to the canonical form. The value bound to the question mark is
// compared as it stands, so the caller must bind it in that form already.
QString momentEquals(const Connection &cn, const QString &column)
{
    // Every form a site writes is compared as the moment it names.
    return canonicalMomentSql(cn, column) + QStringLiteral(" = ?");
}

namespace {

// The tables and columns the programs need: a finding for each one missing;
// punchesReadable false when InOutReco lacks any. Nullopt when the catalogue
// cannot be read.
std::optional<QList<Finding>> missingTablesAndColumns(Connection &cn, bool *punchesReadable, Error *err)
{
    // Findings carry true for missing tables or columns and for wrong data, and false where the
    // message speaks only of slower work, such as a missing index.
    QList<Finding> out;
    *punchesReadable = true;
    for (const auto &[table, columns] : requiredColumns()) {
        const auto real = cn.tableNamed(table);
        if (!real.report(err)) return std::nullopt;
        // A missing table gives a single finding; its columns are not listed one by one, and
        // asking for them would be pointless.
        if (!*real) {
            out << Finding{true, QStringLiteral("missing table %1：缺少表 %1").arg(table)};
            if (table == QLatin1String("InOutReco")) *punchesReadable = false;
            continue;
        }
        // Columns are asked for under the table's real name, and matchName then accepts a column
        // that differs only in letter case.
        const auto have = cn.columns(**real);
        if (!have.report(err)) return std::nullopt;
        for (const QString &c : columns)
            if (!matchName(*have, c)) {
                out << Finding{true, QStringLiteral("missing column %1.%2：表 %1 缺少欄位 %2").arg(table, c)};
                if (table == QLatin1String("InOutReco")) *punchesReadable = false;
            }
    }
    return out;
}

} // namespace

namespace {

// What is wrong with the punches: indexes, duplicates, days and moments in
// other forms. False when a count cannot be read.
bool punchFindings(Connection &cn, QList<Finding> &out, Error *err)
{
    Error e;
    const auto idx = indexesOf(cn, QStringLiteral("InOutReco"), &e);
    if (!idx) {
        if (err) *err = e;
        return false;
    }
    // The two index findings are independent: a unique index on (datatime, cardid) satisfies this
    // test but not the next, while one on (cardid, datatime) satisfies both.
    if (!hasUniquePunchIndex(*idx))
        out << Finding{false, QStringLiteral("missing unique index InOutReco(cardid, datatime)：匯入須逐筆查重，較慢；"
                                             "「attendctl upgrade --yes」可補上")};
    if (!leadsWith(*idx, QStringLiteral("cardid")))
        out << Finding{false, QStringLiteral("missing index InOutReco(cardid, datadate)：統計與匯入較慢；「attendctl upgrade --yes」可補上")};
    const auto dups = count(cn, duplicateCountSql(cn, QStringLiteral("InOutReco")), {}, &e);
    if (!dups) {
        if (err) *err = e;
        return false;
    }
    if (*dups > 0)
        out << Finding{true, QStringLiteral("duplicate punches=%1：InOutReco 有同一卡號同一時刻的重複記錄，統計的打卡次數會多算；"
                                            "「attendctl upgrade --yes」可移除（保留機器地址最小、其次最先存入的一筆）")
                                 .arg(*dups)};
    const Engine &engine = cn.engine();
    const auto text = engine.momentsAsText(cn);
    if (!text.report(err)) return false;
    // The checks below concern written forms, which exist only where moments are stored as text.
    if (!*text) return true;
    const QString otherDays = engine.dayInOtherFormWhere();
    // An empty condition means the engine has no other day forms to look for. It must not reach
    // the query, which would then end in a bare AND, so the count is set to 0 directly.
    const auto days = otherDays.isEmpty() ? std::optional<qint64>(0)
                                          : count(cn, QStringLiteral("SELECT count(*) FROM InOutReco WHERE datadate IS NOT NULL AND ") + otherDays, {}, &e);
    const auto moments = count(cn, QStringLiteral("SELECT count(*) FROM InOutReco WHERE datatime IS NOT NULL AND ") + engine.momentInOtherFormWhere(), {}, &e);
    const auto unreadable =
        count(cn, QStringLiteral("SELECT count(*) FROM InOutReco WHERE datatime IS NOT NULL AND ") + engine.momentUnreadableWhere(), {}, &e);
    if (!days || !moments || !unreadable) {
        if (err) *err = e;
        return false;
    }
    if (*days > 0) out << Finding{true, QStringLiteral("days in other forms=%1：InOutReco.datadate 不是 yyyy-MM-dd 形式，統計與刪除找不到這些記錄").arg(*days)};
    // Unreadable moments take precedence: when there are any, the milder finding about other forms
    // is not added, even if its count is above zero.
    if (*unreadable > 0)
        out << Finding{true, QStringLiteral("unreadable moments=%1：InOutReco.datatime 無法讀成日期時間").arg(*unreadable)};
    else if (*moments > 0)
        out << Finding{false, QStringLiteral("moments in other forms=%1：InOutReco.datatime 有不是 yyyy-MM-dd HH:mm:ss 形式的時刻，"
                                             "匯入須逐筆比較時刻，較慢；「attendctl upgrade --yes」可改寫")
                                  .arg(*moments)};
    return true;
}

// The company at the root of the organisation tree, unit identifiers
// unique, parent links without cycles. False when a table cannot be read.
bool organisationFindings(Connection &cn, QList<Finding> &out, Error *err)
{
    Error e;
    const auto found = companyName(cn);
    if (!found.report(err)) return false;
    // Without a company name the look-up of its unit is skipped, but the checks of identifiers and
    // parent links further down still run, as they do not depend on it.
    if (found->isEmpty()) {
        out << Finding{true, QStringLiteral("missing company：TableInfo 沒有 'Persinfo'/'Factory' 公司記錄，組織樹無法建立")};
    } else {
        const QString company = *found;
        const auto n = count(cn, QStringLiteral("SELECT count(*) FROM Dict_Pub WHERE SubItem = ?"), {company}, &e);
        if (!n) {
            if (err) *err = e;
            return false;
        }
        if (*n == 0) out << Finding{true, QStringLiteral("missing company unit：Dict_Pub 沒有公司「%1」的記錄").arg(oneLine(company))};
    }
    // Parent links without cycles, identifiers unique.
    const auto units = cn.query(QStringLiteral("SELECT ChiID, ParID FROM Dict_Pub"));
    if (!units.report(err)) return false;
    QHash<qint64, qint64> parent;
    QSet<qint64> repeated;
    for (const auto &r : units->rows()) {
        const qint64 id = r[0].toLongLong(), par = r[1].toLongLong();
        // Tested before the insert, which replaces an earlier link of the same id; the cycle
        // search therefore sees the parent of the last row read. As a set, repeated holds an id
        // once even if it occurs three times.
        if (parent.contains(id)) repeated.insert(id);
        parent.insert(id, par);
    }
    for (qint64 id : repeated)
        out << Finding{true, QStringLiteral("repeated unit id %1：Dict_Pub 的 ChiID %1 出現多次").arg(id)};
    QSet<qint64> reported, clear;
    for (auto it = parent.constBegin(); it != parent.constEnd(); ++it) {
        const auto at = cycleAbove(parent, it.key(), -1, &clear); // every walk ends at a unit without a parent link, or loops
        if (!at || reported.contains(*at)) continue;
        // Marks the units met on the way up from the one found, ending at the first already
        // marked. For a loop 1 → 2 → 3 → 1 found at 1, all three are marked, so starting from 2 or
        // 3 later does not report the same loop again.
        for (qint64 x = *at; !reported.contains(x); x = parent.value(x))
            reported.insert(x);
        out << Finding{true, QStringLiteral("unit cycle at %1：Dict_Pub 的單位 %1 是自己的上級單位").arg(*at)};
    }
    return true;
}

} // namespace

// Each query's first column is the text to show, reduced to one line. One failing query gives
// nullopt for the whole, so a partial list is not mistaken for a complete one.
std::optional<QStringList> foreignObjects(Connection &cn, Error *err)
{
    // The suite makes tables, indexes, a sequence and a collation: anything
    // that acts on a table's rows is another's.
    const QStringList queries = cn.engine().foreignObjectQueries();
    QStringList out;
    for (const QString &q : queries) {
        const auto rs = cn.query(q);
        if (!rs.report(err)) return std::nullopt;
        for (const auto &r : rs->rows())
            out << oneLine(r[0].toString());
    }
    return out;
}

// An empty list means that nothing was found, nullopt that the check could not be finished;
// findings gathered before a failure are dropped.
std::optional<QList<Finding>> checkDatabase(Connection &cn, Error *err)
{
    bool punchesReadable = true;
    auto missing = missingTablesAndColumns(cn, &punchesReadable, err);
    if (!missing) return std::nullopt;
    QList<Finding> out = std::move(*missing);
    // Skipped when InOutReco lacks a table or column, because the queries name these columns and
    // would fail with an error instead of adding to the findings already made.
    if (punchesReadable && !punchFindings(cn, out, err)) return std::nullopt;
    const auto info = cn.hasTable(QStringLiteral("TableInfo")), dict = cn.hasTable(QStringLiteral("Dict_Pub"));
    if (!info.report(err) || !dict.report(err)) return std::nullopt;
    if (*info && *dict && !organisationFindings(cn, out, err)) return std::nullopt;
    const auto foreign = foreignObjects(cn, err);
    if (!foreign) return std::nullopt;
    if (!foreign->isEmpty())
        out << Finding{true,
                       QStringLiteral("foreign objects：%1：本系統不會建立這些物件，寫入的資料可能被改變或消失").arg(foreign->join(QStringLiteral("、")))};
    return out;
}

namespace {

// Before moments are rewritten to their one form: rows that would then be
// the same punch as another (one card, one moment, written two ways) are
// removed, the one of the lowest terminal address and then the first stored
// kept, as for any duplicate; counted in out.
bool removeRewriteDuplicates(Connection &cn, qint64 *removed, Error *err)
{
    // The row's place in storage, used both to name the rows to delete and as the last sort key,
    // so that two punches from the same terminal still have a definite order.
    const QString row = storedOrder(cn);
    const QString canon = canonicalMomentSql(cn, QStringLiteral("datatime"));
    // Rows are numbered within each card and canonical moment, and all but number 1 are deleted:
    // of two equal punches from terminals 3 and 1, terminal 1 stays. A NULL address is replaced by
    // a large number and so sorts behind smaller ones. The NULL tests are essential, as PARTITION
    // BY puts NULLs together and would otherwise delete all but one of a card's rows without a
    // canonical moment. The extra SELECT is needed because a window function cannot stand in
    // WHERE.
    const QString sql = QStringLiteral("DELETE FROM InOutReco WHERE %1 IN (SELECT %1 FROM (SELECT %1, row_number() OVER "
                                       "(PARTITION BY cardid, %2 ORDER BY coalesce(MachAddr, 2147483647), %1) AS n FROM InOutReco "
                                       "WHERE cardid IS NOT NULL AND %2 IS NOT NULL) ranked WHERE n > 1)")
                            .arg(row, canon);
    return cn.exec(sql, {}, err, removed);
}

} // namespace

namespace {

// The unique punch index (unless there is one) and the indexes the reads
// need, under names not yet taken.
bool addMissingIndexes(Connection &cn, bool apply, bool unique, QStringList &out, Error *err)
{
    // Index names already taken, whatever they index.
    QSet<QString> taken;
    // Names are gathered from all three tables before any index is added, and in lower case,
    // because index names that differ only in case can clash.
    for (const QString &t : {QStringLiteral("InOutReco"), QStringLiteral("EmpSheet"), QStringLiteral("PersInfo")}) {
        const auto idx = indexesOf(cn, t, err);
        if (!idx) return false;
        for (const IndexInfo &i : *idx)
            taken.insert(i.name.toLower());
    }
    // Appends _2, _3 and so on until the name is free: with InOutReco_day and InOutReco_day_2
    // taken, the result is InOutReco_day_3. The name is reserved at once, so a later index of the
    // same run cannot get it, even in a dry run where nothing is created.
    const auto freeName = [&](const QString &base) {
        QString name = base;
        for (int i = 2; taken.contains(name.toLower()); ++i)
            name = base + QLatin1Char('_') + QString::number(i);
        taken.insert(name.toLower());
        return name;
    };
    // The line in out is written only after the statement has succeeded, or in place of it in a
    // dry run, and shows the name really chosen, not the base name.
    const auto addIndex = [&](bool isUnique, const QString &table, const QString &base, const QStringList &columns) {
        const QString name = freeName(base);
        if (apply && !cn.exec(QStringLiteral("CREATE %1INDEX %2 ON %3 (%4)")
                                  .arg(isUnique ? QStringLiteral("UNIQUE ") : QString(), name, table, columns.join(QStringLiteral(", "))),
                              {}, err))
            return false;
        out << (apply ? QStringLiteral("added index %1") : QStringLiteral("would add index %1")).arg(name);
        return true;
    };
    if (!unique && !addIndex(true, QStringLiteral("InOutReco"), QLatin1String(kUniquePunchIndex), {QStringLiteral("cardid"), QStringLiteral("datatime")}))
        return false;
    for (const WantedIndex &w : wantedIndexes()) {
        const QString table = QLatin1String(w.table);
        // Only over columns the table has (a site's own PersInfo may lack a level).
        const auto have = cn.columns(table);
        // Tells an absent table, which is simply passed over, from a real failure to read the
        // columns, which ends the upgrade.
        if (!have.ok()) {
            const auto exists = cn.hasTable(table);
            if (!exists.report(err)) return false;
            if (!*exists) continue;
            return have.report(err);
        }
        if (!std::all_of(w.columns.cbegin(), w.columns.cend(), [&](const QString &c) { return matchName(*have, c).has_value(); })) continue;
        // Read again for each wanted index, so that indexes added earlier in this run are seen.
        auto idx = indexesOf(cn, table, err);
        if (!idx) return false;
        // The unique punch index, added above or about to be, serves card lookups.
        if (!unique && table == QLatin1String("InOutReco"))
            idx->append(IndexInfo{QLatin1String(kUniquePunchIndex), true, false, {QStringLiteral("cardid"), QStringLiteral("datatime")}});
        if (leadsWith(*idx, w.columns.first())) continue;
        if (!addIndex(false, table, QLatin1String(w.name), w.columns)) return false;
    }
    return true;
}

// The suite's own tables, columns and the audit log's sequence.
bool addOwnObjects(Connection &cn, bool apply, QStringList &out, Error *err)
{
    // Each list of missing things is read before the step that creates them, since afterwards
    // there would be nothing left to name. Tables come before columns, so in a real run the column
    // check already sees the new tables.
    const auto tables = ownTablesMissing(cn);
    if (!tables.report(err)) return false;
    for (const QString &t : *tables)
        out << (apply ? QStringLiteral("added table %1") : QStringLiteral("would add table %1")).arg(t);
    if (apply && !createOwnTables(cn, err)) return false;
    const auto columns = ownColumnsMissing(cn);
    if (!columns.report(err)) return false;
    for (const QString &c : *columns)
        out << (apply ? QStringLiteral("added column %1") : QStringLiteral("would add column %1")).arg(c);
    if (apply && !addOwnColumns(cn, err)) return false;
    const auto sequence = auditSequenceMissing(cn);
    if (!sequence.report(err)) return false;
    if (*sequence) {
        out << (apply ? QStringLiteral("added sequence auditlog_logid_seq") : QStringLiteral("would add sequence auditlog_logid_seq"));
        if (apply && !addAuditSequence(cn, err)) return false;
    }
    return true;
}

} // namespace

// Returns one line for each thing done, or that would be done when apply is false. Any early
// return leaves the Transaction without commit, and its destructor then undoes every step so far.
std::optional<QStringList> upgradeDatabase(Connection &cn, bool apply, Error *err)
{
    QStringList out;
    const auto inOut = cn.hasTable(QStringLiteral("InOutReco"));
    if (!inOut.report(err)) return std::nullopt;
    if (!*inOut) {
        if (err) *err = Error(ErrNoSuchTable, QStringLiteral("資料庫 %1 沒有表 InOutReco；請先以「attendctl init」建立").arg(cn.url().display()));
        return std::nullopt;
    }
    // A dry run takes the transaction and the lock too, so its figures all describe one state of
    // the punches.
    Transaction tx(cn);
    if (!tx.begin(err)) return std::nullopt;
    // Other workstations wait until the change is done.
    if (!cn.engine().lockTable(cn, QStringLiteral("InOutReco"), QStringLiteral("EXCLUSIVE"), err)) return std::nullopt;
    // Asked only under the lock, as the answer decides the later steps and must still hold when
    // they run.
    const auto unique = hasUniquePunchIndex(cn);
    if (!unique.report(err)) return std::nullopt;
    // n is used twice: first for the moments rewritten, then, when the unique index is missing,
    // overwritten with the duplicates removed.
    qint64 n = 0, rewriteDuplicates = 0;
    const auto text = cn.engine().momentsAsText(cn);
    if (!text.report(err)) return std::nullopt;
    if (*text) {
        const QString where = QStringLiteral("datatime IS NOT NULL AND ") + cn.engine().momentRewritableWhere();
        if (apply) {
            // Must come before the UPDATE: with a unique index in place, rewriting two forms of
            // one punch to the same value would violate it and stop the upgrade.
            if (!removeRewriteDuplicates(cn, &rewriteDuplicates, err)) return std::nullopt;
            // The condition is appended after arg() has run, so a percent sign in it cannot be
            // taken for a place marker.
            if (!cn.exec(QStringLiteral("UPDATE InOutReco SET datatime = %1 WHERE ").arg(canonicalMomentSql(cn, QStringLiteral("datatime"))) + where, {}, err,
                         &n))
                return std::nullopt;
        } else {
            const auto c = count(cn, QStringLiteral("SELECT count(*) FROM InOutReco WHERE ") + where, {}, err);
            if (!c) return std::nullopt;
            n = *c;
        }
        if (n) out << (apply ? QStringLiteral("normalised moments=%1") : QStringLiteral("would normalise moments=%1")).arg(n);
    }
    // Rows that were one punch written two ways count as duplicates too.
    if (rewriteDuplicates > 0 && *unique) out << QStringLiteral("removed duplicates=%1").arg(rewriteDuplicates);
    if (!*unique) {
        if (apply) {
            // Of the rows of one card and moment, the one of the lowest terminal
            // address stays, and of those the first stored (SQLite's rowid,
            // PostgreSQL's ctid): the same choice on every run.
            const QString row = storedOrder(cn);
            // Compares datatime as stored, which suffices because text moments have been rewritten
            // by now. Where moments are not stored as text the rewrite was skipped, and this
            // statement does all the removal.
            const QString sql = QStringLiteral("DELETE FROM InOutReco WHERE %1 IN (SELECT %1 FROM (SELECT %1, row_number() OVER "
                                               "(PARTITION BY cardid, datatime ORDER BY coalesce(MachAddr, 2147483647), %1) AS n FROM InOutReco "
                                               "WHERE cardid IS NOT NULL AND datatime IS NOT NULL) ranked WHERE n > 1)")
                                    .arg(row);
            if (!cn.exec(sql, {}, err, &n)) return std::nullopt;
        } else {
            // Nothing has been rewritten in a dry run, so the count groups by the engine's moment
            // key instead of the stored value.
            const auto c = count(cn, duplicateCountSql(cn, QStringLiteral("InOutReco")), {}, err);
            if (!c) return std::nullopt;
            n = *c;
        }
        // Adds both removals: 2 rows before the rewrite and 3 here are reported as 5. In a dry run
        // rewriteDuplicates is still 0, so the count stands alone.
        out << (apply ? QStringLiteral("removed duplicates=%1") : QStringLiteral("would remove duplicates=%1")).arg(n + rewriteDuplicates);
    }
    if (!addMissingIndexes(cn, apply, *unique, out, err) || !addOwnObjects(cn, apply, out, err)) return std::nullopt;
    // The change and its entry are one.
    if (apply && !audit(cn, QStringLiteral("upgrade"), QString(), QStringLiteral("ok ") + out.join(QStringLiteral("; "))).report(err)) return std::nullopt;
    if (!tx.commit(err)) return std::nullopt;
    return out;
}

// Gives at most one message, with missing tables ahead of the missing index, and an empty string
// when there is nothing to say. It looks only at the catalogue and does not count punches, unlike
// checkDatabase.
QString startupAdvice(Connection &cn)
{
    QStringList missing;
    for (const auto &[table, columns] : requiredColumns())
        if (!cn.hasTable(table).valueOr(true)) missing << table; // a catalogue that cannot be read: told by what fails next
    if (!missing.isEmpty()) return QStringLiteral("資料庫缺少表 %1，部分功能無法使用。請執行「attendctl check」查看。").arg(missing.join(QStringLiteral("、")));
    const auto unique = hasUniquePunchIndex(cn);
    // A failed read gives no advice, since it does not show that the index is missing.
    if (unique.ok() && !*unique)
        return QStringLiteral("資料庫的 InOutReco 沒有 (cardid, datatime) 唯一索引：匯入記錄時須逐筆查重，速度較慢。"
                              "請執行「attendctl check」查看，並以「attendctl upgrade --yes」補上。");
    return {};
}

Result<QString> readOnlyReason(Connection &cn, bool punchesOnly)
{
    return cn.engine().readOnlyReason(cn, punchesOnly);
}

// Returns an empty Error when the database can be used. With requireSite false only a failing
// query is reported; the absence of PersInfo is then accepted.
Error unusableDatabase(Connection &cn, bool requireSite)
{
    const auto rs = cn.query(cn.engine().ownTableCountSql(), {QStringLiteral("PersInfo")});
    if (!rs) return rs.error();
    // Tested before the plain "no PersInfo" case: without the right to use the schema its tables
    // only look missing, and the advice to create a new database would be wrong.
    if (requireSite && rs->field(0).toInt() == 0 && !cn.schemaRefused().isEmpty()) {
        Error e(ErrDatabase,
                QStringLiteral("角色 %1 沒有使用結構 %2 的權限（USAGE），看不到網站的資料表：請網站的擁有者以 attendctl grant --role %1 授與所需的權限")
                    .arg(cn.url().user.isEmpty() ? QStringLiteral("（目前的角色）") : cn.url().user, cn.schemaRefused()));
        // PostgreSQL's code for insufficient privilege, set by hand because no statement has
        // failed here that could have supplied it.
        e.state = QStringLiteral("42501");
        return e;
    }
    if (requireSite && rs->field(0).toInt() == 0)
        return Error(ErrNoSuchTable, QStringLiteral("不是考勤資料庫：%1 沒有 PersInfo 表（新的資料庫請用 attendctl init 建立）").arg(cn.url().display()));
    return {};
}

} // namespace att
