#include "sheetspare.h"

namespace att {

namespace {

// A table's shape as one text, equal for two tables that can stand in for
// each other; whether nothing else is bound to the table itself; whether
// this session may rename it.
struct Shape {
    bool exists = false;
    QString text;
    bool alone = false;
    bool mayRename = false;
    qint64 bytes = 0; // the table with its indexes
};

// An index's definition without its name or its table's: the same for an
// index and its copy on the other table.
const char *const kIndexDefinitionSql = "i.indisunique::text || substring(pg_get_indexdef(i.indexrelid) FROM ' USING .*')";

// Column names, types, collations, NOT NULLs and defaults in order; index
// definitions without their names; constraints without their names; the
// owner and the grants (whoever granted them).
const char *const kShapeSql = R"SQL(
SELECT c.oid = to_regclass('EmpSheet'),
  concat_ws(' | ', c.relowner::text,
    (SELECT string_agg(v, '; ' ORDER BY n) FROM (
       SELECT a.attnum AS n, concat_ws(' ', a.attname, format_type(a.atttypid, a.atttypmod), a.attcollation, a.attnotnull,
                                        pg_get_expr(d.adbin, d.adrelid)) AS v
       FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
       WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped) cols),
    (SELECT string_agg(v, '; ' ORDER BY v) FROM (
       SELECT %1 AS v FROM pg_index i WHERE i.indrelid = c.oid) idx),
    (SELECT string_agg(v, '; ' ORDER BY v) FROM (
       SELECT k.contype::text || pg_get_constraintdef(k.oid) AS v FROM pg_constraint k WHERE k.conrelid = c.oid) con),
    (SELECT string_agg(v, '; ' ORDER BY v) FROM (
       SELECT concat_ws(' ', g.grantee, g.privilege_type, g.is_grantable) AS v
       FROM aclexplode(coalesce(c.relacl, acldefault('r', c.relowner))) g) acl)),
  c.relkind = 'r' AND c.relpersistence = 'p' AND NOT c.relhastriggers AND NOT c.relhasrules AND NOT c.relrowsecurity
    AND NOT c.relhassubclass AND NOT c.relispartition
    AND NOT EXISTS (SELECT 1 FROM pg_inherits h WHERE h.inhrelid = c.oid)
    AND NOT EXISTS (SELECT 1 FROM pg_depend d JOIN pg_rewrite r ON r.oid = d.objid
                    WHERE d.classid = 'pg_rewrite'::regclass AND d.refobjid = c.oid AND r.ev_class <> c.oid)
    AND NOT EXISTS (SELECT 1 FROM pg_constraint f WHERE f.contype = 'f' AND (f.conrelid = c.oid OR f.confrelid = c.oid))
    AND NOT EXISTS (SELECT 1 FROM pg_publication_rel p WHERE p.prrelid = c.oid),
  pg_has_role(c.relowner, 'USAGE'),
  pg_total_relation_size(c.oid)
FROM pg_class c WHERE c.oid IN (to_regclass('EmpSheet'), to_regclass('EmpSheetSpare'))
)SQL";

struct Shapes {
    Shape sheet, spare;
    bool swappable() const
    {
        return sheet.exists && spare.exists && sheet.text == spare.text && sheet.alone && spare.alone && sheet.mayRename && spare.mayRename;
    }
};

// Both tables' shapes in one statement.
std::optional<Shapes> shapes(Connection &cn, Error *err)
{
    Error e;
    const auto rs = cn.query(QString::fromUtf8(kShapeSql).arg(QLatin1String(kIndexDefinitionSql)));
    if (!rs.report(err)) return std::nullopt;
    Shapes out;
    for (const auto &r : rs->rows()) {
        Shape &s = r[0].toBool() ? out.sheet : out.spare;
        s.exists = true;
        s.text = r[1].toString();
        s.alone = r[2].toBool();
        s.mayRename = r[3].toBool();
        s.bytes = r[4].toLongLong();
    }
    return out;
}

// EmpSheet's indexes paired with the spare's of the same definition, as
// quoted names, so that each keeps its name on whichever table is EmpSheet.
const char *const kIndexPairsSql = R"SQL(
WITH defs AS (
  SELECT i.indrelid AS t, c.relname, %1 AS d
  FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid
  WHERE i.indrelid IN (to_regclass('EmpSheet'), to_regclass('EmpSheetSpare'))),
x AS (SELECT t, relname, d, row_number() OVER (PARTITION BY t, d ORDER BY relname) AS k FROM defs)
SELECT quote_ident(e.relname), quote_ident(s.relname), quote_ident(left(e.relname, 50) || '_swapping')
FROM x e JOIN x s ON s.d = e.d AND s.k = e.k
WHERE e.t = to_regclass('EmpSheet') AND s.t = to_regclass('EmpSheetSpare')
)SQL";

bool swapNames(Connection &cn, Error *err)
{
    Error e;
    const auto pairs = cn.query(QString::fromUtf8(kIndexPairsSql).arg(QLatin1String(kIndexDefinitionSql)));
    if (!pairs.report(err)) return false;
    QStringList sql{QStringLiteral("ALTER TABLE EmpSheet RENAME TO EmpSheetSwapping"), QStringLiteral("ALTER TABLE EmpSheetSpare RENAME TO EmpSheet"),
                    QStringLiteral("ALTER TABLE EmpSheetSwapping RENAME TO EmpSheetSpare")};
    for (const auto &p : pairs->rows()) {
        const QString sheetIndex = p[0].toString(), spareIndex = p[1].toString(), between = p[2].toString();
        // The tables have swapped names already: the sheet's index is on the spare now.
        sql << QStringLiteral("ALTER INDEX %1 RENAME TO %2").arg(sheetIndex, between)
            << QStringLiteral("ALTER INDEX %1 RENAME TO %2").arg(spareIndex, sheetIndex)
            << QStringLiteral("ALTER INDEX %1 RENAME TO %2").arg(between, spareIndex);
    }
    for (const QString &s : sql)
        if (!cn.exec(s, {}, err)) return false;
    return true;
}

Result<bool> hasRows(Connection &cn, const QString &table)
{
    Error e;
    const auto rs = cn.query(QStringLiteral("SELECT EXISTS (SELECT 1 FROM %1)").arg(table));
    if (!rs) return Failure{rs.error()};
    return rs->rows().value(0).value(0).toBool();
}

// A spare made anew from EmpSheet: its columns, defaults, constraints and
// indexes, its owner and its grants.
bool makeSpare(Connection &cn, Error *err)
{
    static const char *const kCopyOwnerAndGrants = R"SQL(
DO $$
DECLARE g record;
BEGIN
  IF (SELECT relowner FROM pg_class WHERE oid = 'EmpSheet'::regclass) <> (SELECT relowner FROM pg_class WHERE oid = 'EmpSheetSpare'::regclass) THEN
    EXECUTE format('ALTER TABLE EmpSheetSpare OWNER TO %I', (SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = 'EmpSheet'::regclass));
  END IF;
  FOR g IN SELECT x.privilege_type AS what, x.is_grantable AS passed,
                  CASE WHEN x.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(pg_get_userbyid(x.grantee)) END AS who
           FROM pg_class c, aclexplode(c.relacl) x WHERE c.oid = 'EmpSheet'::regclass AND x.grantee <> c.relowner
  LOOP
    EXECUTE format('GRANT %s ON EmpSheetSpare TO %s%s', g.what, g.who, CASE WHEN g.passed THEN ' WITH GRANT OPTION' ELSE '' END);
  END LOOP;
END $$
)SQL";
    return cn.engine().lockTable(cn, QStringLiteral("EmpSheet"), QStringLiteral("ACCESS SHARE"), err) &&
           cn.exec(QStringLiteral("DROP TABLE IF EXISTS EmpSheetSpare"), {}, err) &&
           cn.exec(QStringLiteral("CREATE TABLE EmpSheetSpare (LIKE EmpSheet INCLUDING ALL)"), {}, err) &&
           cn.exec(QString::fromUtf8(kCopyOwnerAndGrants), {}, err);
}

} // namespace

std::optional<SheetSwap> emptySheetForRun(Connection &cn, Error *err)
{
    SheetSwap out;
    const auto truncateInPlace = [&]() -> std::optional<SheetSwap> {
        out.spareWanted = true;
        if (!cn.exec(QStringLiteral("TRUNCATE EmpSheet"), {}, err)) return std::nullopt;
        return out;
    };
    const auto there = cn.hasTable(QStringLiteral("EmpSheetSpare"));
    if (!there.report(err)) return std::nullopt;
    if (!*there) return truncateInPlace();
    // The spare is locked before its shape is read: a tidy making it anew
    // finishes first.
    if (!cn.engine().lockTable(cn, QStringLiteral("EmpSheetSpare"), QStringLiteral("ACCESS EXCLUSIVE"), err)) return std::nullopt;
    const auto both = shapes(cn, err);
    if (!both) return std::nullopt;
    if (!both->swappable()) return truncateInPlace();
    // A spare its tidy never emptied (a tidy that failed or is still to come)
    // is emptied here: the run's rows go into an empty table.
    const auto full = hasRows(cn, QStringLiteral("EmpSheetSpare"));
    if (!full.report(err)) return std::nullopt;
    if (*full && !cn.exec(QStringLiteral("TRUNCATE EmpSheetSpare"), {}, err)) return std::nullopt;
    out.asideBytes = both->sheet.bytes;
    if (!swapNames(cn, err)) return std::nullopt;
    out.swapped = true;
    return out;
}

bool tidySheetSpare(Connection &cn, const SheetSwap &run, int lockWaitMs, Error *err)
{
    if (cn.engine().traits.deleteAllIsCheap) return true; // no spare: the sheet is emptied in place
    Transaction tx(cn);
    if (!tx.begin(err) || !cn.exec(QStringLiteral("SET LOCAL lock_timeout = %1").arg(std::max(1, lockWaitMs)), {}, err)) return false;
    // Whatever is under the spare's name once it is locked is never the
    // sheet: truncating it frees only rows a run has put aside.
    const auto freeSpare = [&] {
        if (!cn.engine().lockTable(cn, QStringLiteral("EmpSheetSpare"), QStringLiteral("ACCESS EXCLUSIVE"), err)) return false;
        const auto full = hasRows(cn, QStringLiteral("EmpSheetSpare"));
        if (!full.report(err)) return false;
        return (!*full || cn.exec(QStringLiteral("TRUNCATE EmpSheetSpare"), {}, err)) && tx.commit(err);
    };
    // Right after a swap the spare exists and fits.
    if (run.swapped) return freeSpare();
    const auto both = shapes(cn, err);
    if (!both) return false;
    if (both->swappable()) return freeSpare();
    // No spare, or one that no longer fits: made anew, unless EmpSheet
    // cannot move (bound to something, or not this session's to rename).
    if (!both->sheet.exists || !both->sheet.alone || !both->sheet.mayRename) return tx.commit(err);
    return makeSpare(cn, err) && tx.commit(err);
}

} // namespace att
