// attendctl: Keeping the database: check, upgrade, the audit log, purging raw records.
#include "command.h"

#include "common/core/clock.h"
#include "common/core/demo.h"
#include "common/core/paths.h"
#include "common/core/schema.h"
#include "common/core/site.h"

#include "common/core/audit.h"
#include "common/core/dbcheck.h"
#include "gatewatch/core/records.h"

namespace att::ctl {

namespace {

// init and demo are all or nothing: stopped half-way, they leave the
// database as it was.
int cmdInit(Context &ctx, const Args &)
{
    Error e;
    Transaction tx(*ctx.cn);
    // With the field dictionary and catalogue of the tables it creates, so a
    // site set up from empty has its tree levels and its key change.
    if (!tx.begin(&e) || !createSchema(*ctx.cn, &e) || !writeBaseCatalogue(*ctx.cn, &e) || !tx.commit(&e)) return failWith(e);
    out(QStringLiteral("schema created"));
    return 0;
}

int cmdDemo(Context &ctx, const Args &a)
{
    Error e;
    Transaction tx(*ctx.cn);
    if (!tx.begin(&e) || !createSchema(*ctx.cn, &e)) return failWith(e);
    DemoOptions opt;
    opt.today = Clock::today();
    if (a.has(QStringLiteral("staff"))) opt.staff = a.value(QStringLiteral("staff")).toInt();
    if (opt.staff < 1 || opt.staff > 200000) {
        err(QStringLiteral("--staff 須在 1 到 200000 之間"));
        return 2;
    }
    if (!a.has(QStringLiteral("no-terminals"))) opt.terminalDir = dataDir() + QStringLiteral("/terminals");
    ProgressBar bar(QStringLiteral("demo"));
    opt.progress = [&bar](int d, int t) { bar.update(d, t); };
    if (!populateDemo(*ctx.cn, opt, &e) || !tx.commit(&e)) return failWith(e);
    const auto counts = tableRowCounts(*ctx.cn, &e);
    if (e) return failWith(e);
    for (const auto &[t, n] : counts) out(QStringLiteral("%1 rows=%2").arg(t).arg(n));
    return 0;
}


int cmdCheck(Context &ctx, const Args &)
{
    Error e;
    const auto findings = checkDatabase(*ctx.cn, &e);
    if (!findings) return failWith(e);
    if (findings->isEmpty()) out(QStringLiteral("ok"));
    bool serious = false;
    for (const Finding &f : *findings) {
        out(f.text);
        serious = serious || f.serious;
    }
    return serious ? 1 : 0;
}

int cmdUpgrade(Context &ctx, const Args &a)
{
    Error e;
    const auto changes = upgradeDatabase(*ctx.cn, a.has(QStringLiteral("yes")), &e);
    if (!changes) return failWith(e);
    if (changes->isEmpty()) out(QStringLiteral("ok"));
    for (const QString &c : *changes) out(c);
    return 0;
}

int cmdLog(Context &ctx, const Args &a)
{
    QDate since;
    if (a.has(QStringLiteral("since"))) {
        since = parseIsoDay(a.value(QStringLiteral("since")));
        if (!since.isValid()) {
            err(QStringLiteral("--since：「%1」不是 YYYY-MM-DD 形式的日期").arg(a.value(QStringLiteral("since"))));
            return 2;
        }
    }
    bool ok = true;
    const int limit = a.has(QStringLiteral("limit")) ? a.value(QStringLiteral("limit")).toInt(&ok) : 0;
    if (!ok || limit < 0) {
        err(QStringLiteral("--limit 須為正整數"));
        return 2;
    }
    Error e;
    const auto entries = readAudit(*ctx.cn, since, limit, &e);
    if (!entries) return failWith(e);
    for (const AuditEntry &x : *entries) out(tsvLine({momentText(x.at), x.who, x.action, x.given, x.outcome}));
    return 0;
}

int cmdPurge(Context &ctx, const Args &a)
{
    QDate from, to;
    if (!dayRange(a, &from, &to)) return 2;
    Error e;
    if (!a.has(QStringLiteral("yes"))) {
        const auto n = countRawRecords(*ctx.cn, from, to, &e);
        if (!n) return failWith(e);
        out(QStringLiteral("would delete=%1").arg(*n));
        return 0;
    }
    const auto n = deleteRawRecords(*ctx.cn, from, to, &e);
    if (!n) return failWith(e);
    out(QStringLiteral("deleted=%1").arg(*n));
    return 0;
}

const bool registered90 = registerCommand(Command{{QStringLiteral("check"), QStringLiteral("check"),
                  QStringLiteral("compares the database with what the suite relies on; exit 1 when a finding makes results wrong"), {}},
                 cmdCheck}, 90);
const bool registered100 = registerCommand(Command{{QStringLiteral("upgrade"), QStringLiteral("upgrade [--yes]"),
                  QStringLiteral("adds the unique punch index (duplicates removed first, the first stored kept) and missing indexes, in one transaction"),
                  {{QStringLiteral("yes"), false, QStringLiteral("really change the database; without it only says what it would do")}}},
                 cmdUpgrade}, 100);
const bool registered160 = registerCommand(Command{{QStringLiteral("log"), QStringLiteral("log [--since D] [--limit N]"), QStringLiteral("the audit log of every change to the data, newest first"),
                  {{QStringLiteral("since"), true, QStringLiteral("first day, YYYY-MM-DD")}, {QStringLiteral("limit"), true, QStringLiteral("at most this many entries")}}},
                 cmdLog}, 160);
const bool registered180 = registerCommand(Command{{QStringLiteral("purge"), QStringLiteral("purge --from D --to D [--yes]"),
                  QStringLiteral("deletes the raw punch records of the range; without --yes only counts them"),
                  {fromOption(), toOption(), {QStringLiteral("yes"), false, QStringLiteral("really delete")}}},
                 cmdPurge}, 180);
const bool registered10 = registerCommand(Command{{QStringLiteral("init"), QStringLiteral("init"), QStringLiteral("creates the schema in an empty database"), {}, 0, 0},
                                                 cmdInit, true, true},
                                         10);
const bool registered20 = registerCommand(Command{{QStringLiteral("demo"), QStringLiteral("demo [--staff N] [--no-terminals]"),
                                                  QStringLiteral("init plus a demo installation: company, units, staff, terminals, a month of punches"),
                                                  {{QStringLiteral("staff"), true, QStringLiteral("number of staff (default 120)")},
                                                   {QStringLiteral("no-terminals"), false, QStringLiteral("write no terminal memories for the simulator")}},
                                                  0, 0},
                                          cmdDemo, true, true},
                                  20);

} // namespace

} // namespace att::ctl
