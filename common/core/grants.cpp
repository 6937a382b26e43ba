// What a PostgreSQL role may do on a site: the least each kind of work
// needs, given in one audited transaction and checked afterwards against
// what the server really granted (a grantor without the right to grant gets
// a warning from the server, not an error).
#include "site.h"
#include "auditedchange.h"
#include "schema.h"

#include <QHash>

#include <algorithm>

namespace att {

namespace {

QString workName(GrantFor work)
{
    switch (work) {
    case GrantFor::Collect:
        return QStringLiteral("collect");
    case GrantFor::Watch:
        return QStringLiteral("watch");
    case GrantFor::Clerk:
        break;
    }
    return QStringLiteral("clerk");
}

// Tables no role but the owner changes beyond adding rows: the log, the
// collections' history, the site's set-up and the catalogue. A clerk's key
// change does not reach them even where the catalogue lists them.
bool setUpOrLog(const QString &table)
{
    static const QStringList kept{QStringLiteral("auditlog"), QStringLiteral("collecthistory"), QStringLiteral("machineinfo"),  QStringLiteral("dict_pub"),
                                  QStringLiteral("tablea"),   QStringLiteral("tableinfo"),      QStringLiteral("unitdaystart"), QStringLiteral("summaryrun")};
    return kept.contains(table.toLower());
}

struct Want {
    QString table; // as the schema names it, qualified and quoted
    QString right; // SELECT, INSERT, ...
};

// The rights of one kind of work, by the suite's table names (lower case).
QHash<QString, QStringList> rightsOf(GrantFor work, const QStringList &catalogued)
{
    QHash<QString, QStringList> r;
    const auto add = [&](const QString &table, const QStringList &rights) {
        QStringList &have = r[table.toLower()];
        for (const QString &x : rights)
            if (!have.contains(x)) have << x;
    };
    const QStringList ins{QStringLiteral("INSERT")};
    if (work == GrantFor::Clerk) {
        // The summary rewrites the sheet (emptied at once) and tells its run;
        // the import, the collections and the purge write the raw records;
        // the key change rewrites the catalogued tables.
        for (const QString &t : {QStringLiteral("EmpSheet"), QStringLiteral("EmpSheetSpare")})
            add(t, {QStringLiteral("INSERT"), QStringLiteral("DELETE"), QStringLiteral("TRUNCATE")});
        add(QStringLiteral("SummaryRun"), ins);
        add(QStringLiteral("InOutReco"), {QStringLiteral("INSERT"), QStringLiteral("DELETE")});
        add(QStringLiteral("HeldBackReco"), {QStringLiteral("INSERT"), QStringLiteral("UPDATE")});
        add(QStringLiteral("CollectHistory"), ins);
        // Corrections: marks added, a void taken back, a day accepted.
        add(QStringLiteral("PunchMark"), {QStringLiteral("INSERT"), QStringLiteral("DELETE")});
        add(QStringLiteral("DayAccept"), ins);
        for (const QString &t : catalogued)
            if (!setUpOrLog(t)) add(t, {QStringLiteral("UPDATE"), QStringLiteral("DELETE")});
    } else {
        add(QStringLiteral("InOutReco"), ins);
        add(QStringLiteral("HeldBackReco"), {QStringLiteral("INSERT"), QStringLiteral("UPDATE")});
        // The watch keeps its session's row up to date; a collection only adds its own.
        add(QStringLiteral("CollectHistory"), work == GrantFor::Watch ? QStringList{QStringLiteral("INSERT"), QStringLiteral("UPDATE")} : ins);
    }
    add(QStringLiteral("AuditLog"), ins);
    return r;
}

// The role may be given rights at all: not one of the server's own, not a
// superuser, not the owner of the site's tables (nor one of its members).
Result<bool> checkGrantee(Connection &cn, const QString &role, const QString &aTable)
{
    if (role.startsWith(QLatin1String("pg_"), Qt::CaseInsensitive))
        return Failure{Error(ErrUsage, QStringLiteral("「%1」是 PostgreSQL 內建的角色：grant 只給網站自己的角色權限").arg(oneLine(role)))};
    const auto known = cn.query(QStringLiteral("SELECT r.rolsuper, pg_get_userbyid(c.relowner), pg_has_role(r.oid, c.relowner, 'MEMBER') "
                                               "FROM pg_roles r, pg_class c WHERE r.rolname = ? AND c.oid = to_regclass(?)"),
                                {role, aTable});
    if (!known) return Failure{known.error()};
    if (known->rows().isEmpty())
        return Failure{Error(ErrUsage, QStringLiteral("沒有名為「%1」的角色：先以 CREATE ROLE %2 LOGIN 建立").arg(oneLine(role), cn.quoteIdent(role)))};
    const auto &row = known->rows().first();
    if (row[0].toBool()) return Failure{Error(ErrUsage, QStringLiteral("角色「%1」是超級使用者，本來就不受權限限制：請給一個一般的角色").arg(oneLine(role)))};
    if (row[2].toBool())
        return Failure{Error(
            ErrUsage,
            QStringLiteral("角色「%1」是網站資料表的擁有者（%2）或其成員，本來就擁有一切權限：請給一個一般的角色").arg(oneLine(role), row[1].toString()))};
    return true;
}

struct Plan {
    QStringList sql;
    QList<Want> wanted;
    QString sequence; // the audit log's, qualified; empty when there is none
};

Result<Plan> planGrant(Connection &cn, const QString &role, GrantFor work)
{
    if (!cn.engine().traits.serverSession)
        return Failure{Error(ErrUsage, QStringLiteral("grant 只用於 PostgreSQL：SQLite 資料庫的權限就是檔案 %1 的權限").arg(cn.url().path))};
    const auto schema = cn.query(QStringLiteral("SELECT current_schema()"));
    if (!schema) return Failure{schema.error()};
    const QString s = cn.quoteIdent(schema->field(0).toString()), r = cn.quoteIdent(role);
    QStringList catalogued;
    if (work == GrantFor::Clerk) {
        const auto listed = cn.query(QStringLiteral("SELECT TableName FROM TableA"));
        if (!listed) return Failure{listed.error()};
        for (const auto &row : listed->rows())
            catalogued << row[0].toString();
    }
    // Each table as the schema names it, where it is there.
    QHash<QString, QString> real; // lower-case name: qualified
    QStringList named = schemaTables() + ownTables() + catalogued;
    named << QStringLiteral("EmpSheetSpare");
    for (const QString &t : std::as_const(named)) {
        const auto named = cn.tableNamed(t);
        if (!named.ok()) return Failure{named.error()};
        if (*named) real.insert((**named).toLower(), s + QLatin1Char('.') + cn.quoteIdent(**named));
    }
    if (!real.contains(QStringLiteral("persinfo")))
        return Failure{Error(ErrNoSuchTable, QStringLiteral("資料庫 %1 沒有 PersInfo 表：先以 attendctl init 建立網站").arg(cn.url().display()))};
    const auto grantee = checkGrantee(cn, role, real.value(QStringLiteral("persinfo")));
    if (!grantee.ok()) return Failure{grantee.error()};

    Plan plan;
    QStringList all = real.values();
    all.sort();
    // Whatever the role had before goes first: a second grant for lesser
    // work leaves the lesser rights, not both.
    plan.sql << QStringLiteral("REVOKE ALL ON %1 FROM %2").arg(all.join(QStringLiteral(", ")), r) << QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2").arg(s, r)
             << QStringLiteral("GRANT SELECT ON %1 TO %2").arg(all.join(QStringLiteral(", ")), r);
    for (const QString &t : std::as_const(all))
        plan.wanted << Want{t, QStringLiteral("SELECT")};
    const auto rights = rightsOf(work, catalogued);
    QStringList tables = rights.keys();
    tables.sort();
    for (const QString &t : std::as_const(tables)) {
        if (!real.contains(t)) continue;
        const QString q = real.value(t);
        plan.sql << QStringLiteral("GRANT %1 ON %2 TO %3").arg(rights.value(t).join(QStringLiteral(", ")), q, r);
        for (const QString &x : rights.value(t))
            plan.wanted << Want{q, x};
    }
    const auto sequence = cn.query(QStringLiteral("SELECT count(*) FROM pg_class WHERE relkind = 'S' AND relname = 'auditlog_logid_seq' "
                                                  "AND relnamespace = to_regnamespace(current_schema())"));
    if (!sequence) return Failure{sequence.error()};
    if (sequence->field(0).toInt() > 0) {
        plan.sequence = s + QStringLiteral(".auditlog_logid_seq");
        plan.sql << QStringLiteral("GRANT USAGE, SELECT ON SEQUENCE %1 TO %2").arg(plan.sequence, r);
    }
    return plan;
}

// What the server did not grant of the plan: one "TABLE: RIGHT" each.
Result<QStringList> notGranted(Connection &cn, const QString &role, const Plan &plan)
{
    QStringList missing;
    for (const Want &w : plan.wanted) {
        const auto has = cn.query(QStringLiteral("SELECT has_table_privilege(?, ?, ?)"), {role, w.table, w.right});
        if (!has) return Failure{has.error()};
        if (!has->field(0).toBool()) missing << QStringLiteral("%1 的 %2").arg(w.table, w.right);
    }
    if (!plan.sequence.isEmpty()) {
        const auto has = cn.query(QStringLiteral("SELECT has_sequence_privilege(?, ?, 'USAGE')"), {role, plan.sequence});
        if (!has) return Failure{has.error()};
        if (!has->field(0).toBool()) missing << QStringLiteral("%1 的 USAGE").arg(plan.sequence);
    }
    return missing;
}

} // namespace

std::optional<GrantFor> grantForNamed(const QString &name)
{
    if (name == QLatin1String("collect")) return GrantFor::Collect;
    if (name == QLatin1String("watch")) return GrantFor::Watch;
    if (name == QLatin1String("clerk")) return GrantFor::Clerk;
    return std::nullopt;
}

Result<QStringList> grantStatements(Connection &cn, const QString &role, GrantFor work)
{
    const auto plan = planGrant(cn, role, work);
    if (!plan) return Failure{plan.error()};
    return plan->sql;
}

Result<QStringList> grantRole(Connection &cn, const QString &role, GrantFor work)
{
    const auto plan = planGrant(cn, role, work);
    if (!plan) return Failure{plan.error()};
    const QString given = QStringLiteral("--role %1 --for %2").arg(role, workName(work));
    QString outcome = QStringLiteral("statements=%1").arg(plan->sql.size());
    Error e;
    const bool ok = auditedChange(
        cn, QStringLiteral("grant"), given, false, {},
        [&](Error *err) {
            (void)cn.takeWarnings();
            for (const QString &stmt : plan->sql)
                if (!cn.exec(stmt, {}, err)) return false;
            // A grantor without the right to grant gets only a warning from
            // the server: what was given is asked back before it counts.
            QStringList warned = cn.takeWarnings();
            // The grant's own warning says more than the revoke's before it.
            std::stable_partition(warned.begin(), warned.end(), [](const QString &w) { return w.contains(QLatin1String("granted")); });
            const auto missing = notGranted(cn, role, *plan);
            if (!missing.report(err)) return false;
            if (missing->isEmpty()) return true;
            if (err)
                *err = Error(ErrDatabase, QStringLiteral("伺服器沒有授予角色「%1」%2 項權限（例如 %3）：執行 grant 的角色 %4 不能授予它沒有授予權的權限，"
                                                         "請以網站資料表的擁有者執行%5")
                                              .arg(oneLine(role))
                                              .arg(missing->size())
                                              .arg(missing->first(), cn.url().user.isEmpty() ? QStringLiteral("（目前的角色）") : cn.url().user,
                                                   warned.isEmpty() ? QString() : QStringLiteral("（伺服器的警告：%1）").arg(oneLine(warned.first()))));
            return false;
        },
        &outcome, &e);
    if (!ok) return Failure{e};
    return plan->sql;
}

Result<QStringList> regrantRecorded(Connection &cn, QStringList *problems)
{
    QStringList done;
    if (!cn.engine().traits.serverSession) return done;
    const auto has = cn.hasTable(QStringLiteral("AuditLog"));
    if (!has.ok()) return Failure{has.error()};
    if (!*has) return done;
    // The site's own record of its roles: the last successful grant of each.
    const auto rs = cn.query(QStringLiteral("SELECT Given FROM AuditLog WHERE Action = 'grant' AND Outcome LIKE 'ok%' ORDER BY LogID"));
    if (!rs) return Failure{rs.error()};
    QStringList roles;
    QHash<QString, GrantFor> last;
    for (const auto &r : rs->rows()) {
        const QStringList w = r[0].toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const qsizetype role = w.indexOf(QStringLiteral("--role")), work = w.indexOf(QStringLiteral("--for"));
        if (role < 0 || work < 0 || role + 1 >= w.size() || work + 1 >= w.size()) continue;
        const auto kind = grantForNamed(w[work + 1]);
        if (!kind) continue;
        if (!last.contains(w[role + 1])) roles << w[role + 1];
        last.insert(w[role + 1], *kind);
    }
    for (const QString &role : std::as_const(roles)) {
        const auto known = cn.query(QStringLiteral("SELECT count(*) FROM pg_roles WHERE rolname = ?"), {role});
        if (!known) return Failure{known.error()};
        const QString given = QStringLiteral("--role %1 --for %2").arg(role, workName(last.value(role)));
        if (known->field(0).toInt() == 0) {
            if (problems) *problems << QStringLiteral("角色 %1 不在這台伺服器上，沒有再授權（%2）").arg(oneLine(role), given);
            continue;
        }
        const auto granted = grantRole(cn, role, last.value(role));
        if (!granted) {
            if (problems) *problems << QStringLiteral("無法再授權 %1：%2").arg(given, oneLine(granted.error().text));
            continue;
        }
        done << given;
    }
    return done;
}

} // namespace att
