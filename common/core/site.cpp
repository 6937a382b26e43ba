/*
 * Maintains the reference data of an attendance site: the company and the tree of units below it,
 * the staff, the terminals and the log of their collections. Units hang from the company's own
 * Dict_Pub row, so setCompany has to run before units can be listed or imported. Changes to the
 * company, units, staff and terminals are passed to auditedChange as a callback, with the tables
 * concerned and an outcome text that an import's callback fills in through a shared variable. The
 * collection log is written directly instead, and its functions first ask which columns
 * CollectHistory has and build their SQL to suit. Failures come back as false, nullopt or a failed
 * Result, with the reason in an Error.
 */
#include "site.h"
#include "dialect.h"
#include "orgtree.h"
#include "interrupt.h"
#include "audit.h"
#include "csv.h"
#include "staff.h"
#include "daystart.h"
#include "schema.h"
#include "auditedchange.h"

#include <QHash>
#include <QSet>

namespace att {

namespace {

// Columns count from 1, and column 0 means the complaint is about the whole line. lineError(3, 2,
// why) starts with "第 3 行第 2 欄", while lineError(3, 0, why) starts with "第 3 行".
Error lineError(int line, int column, const QString &why)
{
    return column > 0 ? Error(ErrBadLine, QStringLiteral("第 %1 行第 %2 欄：%3").arg(line).arg(column).arg(why))
                      : Error(ErrBadLine, QStringLiteral("第 %1 行：%2").arg(line).arg(why));
}

// The company's Dict_Pub identifier; nullopt (with err) when there is none.
std::optional<qint64> companyId(Connection &cn, Error *err)
{
    // The name is the only link between TableInfo and the company's row in Dict_Pub: the row is
    // looked up by SubItem, not by its place in the tree. Both texts must therefore stay equal,
    // which is why setCompany writes the two tables in one change.
    const auto name = companyName(cn);
    if (!name.report(err)) return std::nullopt;
    if (name->isEmpty()) {
        if (err) *err = Error(ErrDatabase, QStringLiteral("還沒有公司：請先執行 attendctl company 公司名稱"));
        return std::nullopt;
    }
    const auto rs = cn.query(QStringLiteral("SELECT ChiID FROM Dict_Pub WHERE SubItem = ?"), {*name});
    if (!rs.report(err)) return std::nullopt;
    if (rs->rows().isEmpty()) {
        if (err) *err = Error(ErrDatabase, QStringLiteral("Dict_Pub 沒有公司「%1」的記錄：請執行 attendctl company").arg(*name));
        return std::nullopt;
    }
    return rs->rows().first().value(0).toLongLong();
}

// Organisation-level columns: the PersInfo fields TableInfo names that are
// neither the ID, the card nor the name.
Result<QStringList> levelColumns(Connection &cn)
{
    // TableInfo is only a catalogue and may name fields that PersInfo does not have, so each entry
    // is matched against the real columns before it can get into a SELECT. The order of the result
    // is the order in which the catalogue rows arrive.
    QStringList out;
    const auto real = cn.columns(QStringLiteral("PersInfo"));
    if (!real) return Failure{real.error()};
    const auto rs = cn.query(QStringLiteral("SELECT FieldName, Info FROM TableInfo WHERE TableName = 'PersInfo'"));
    if (!rs) return Failure{rs.error()};
    for (const auto &r : rs->rows()) {
        const QString field = r[0].toString(), info = r[1].toString();
        // This drops the three personal fields by their label; the test on the column name further
        // down drops them again if a site has given them another label.
        if (info == QStringLiteral("用戶ID") || info == QStringLiteral("卡號") || info == QStringLiteral("姓名")) continue;
        const auto col = matchName(*real, field);
        if (!col) continue;
        // The last condition keeps out a column that is catalogued twice, which would otherwise be
        // selected and shown twice.
        if (col->compare(QLatin1String("EmpID"), Qt::CaseInsensitive) == 0 || col->compare(QLatin1String("CardID"), Qt::CaseInsensitive) == 0 ||
            col->compare(QLatin1String("Employee"), Qt::CaseInsensitive) == 0 || matchName(out, *col))
            continue;
        out << *col;
    }
    return out;
}

// Splits the file into its header and its data lines: on success the header record has been taken
// out of records and its trimmed names appended to header. Only the required names are checked, by
// position; columns after them are left to the caller. err is written without a null check, so
// callers pass an Error of their own.
bool parseFile(const QByteArray &csv, const QString &encoding, const QStringList &required, QList<CsvRecord> *records, QStringList *header, Error *err)
{
    QString why;
    if (!parseCsv(csv, encoding, records, &why)) {
        *err = Error(ErrBadLine, why);
        return false;
    }
    if (records->isEmpty()) {
        *err = lineError(1, 0, QStringLiteral("檔案是空的，應有表頭 %1").arg(required.join(QLatin1Char(','))));
        return false;
    }
    const CsvRecord head = records->takeFirst();
    for (const QString &h : head.fields)
        *header << h.trimmed();
    for (int i = 0; i < required.size(); ++i)
        if (header->value(i).compare(required[i], Qt::CaseInsensitive) != 0) {
            *err = lineError(head.line, i + 1, QStringLiteral("表頭應為「%1」，缺少欄位 %2").arg(required.join(QLatin1Char(',')), required[i]));
            return false;
        }
    return true;
}

} // namespace

bool writeBaseCatalogue(Connection &cn, Error *err)
{
    // The labels matter to the rest of the code: levelColumns treats a PersInfo field as an
    // organisation level unless it is labelled 用戶ID, 卡號 or 姓名, so Dept and team are the levels a
    // new database starts with. importUnits accepts these labels as unit categories.
    const QList<QStringList> info = {
        {QStringLiteral("PersInfo"), QStringLiteral("Dept"), QStringLiteral("部門")},
        {QStringLiteral("PersInfo"), QStringLiteral("team"), QStringLiteral("班組")},
        {QStringLiteral("PersInfo"), QStringLiteral("EmpID"), QStringLiteral("用戶ID")},
        {QStringLiteral("PersInfo"), QStringLiteral("CardID"), QStringLiteral("卡號")},
        {QStringLiteral("PersInfo"), QStringLiteral("Employee"), QStringLiteral("姓名")},
        {QStringLiteral("InOutReco"), QStringLiteral("cardid"), QStringLiteral("卡號")},
        {QStringLiteral("EmpSheet"), QStringLiteral("EmpID"), QStringLiteral("用戶ID")},
        {QStringLiteral("UpdatePay"), QStringLiteral("UserID"), QStringLiteral("用戶ID")},
        {QStringLiteral("UpdatePay"), QStringLiteral("CardID"), QStringLiteral("卡號")},
    };
    // These are plain inserts with no look at what is there already, and the first failure ends
    // the function. It opens no transaction of its own, so undoing the rows already written is up
    // to the caller.
    for (const QStringList &r : info)
        if (!cn.exec(QStringLiteral("INSERT INTO TableInfo (TableName, FieldName, Info) VALUES (?, ?, ?)"), {r[0], r[1], r[2]}, err)) return false;
    for (const auto &[t, k] : QList<QPair<QString, int>>{{QStringLiteral("PersInfo"), 0},
                                                         {QStringLiteral("InOutReco"), 0},
                                                         {QStringLiteral("EmpSheet"), 0},
                                                         {QStringLiteral("UpdatePay"), 0},
                                                         {QStringLiteral("MachineInfo"), 1}})
        if (!cn.exec(QStringLiteral("INSERT INTO TableA (TableName, TableType) VALUES (?, ?)"), {t, k}, err)) return false;
    return true;
}

// Names the company the first time and renames it later. The surrounding blanks are cut before
// anything else, so a name of blanks only is refused as empty and never reaches the database.
bool setCompany(Connection &cn, const QString &nameIn, Error *err)
{
    const QString name = nameIn.trimmed();
    if (name.isEmpty()) {
        if (err) *err = Error(ErrUsage, QStringLiteral("公司名稱不能是空的"));
        return false;
    }
    QString outcome = name;
    return auditedChange(
        cn, QStringLiteral("company"), name, false, {QStringLiteral("TableInfo"), QStringLiteral("Dict_Pub")},
        [&](Error *e) {
            // The old name has to be read before TableInfo is changed, because it is the key by
            // which the Dict_Pub row is found below.
            const auto old = companyName(cn);
            if (!old.report(e)) return false;
            if (old->isEmpty()) {
                if (!cn.exec(QStringLiteral("INSERT INTO TableInfo (TableName, FieldName, Info) VALUES ('Persinfo', 'Factory', ?)"), {name}, e)) return false;
            } else if (!cn.exec(QStringLiteral("UPDATE TableInfo SET Info = ? WHERE TableName = 'Persinfo' AND FieldName = 'Factory'"), {name}, e)) {
                return false;
            }
            // n stays 0 in two cases: there was no old name, so no update was tried, or the update
            // found no row under it. Both lead to the insert, which also restores a company row
            // that had gone missing. A rename that finds its row keeps the ChiID, so the units'
            // ParID links to it stay valid.
            qint64 n = 0;
            if (!old->isEmpty() && !cn.exec(QStringLiteral("UPDATE Dict_Pub SET SubItem = ? WHERE SubItem = ?"), {name, *old}, e, &n)) return false;
            if (n == 0) {
                // coalesce is needed because max over an empty table is NULL: the first row then
                // gets 1, and a table whose largest ChiID is 12 gives 13.
                const auto next = cn.query(QStringLiteral("SELECT coalesce(max(ChiID), 0) + 1 FROM Dict_Pub"));
                if (!next.report(e)) return false;
                const qint64 id = next->field(0).toLongLong();
                if (!cn.exec(QStringLiteral("INSERT INTO Dict_Pub (ChiID, ParID, SubItem, PubItem) VALUES (?, 0, ?, '公司')"), {id, name}, e)) return false;
            }
            return true;
        },
        &outcome, err);
}

// Lists the units in depth-first order, each parent before its children, with the key that leads
// to it from the company. Rows whose parent links do not lead up to the company are not reached
// and so not listed.
std::optional<QList<UnitLine>> listUnits(Connection &cn, Error *err)
{
    const auto root = companyId(cn, err);
    if (!root) return std::nullopt;
    Error e;
    const auto rs = cn.query(QStringLiteral("SELECT ChiID, ParID, PubItem, SubItem FROM Dict_Pub"));
    if (!rs.report(err)) return std::nullopt;
    // Maps a parent's ID to the indexes of its child rows, so that the walk needs one query for
    // the whole tree instead of one for each unit.
    QHash<qint64, QList<int>> children;
    for (int i = 0; i < rs->recordCount(); ++i)
        children[rs->rows()[i][1].toLongLong()] << i;
    const auto starts = unitDayStarts(cn);
    if (!starts.report(err)) return std::nullopt;
    QList<UnitLine> out;
    // The company counts as seen from the start and each unit is entered once. Without this, a
    // circular chain of ParID values that includes the company, or a company row that is its own
    // parent, would make the walk recurse without end.
    QSet<qint64> seen{*root};
    std::function<void(qint64, const QString &, int)> walk = [&](qint64 parent, const QString &key, int start) {
        for (int i : children.value(parent)) {
            const auto &r = rs->rows()[i];
            const qint64 id = r[0].toLongLong();
            if (seen.contains(id)) continue;
            seen.insert(id);
            const QString k = key + QLatin1Char('.') + QString::number(id);
            // A unit without a start of its own takes over its parent's. If unit 12 has 360 and
            // unit 15 below it has none, 15 is listed as Root.12.15 with 360, and the last field,
            // false, tells that the value is inherited. The effective value is also what the unit
            // passes on to its children.
            const int own = starts->value(id, start);
            out << UnitLine{k, QString::number(id), r[2].toString(), r[3].toString(), own, starts->contains(id)};
            walk(id, k, own);
        }
    };
    // The walk begins with 0, which therefore applies to every unit that has no start set on
    // itself or on a unit above it.
    walk(*root, QStringLiteral("Root"), 0);
    return out;
}

// Gives one unit its own working-day start, in minutes, replacing the one it had. Units below it
// that have none of their own follow, since listUnits works out the inheritance when it reads.
bool setUnitDayStart(Connection &cn, const QString &nodeKey, int minutes, Error *err)
{
    const auto path = pathOfKey(cn, nodeKey, err);
    if (!path) return false;
    // The path counts the company as its first step, so fewer than two steps means that no unit
    // was named.
    if (path->size() < 2) {
        if (err) *err = Error(ErrUsage, QStringLiteral("--node 須指出一個單位（例如 Root.12），公司本身沒有工作日設定"));
        return false;
    }
    const auto table = cn.hasTable(QStringLiteral("UnitDayStart"));
    if (!table.report(err)) return false;
    if (!*table) {
        if (err) *err = Error(ErrNoSuchTable, QStringLiteral("資料庫沒有表 UnitDayStart：請先執行「attendctl upgrade --yes」"));
        return false;
    }
    // Only the last part of the key identifies the unit: Root.12.15 stores the start under ChiID
    // 15. pathOfKey has accepted the key by now.
    const qint64 id = nodeKey.section(QLatin1Char('.'), -1).toLongLong();
    QString outcome = QStringLiteral("%1 %2").arg(nodeKey, dayStartText(minutes));
    return auditedChange(
        cn, QStringLiteral("units"), QStringLiteral("set-day-start %1 %2").arg(nodeKey, dayStartText(minutes)), false, {QStringLiteral("UnitDayStart")},
        [&](Error *e) {
            // Deleting first makes the same two statements serve a unit with or without a stored
            // start, and leaves one row for it. The insert is not tried when the delete fails.
            return cn.exec(QStringLiteral("DELETE FROM UnitDayStart WHERE ChiID = ?"), {id}, e) &&
                   cn.exec(QStringLiteral("INSERT INTO UnitDayStart (ChiID, DayStart) VALUES (?, ?)"), {id, minutes}, e);
        },
        &outcome, err);
}

namespace {

// One line of a units file, checked.
struct UnitRow {
    // The line number is kept because the parent checks come after all lines have been read, and
    // their errors must still point into the file.
    int line;
    qint64 id, parent;
    QString category, name;
    std::optional<int> dayStart; // with the day_start column: empty, no start of its own
};

// The line as a unit: false with fail naming its line and column.
bool readUnitRow(const CsvRecord &rec, bool withDayStart, qint64 root, const QHash<QString, int> &categories, UnitRow *row, Error *fail)
{
    // With the day_start column a line may have five fields or just four; four is read as an empty
    // day_start. Without it, exactly four are accepted, so the fixed indexes below stay in range.
    const int columns = withDayStart ? 5 : 4;
    if (rec.fields.size() != columns && !(withDayStart && rec.fields.size() == 4)) {
        *fail = lineError(rec.line, 0, QStringLiteral("應有 %1 欄，這行有 %2 欄").arg(columns).arg(rec.fields.size()));
        return false;
    }
    bool okId = false;
    row->line = rec.line;
    row->id = rec.fields[0].trimmed().toLongLong(&okId);
    // The company's own number is refused because importUnits updates rows by ChiID: such a line
    // would rename the company's row and hang it below a unit.
    if (!okId || row->id < 1 || row->id > 32767 || row->id == root) {
        *fail = lineError(rec.line, 1, QStringLiteral("單位編號「%1」須為 1 到 32767 的整數，且不是公司的編號").arg(rec.fields[0]));
        return false;
    }
    // An empty parent places the unit directly under the company. Whether a given parent exists is
    // not decided here, since it may stand on a later line of the file.
    row->parent = root;
    if (!rec.fields[1].trimmed().isEmpty()) {
        bool okParent = false;
        row->parent = rec.fields[1].trimmed().toLongLong(&okParent);
        if (!okParent) {
            *fail = lineError(rec.line, 2, QStringLiteral("上級單位「%1」不是整數").arg(rec.fields[1]));
            return false;
        }
    }
    row->category = rec.fields[2].trimmed();
    // The count must be exactly 1, so that a category stands for one level column. value() gives 0
    // for an unknown category, and two TableInfo rows with the same label give 2; both are
    // refused. Case is ignored in the comparison, but the category is stored as the file spells
    // it.
    if (categories.value(row->category.toCaseFolded()) != 1) {
        *fail = lineError(rec.line, 3, QStringLiteral("類別「%1」沒有（或不只一個）TableInfo 中 PersInfo 的層級欄位").arg(row->category));
        return false;
    }
    row->name = rec.fields[3].trimmed();
    if (row->name.isEmpty()) {
        *fail = lineError(rec.line, 4, QStringLiteral("名稱是空的"));
        return false;
    }
    row->dayStart.reset();
    // An empty field leaves dayStart unset, which importUnits takes as an order to remove the
    // unit's stored start, not to keep it.
    if (withDayStart && rec.fields.size() == 5 && !rec.fields[4].trimmed().isEmpty()) {
        QString why;
        row->dayStart = parseDayStart(rec.fields[4], &why);
        if (!row->dayStart) {
            *fail = lineError(rec.line, 5, why);
            return false;
        }
    }
    return true;
}

} // namespace

// Adds and updates units from a CSV file in three passes: read and check each line, check the
// parents, then write. Nothing is written until the whole file has passed. The callback does not
// look at dryRun, which is handed to auditedChange, so a trial run goes through the same checks
// and counts.
std::optional<ImportCounts> importUnits(Connection &cn, const QByteArray &csv, const QString &encoding, bool dryRun, Error *err)
{
    QList<CsvRecord> records;
    QStringList header;
    Error e;
    if (!parseFile(csv, encoding, {QStringLiteral("id"), QStringLiteral("parent"), QStringLiteral("category"), QStringLiteral("name")}, &records, &header,
                   &e)) {
        if (err) *err = e;
        return std::nullopt;
    }
    // An optional fifth column: each unit's working-day start.
    const bool withDayStart = header.value(4).compare(QLatin1String("day_start"), Qt::CaseInsensitive) == 0;
    // The table is needed only when the file has the column; a file without it can be imported
    // into a database that lacks UnitDayStart.
    if (withDayStart) {
        const auto table = cn.hasTable(QStringLiteral("UnitDayStart"));
        if (!table.report(err)) return std::nullopt;
        if (!*table) {
            if (err) *err = Error(ErrNoSuchTable, QStringLiteral("資料庫沒有表 UnitDayStart，無法匯入 day_start 欄：請先執行「attendctl upgrade --yes」"));
            return std::nullopt;
        }
    }
    ImportCounts counts;
    QString outcome;
    const bool ok = auditedChange(
        cn, QStringLiteral("units"), QStringLiteral("%1 lines").arg(records.size()), dryRun,
        withDayStart ? QStringList{QStringLiteral("Dict_Pub"), QStringLiteral("UnitDayStart")} : QStringList{QStringLiteral("Dict_Pub")},
        [&](Error *fail) {
            const auto root = companyId(cn, fail);
            if (!root) return false;
            // Categories: one TableInfo row of PersInfo naming a real column.
            QHash<QString, int> categories;
            const auto persCols = cn.columns(QStringLiteral("PersInfo"));
            if (!persCols.report(fail)) return false;
            const auto cats = cn.query(QStringLiteral("SELECT Info, FieldName FROM TableInfo WHERE TableName = 'PersInfo'"));
            if (!cats.report(fail)) return false;
            for (const auto &r : cats->rows())
                if (matchName(*persCols, r[1].toString())) categories[r[0].toString().toCaseFolded()] += 1;
            // Holds the stored parent links, over which the file's links are laid line by line.
            // The cycle check thus sees the tree as it will be after the import, not as it is now.
            QHash<qint64, qint64> parentOf;
            const auto units = cn.query(QStringLiteral("SELECT ChiID, ParID FROM Dict_Pub"));
            if (!units.report(fail)) return false;
            QSet<qint64> existing;
            for (const auto &r : units->rows()) {
                existing.insert(r[0].toLongLong());
                parentOf.insert(r[0].toLongLong(), r[1].toLongLong());
            }
            QList<UnitRow> rows;
            QHash<qint64, int> lineOf;
            for (const CsvRecord &rec : std::as_const(records)) {
                UnitRow row;
                if (!readUnitRow(rec, withDayStart, *root, categories, &row, fail)) return false;
                // A repeated number is refused instead of letting the last line win, and the
                // message names the line that had it first.
                if (lineOf.contains(row.id)) {
                    *fail = lineError(rec.line, 1, QStringLiteral("單位編號 %1 在第 %2 行已出現").arg(row.id).arg(lineOf.value(row.id)));
                    return false;
                }
                lineOf.insert(row.id, rec.line);
                rows << row;
                parentOf.insert(row.id, row.parent);
            }
            // This needs a pass of its own: a parent may come after its children in the file, so
            // the links are complete only when all lines have been read. A parent counts as
            // present if it is the company, a line of the file or a stored unit.
            for (const UnitRow &r : std::as_const(rows)) {
                if (r.parent != *root && !lineOf.contains(r.parent) && !existing.contains(r.parent)) {
                    *fail = lineError(r.line, 2, QStringLiteral("上級單位 %1 不存在").arg(r.parent));
                    return false;
                }
                // Up the parent links: the company must come before a repeat.
                if (cycleAbove(parentOf, r.id, *root)) {
                    *fail = lineError(r.line, 2, QStringLiteral("單位 %1 的上級單位形成循環").arg(r.id));
                    return false;
                }
            }
            // For a file with day_start the old start is removed in any case and a new one written
            // only if the line gives one. A file without the column leaves the stored starts
            // alone.
            for (const UnitRow &r : std::as_const(rows)) {
                // A unit's own working day, when the file gives the column.
                if (withDayStart &&
                    (!cn.exec(QStringLiteral("DELETE FROM UnitDayStart WHERE ChiID = ?"), {r.id}, fail) ||
                     (r.dayStart && !cn.exec(QStringLiteral("INSERT INTO UnitDayStart (ChiID, DayStart) VALUES (?, ?)"), {r.id, *r.dayStart}, fail))))
                    return false;
                // The number of rows changed decides between update and insert: n = 0 means the
                // unit is not in Dict_Pub yet.
                qint64 n = 0;
                if (!cn.exec(QStringLiteral("UPDATE Dict_Pub SET ParID = ?, SubItem = ?, PubItem = ? WHERE ChiID = ?"), {r.parent, r.name, r.category, r.id},
                             fail, &n))
                    return false;
                if (n > 0) {
                    ++counts.updated;
                    continue;
                }
                if (!cn.exec(QStringLiteral("INSERT INTO Dict_Pub (ChiID, ParID, SubItem, PubItem) VALUES (?, ?, ?, ?)"), {r.id, r.parent, r.name, r.category},
                             fail))
                    return false;
                ++counts.added;
            }
            // outcome is filled only once all lines are written. auditedChange was given its
            // address, not its value, and so can read the text after the callback has returned.
            outcome = QStringLiteral("added=%1 updated=%2").arg(counts.added).arg(counts.updated);
            return true;
        },
        &outcome, err);
    if (!ok) return std::nullopt;
    return counts;
}

// Returns the people of a unit and of whatever else its NodeFilter covers, one list of texts per
// person: ID, card, name, then one text for each entry of levels, in the same order. levels must
// not be null; it receives the plain column names, while the query uses quoted ones.
std::optional<QList<QStringList>> listStaff(Connection &cn, const QString &nodeKey, QStringList *levels, Error *err)
{
    const auto found = levelColumns(cn);
    if (!found.report(err)) return std::nullopt;
    *levels = *found;
    const auto path = pathOfKey(cn, nodeKey.isEmpty() ? QStringLiteral("Root") : nodeKey, err);
    if (!path) return std::nullopt;
    // The filter's condition and its params belong together: the placeholders in where are filled
    // from params in their order, and the query adds no others.
    const auto filter = NodeFilter(cn, *path, err);
    if (!filter) return std::nullopt;
    QStringList cols{QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee")};
    for (const QString &l : std::as_const(*levels))
        cols << cn.quoteIdent(l);
    Error e;
    const auto rs = cn.query(QStringLiteral("SELECT %1 FROM PersInfo WHERE %2").arg(cols.join(QStringLiteral(", ")), filter->where), filter->params);
    if (!rs.report(err)) return std::nullopt;
    QList<QStringList> out;
    for (const auto &r : rs->rows()) {
        QStringList line;
        // A NULL cell becomes an empty text, so each line keeps one entry per column and can be
        // read by position.
        for (const QVariant &v : r)
            line << (v.isNull() ? QString() : v.toString());
        out << line;
    }
    return out;
}

std::optional<ImportCounts> importStaff(Connection &cn, const QByteArray &csv, const QString &encoding, bool dryRun, Error *err)
{
    QList<CsvRecord> records;
    QStringList header;
    Error e;
    if (!parseFile(csv, encoding, {QStringLiteral("id"), QStringLiteral("card"), QStringLiteral("name")}, &records, &header, &e)) {
        if (err) *err = e;
        return std::nullopt;
    }
    ImportCounts counts;
    QString outcome;
    QStringList levels;
    // The header is checked inside the audited change: a refusal is logged,
    // and a table that cannot be read (a lock held past the timeout, a lost
    // session) is told as that, never as a wrong header.
    const bool ok = auditedChange(
        cn, QStringLiteral("staff"), QStringLiteral("%1 lines").arg(records.size()), dryRun, {QStringLiteral("PersInfo")},
        [&](Error *fail) {
            const auto persCols = cn.columns(QStringLiteral("PersInfo"));
            if (!persCols.report(fail)) return false;
            // parseFile has checked the first three columns; from the fourth on, each must name a
            // column of PersInfo other than ID, card and name. Adding 1 to i turns the index into
            // the column number shown to the user.
            for (int i = 3; i < header.size(); ++i) {
                const auto col = matchName(*persCols, header[i]);
                if (!col || col->compare(QLatin1String("EmpID"), Qt::CaseInsensitive) == 0 || col->compare(QLatin1String("CardID"), Qt::CaseInsensitive) == 0 ||
                    col->compare(QLatin1String("Employee"), Qt::CaseInsensitive) == 0) {
                    *fail = lineError(1, i + 1, QStringLiteral("「%1」不是 PersInfo 的組織層級欄位").arg(header[i]));
                    return false;
                }
                levels << *col;
            }
            // The two maps answer the questions asked for each line without a query: which card a
            // person has, and who holds a card.
            QHash<QString, QString> cardOfId, idOfCard; // case-folded keys
            const auto rs = cn.query(QStringLiteral("SELECT EmpID, CardID FROM PersInfo"));
            if (!rs.report(fail)) return false;
            for (const auto &r : rs->rows()) {
                const QString id = r[0].toString(), card = r[1].toString();
                cardOfId.insert(id.toCaseFolded(), card);
                // People without a card are left out, or the empty card would look like one that
                // somebody already holds.
                if (!card.trimmed().isEmpty()) idOfCard.insert(card.toCaseFolded(), id);
            }
            QHash<QString, int> lineOfId;
            // Employee comes first, then the levels in header order. The values of each line are
            // built in the same order, and the two must stay in step because the SQL matches them
            // by position.
            QStringList setCols{QStringLiteral("Employee")};
            for (const QString &l : std::as_const(levels))
                setCols << cn.quoteIdent(l);
            for (const CsvRecord &rec : std::as_const(records)) {
                // An exact match is needed: it keeps the fixed indexes 0 to 2 in range and gives
                // as many values as there are columns to set.
                if (rec.fields.size() != header.size()) {
                    *fail = lineError(rec.line, 0, QStringLiteral("應有 %1 欄，這行有 %2 欄").arg(header.size()).arg(rec.fields.size()));
                    return false;
                }
                const QString id = rec.fields[0].trimmed(), card = rec.fields[1].trimmed(), name = rec.fields[2].trimmed();
                if (id.isEmpty() || id.size() > 8) {
                    *fail = lineError(rec.line, 1, QStringLiteral("用戶ID「%1」須有 1 到 8 個字元").arg(id));
                    return false;
                }
                if (card.size() > 8) {
                    *fail = lineError(rec.line, 2, QStringLiteral("卡號「%1」最多 8 個字元").arg(card));
                    return false;
                }
                if (lineOfId.contains(id.toCaseFolded())) {
                    *fail = lineError(rec.line, 1, QStringLiteral("用戶ID %1 在第 %2 行已出現").arg(id).arg(lineOfId.value(id.toCaseFolded())));
                    return false;
                }
                lineOfId.insert(id.toCaseFolded(), rec.line);
                QVariantList values{name};
                for (int i = 3; i < rec.fields.size(); ++i)
                    values << rec.fields[i].trimmed();
                // For a known person the import may not change the card, only name and levels. An
                // empty card in the file is refused too when the stored one is 0012, since the two
                // texts differ; the comparison ignores case and blanks around the stored card.
                if (cardOfId.contains(id.toCaseFolded())) {
                    if (cardOfId.value(id.toCaseFolded()).trimmed().compare(card, Qt::CaseInsensitive) != 0) {
                        *fail = lineError(
                            rec.line, 2,
                            QStringLiteral("用戶ID %1 的卡號是「%2」；修改用戶ID或卡號請用 attendctl change-id").arg(id, cardOfId.value(id.toCaseFolded())));
                        return false;
                    }
                    // Turns the column list into assignments: with two levels this gives three
                    // "column = ?" parts, filled by the name and the two level values, and the ID
                    // is added as the last parameter for the WHERE.
                    QStringList sets;
                    for (const QString &c : std::as_const(setCols))
                        sets << c + QStringLiteral(" = ?");
                    if (!cn.exec(QStringLiteral("UPDATE PersInfo SET %1 WHERE EmpID = ?").arg(sets.join(QStringLiteral(", "))), values + QVariantList{id},
                                 fail))
                        return false;
                    ++counts.updated;
                    continue;
                }
                // The map also holds the cards of people added by earlier lines, so the same card
                // given to two new people in one file is caught at the second.
                if (!card.isEmpty() && idOfCard.contains(card.toCaseFolded())) {
                    *fail = lineError(rec.line, 2, QStringLiteral("卡號 %1 已屬於用戶ID %2").arg(card, idOfCard.value(card.toCaseFolded())));
                    return false;
                }
                // The 2 stands for EmpID and CardID, which setCols does not contain. With two
                // levels setCols has three entries, so five placeholders meet the five values.
                if (!cn.exec(QStringLiteral("INSERT INTO PersInfo (EmpID, CardID, %1) VALUES (%2)")
                                 .arg(setCols.join(QStringLiteral(", ")), placeholders(setCols.size() + 2)),
                             QVariantList{id, card} + values, fail))
                    return false;
                // The maps must follow each insert, since they were read before the first line and
                // later lines are checked against them.
                cardOfId.insert(id.toCaseFolded(), card);
                if (!card.isEmpty()) idOfCard.insert(card.toCaseFolded(), id);
                ++counts.added;
            }
            outcome = QStringLiteral("added=%1 updated=%2").arg(counts.added).arg(counts.updated);
            return true;
        },
        &outcome, err);
    if (!ok) return std::nullopt;
    return counts;
}

std::optional<QList<TerminalLine>> listTerminals(Connection &cn, Error *err)
{
    Error e;
    const auto rs = cn.query(QStringLiteral("SELECT MachAddr, ComX, MachDesc FROM MachineInfo ORDER BY MachAddr, ComX"));
    if (!rs.report(err)) return std::nullopt;
    QList<TerminalLine> out;
    for (const auto &r : rs->rows())
        out << TerminalLine{r[0].toInt(), r[1].toInt(), r[2].toString()};
    return out;
}

// Registers a terminal. Address and port together identify it, so the same address may be
// registered again on another port.
bool addTerminal(Connection &cn, int addr, int port, const QString &role, Error *err)
{
    QString outcome = QStringLiteral("added");
    return auditedChange(
        cn, QStringLiteral("terminals"), QStringLiteral("add %1 %2 %3").arg(addr).arg(port).arg(role), false, {QStringLiteral("MachineInfo")},
        [&](Error *e) {
            const auto held = cn.query(QStringLiteral("SELECT COUNT(*) FROM MachineInfo WHERE MachAddr = ? AND ComX = ?"), {addr, port});
            if (!held.report(e)) return false;
            if (held->field(0).toInt() > 0) {
                *e = Error(ErrUsage, QStringLiteral("機器 %1（串口 %2）已經登記").arg(addr).arg(port));
                return false;
            }
            return cn.exec(QStringLiteral("INSERT INTO MachineInfo (MachAddr, ComX, MachDesc) VALUES (?, ?, ?)"), {addr, port, role}, e);
        },
        &outcome, err);
}

bool removeTerminal(Connection &cn, int addr, int port, Error *err)
{
    QString outcome = QStringLiteral("removed");
    return auditedChange(
        cn, QStringLiteral("terminals"), QStringLiteral("remove %1 %2").arg(addr).arg(port), false, {QStringLiteral("MachineInfo")},
        [&](Error *e) {
            qint64 n = 0;
            // Whether the terminal existed is told by the number of rows deleted, so no query is
            // needed beforehand; 0 becomes a usage error and not a silent success.
            if (!cn.exec(QStringLiteral("DELETE FROM MachineInfo WHERE MachAddr = ? AND ComX = ?"), {addr, port}, e, &n)) return false;
            if (n == 0) *e = Error(ErrUsage, QStringLiteral("沒有機器 %1（串口 %2）").arg(addr).arg(port));
            return n > 0;
        },
        &outcome, err);
}

bool recordCollection(Connection &cn, const CollectRecord &r, Error *err)
{
    // Written although a signal came: the row tells of the collection it ended.
    InterruptExempt exempt;
    // A session the server dropped (a restart, pg_terminate_backend) would
    // look like a database without the table: the row goes in on a new one.
    Error probe;
    // When reopenIfLost supplies a new connection, the whole function runs again on it, including
    // the checks for table and columns. When it supplies none, the work goes on with cn.
    if (!cn.engine().sessionAnswers(cn, &probe)) {
        auto fresh = reopenIfLost(cn, probe);
        if (!fresh.report(err)) return false;
        if (*fresh) return recordCollection(**fresh, r, err);
    }
    const auto table = cn.hasTable(QStringLiteral("CollectHistory"));
    if (!table.report(err)) return false;
    if (!*table) return true; // a database without history
    const auto have = cn.columns(QStringLiteral("CollectHistory"));
    if (!have.report(err)) return false;
    // A database not yet upgraded keeps the clock and held-back counts in the outcome alone.
    Error e;
    // Names and values grow side by side from here on: each branch that adds a column must add its
    // value at the same place, as the INSERT pairs them by position.
    QStringList columns{QStringLiteral("StartedAt"), QStringLiteral("EndedAt"), QStringLiteral("MachAddr"), QStringLiteral("ComX"),
                        QStringLiteral("LinesRead"), QStringLiteral("Added"),   QStringLiteral("Outcome")};
    QVariantList values{cn.momentParam(r.started), cn.momentParam(r.ended), r.addr, r.port, r.lines, r.added, r.outcome};
    // HeldBack stands for ClockOffset as well, and the two are written together. An offset that is
    // not known goes in as a null of integer type, which keeps it apart from a measured offset of
    // 0.
    if (matchName(*have, QStringLiteral("HeldBack"))) {
        columns << QStringLiteral("ClockOffset") << QStringLiteral("HeldBack");
        values << (r.clockOffset ? QVariant(*r.clockOffset) : QVariant(QMetaType::fromType<qint64>())) << r.heldBack;
    }
    if (matchName(*have, QStringLiteral("Result"))) {
        columns << QStringLiteral("Result");
        values << r.result;
    }
    // WatchState likewise stands for StateSince. A record without a watch state leaves out these
    // columns, and FreshUntil with them, even where the table has them.
    if (matchName(*have, QStringLiteral("WatchState")) && !r.watchState.isEmpty()) {
        columns << QStringLiteral("WatchState") << QStringLiteral("StateSince");
        values << r.watchState << cn.momentParam(r.stateSince);
        if (matchName(*have, QStringLiteral("FreshUntil")) && r.freshUntil.isValid()) {
            columns << QStringLiteral("FreshUntil");
            values << cn.momentParam(r.freshUntil);
        }
    }
    const QString sql =
        QStringLiteral("INSERT INTO CollectHistory (%1) VALUES (%2)").arg(columns.join(QStringLiteral(", ")), placeholders(int(columns.size())));
    bool ok = cn.exec(sql, values, &e);
    // The session can also be lost between the probe above and this insert. The same statement is
    // then tried once more on a new connection; for any other failure reopenIfLost supplies none
    // and ok stays false.
    if (!ok) {
        // The server dropped the session: the row goes in on one of its own.
        auto fresh = reopenIfLost(cn, e);
        if (!fresh.report(err)) return false;
        if (*fresh) ok = (*fresh)->exec(sql, values, &e);
    }
    if (!ok && err) *err = e;
    return ok;
}

// Brings the row of a running watch up to date. The row is found by address, port, start time and
// the result 'live', so r.started must be the moment under which it was recorded. The number of
// rows changed is not asked for: true says that the statement ran, not that a row matched.
bool updateLiveSession(Connection &cn, const CollectRecord &r, Error *err)
{
    InterruptExempt exempt; // the last punches of a watch that is told to stop
    const auto have = cn.columns(QStringLiteral("CollectHistory"));
    if (!have.report(err)) return false;
    const bool state = matchName(*have, QStringLiteral("WatchState")).has_value();
    const bool fresh = matchName(*have, QStringLiteral("FreshUntil")).has_value();
    const bool complete = matchName(*have, QStringLiteral("CompleteTo")).has_value();
    // The order of params must follow the question marks in the SQL: four fixed values, the
    // optional ones, then the three that find the row. With the watch columns and CompleteTo but
    // no FreshUntil that makes 4 + 2 + 1 + 3 = 10.
    QVariantList params{cn.momentParam(r.ended), r.lines, r.added, r.outcome};
    if (state) params << r.watchState << cn.momentParam(r.stateSince);
    // A time that is not valid is still written, as an empty moment, so that the value of an
    // earlier update does not stay in the row.
    if (fresh) params << (r.freshUntil.isValid() ? cn.momentParam(r.freshUntil) : cn.momentParam(QDateTime()));
    if (complete) params << (r.completeTo.isValid() ? cn.momentParam(r.completeTo) : cn.momentParam(QDateTime()));
    params << r.addr << r.port << cn.momentParam(r.started);
    return cn.exec(QStringLiteral("UPDATE CollectHistory SET EndedAt = ?, LinesRead = ?, Added = ?, Outcome = ?%1%2%3 "
                                  "WHERE MachAddr = ? AND ComX = ? AND StartedAt = ? AND Result = 'live'")
                       .arg(state ? QStringLiteral(", WatchState = ?, StateSince = ?") : QString(), fresh ? QStringLiteral(", FreshUntil = ?") : QString(),
                            complete ? QStringLiteral(", CompleteTo = ?") : QString()),
                   params, err);
}

bool CollectRecord::succeeded() const
{
    // When there is a result code it alone decides; the held-back count and the outcome text are
    // looked at only for rows without one.
    if (!result.isEmpty())
        return result == QLatin1String("ok") || result == QLatin1String("no-data") || result == QLatin1String("not-cleared") ||
               result == QLatin1String("clock-zone") || result == QLatin1String("live");
    // Rows from before the result column: the final status the collection
    // reached, success or a terminal that had nothing to collect.
    const QString done = QStringLiteral("機器[%1]數據采集成功").arg(addr), empty = QStringLiteral("機器[%1]的任務處理中止。").arg(addr);
    // This must come before the comparison of the beginnings: an outcome can start with the
    // success text for its terminal and still report a 失敗 further on. Held-back records also rule
    // out success here.
    if (heldBack > 0 || outcome.contains(QStringLiteral("失敗"))) return false;
    return outcome.startsWith(done) || outcome.startsWith(empty);
}

// Reads the log, newest collection first. A negative addr means all terminals, and a limit of 0 or
// less means no limit.
std::optional<QList<CollectRecord>> collectionHistory(Connection &cn, int addr, int limit, Error *err)
{
    QList<CollectRecord> out;
    const auto table = cn.hasTable(QStringLiteral("CollectHistory"));
    if (!table.report(err)) return std::nullopt;
    // A database without the table has no history, which is an empty list and not an error.
    if (!*table) return out;
    const auto have = cn.columns(QStringLiteral("CollectHistory"));
    if (!have.report(err)) return std::nullopt;
    const bool notes = matchName(*have, QStringLiteral("HeldBack")).has_value();
    const bool result = matchName(*have, QStringLiteral("Result")).has_value();
    const bool state = matchName(*have, QStringLiteral("WatchState")).has_value();
    const bool fresh = matchName(*have, QStringLiteral("FreshUntil")).has_value();
    QString sql =
        QStringLiteral("SELECT StartedAt, EndedAt, MachAddr, ComX, LinesRead, Added, Outcome, %1, %2, %3, %4, %5 FROM CollectHistory")
            .arg(notes ? QStringLiteral("ClockOffset, HeldBack") : QStringLiteral("NULL, 0"), result ? QStringLiteral("Result") : QStringLiteral("NULL"),
                 state ? QStringLiteral("WatchState, StateSince") : QStringLiteral("NULL, NULL"), fresh ? QStringLiteral("FreshUntil") : QStringLiteral("NULL"),
                 matchName(*have, QStringLiteral("CompleteTo")) ? QStringLiteral("CompleteTo") : QStringLiteral("NULL"));
    QVariantList params;
    if (addr >= 0) {
        sql += QStringLiteral(" WHERE MachAddr = ?");
        params << addr;
    }
    // Collections with the same StartedAt are put in order by the expression from storedOrder, so
    // that the order and the cut made by LIMIT do not rest on the start time alone.
    sql += QStringLiteral(" ORDER BY StartedAt DESC, %1 DESC").arg(storedOrder(cn));
    if (limit > 0) sql += QStringLiteral(" LIMIT %1").arg(limit);
    Error e;
    const auto rs = cn.query(sql, params);
    if (!rs.report(err)) return std::nullopt;
    for (const auto &r : rs->rows()) {
        CollectRecord c{
            momentFromVariant(r[0]), momentFromVariant(r[1]), r[2].toInt(), r[3].toInt(), r[4].toLongLong(), r[5].toLongLong(), r[6].toString(), {}, 0};
        // NULL leaves the offset unset, where converting it would give 0 and look like a clock
        // that was exactly right.
        if (!r[7].isNull()) c.clockOffset = r[7].toLongLong();
        c.heldBack = r[8].toLongLong();
        // A NULL result turns into an empty text, which is what makes succeeded() judge the row by
        // its outcome text.
        c.result = r[9].toString();
        c.watchState = r[10].toString();
        if (!r[11].isNull()) c.stateSince = momentFromVariant(r[11]);
        if (!r[12].isNull()) c.freshUntil = momentFromVariant(r[12]);
        if (!r[13].isNull()) c.completeTo = momentFromVariant(r[13]);
        out << c;
    }
    return out;
}

// Gives a line of text about a terminal's latest collection. The text is empty when the database
// keeps no history and "尚未采集" when there is a history without a row for this address and port, so
// callers can tell the two apart.
Result<QString> lastCollectionText(Connection &cn, int addr, int port)
{
    const auto table = cn.hasTable(QStringLiteral("CollectHistory"));
    if (!table.ok()) return Failure{table.error()};
    if (!*table) return QString();
    // This is the same order as in collectionHistory, so both agree on which collection is the
    // latest.
    const QString order = QStringLiteral("StartedAt DESC, %1 DESC").arg(storedOrder(cn));
    const auto rs =
        cn.query(QStringLiteral("SELECT EndedAt, Outcome FROM CollectHistory WHERE MachAddr = ? AND ComX = ? ORDER BY %1 LIMIT 1").arg(order), {addr, port});
    if (!rs) return Failure{rs.error()};
    if (rs->rows().isEmpty()) return QStringLiteral("尚未采集");
    const auto &r = rs->rows().first();
    return QStringLiteral("上次采集 %1：%2").arg(momentFromVariant(r[0]).toString(QStringLiteral("yyyy-MM-dd HH:mm")), r[1].toString());
}

// Finds the cards that were used in the period but belong to nobody in PersInfo, with first and
// last use, number of records and the terminals concerned. BETWEEN includes both ends, so from and
// to may be the same day.
std::optional<QList<UnknownCard>> unknownCards(Connection &cn, const QDate &from, const QDate &to, Error *err)
{
    // How a group's distinct addresses are joined into one text differs between database engines,
    // so the engine supplies the expression; the loop below expects the addresses separated by
    // commas.
    const QString terminals = cn.engine().distinctList(QStringLiteral("r.MachAddr"));
    Error e;
    const auto rs = cn.query(QStringLiteral("SELECT r.cardid, min(r.datatime), max(r.datatime), count(*), %1 FROM InOutReco r "
                                            "WHERE r.datadate BETWEEN ? AND ? AND NOT EXISTS (SELECT 1 FROM PersInfo p WHERE p.CardID = r.cardid) "
                                            "GROUP BY r.cardid ORDER BY r.cardid")
                                 .arg(terminals),
                             {cn.dayParam(from), cn.dayParam(to)});
    if (!rs.report(err)) return std::nullopt;
    QList<UnknownCard> out;
    for (const auto &r : rs->rows()) {
        QStringList addrs = r[4].toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
        // The addresses are compared as numbers: 10,2,1 becomes 1,2,10, where a comparison of
        // texts would put 10 before 2.
        std::sort(addrs.begin(), addrs.end(), [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
        out << UnknownCard{r[0].toString(), momentFromVariant(r[1]), momentFromVariant(r[2]), r[3].toLongLong(), addrs.join(QLatin1Char(','))};
    }
    return out;
}

} // namespace att
