// attendctl: Keeping the database: check, upgrade, the audit log, purging raw records.
#include "command.h"

#include "common/core/clock.h"
#include "common/core/demo.h"
#include "common/core/paths.h"
#include "common/core/schema.h"
#include "common/core/site.h"
#include "gatewatch/core/terminal.h"

#include "common/core/audit.h"
#include "common/core/dbcheck.h"
#include "common/core/dburl.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <sys/stat.h>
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
    Format format;
    if (!formatOf(a, &format)) return 2;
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
    Listing list(format, {QStringLiteral("at"), QStringLiteral("who"), QStringLiteral("action"), QStringLiteral("given"), QStringLiteral("outcome")});
    for (const AuditEntry &x : *entries) list.row({momentText(x.at), x.who, x.action, x.given, x.outcome});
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

int cmdStatus(Context &ctx, const Args &)
{
    // What this machine uses and whether it works, one line each; exit 1
    // when the database does not answer.
    const DbUrlChoice choice = chooseDbUrl(ctx.dbOverride);
    out(QStringLiteral("database: %1").arg(redactedAddress(choice.text)));
    out(QStringLiteral("from: %1").arg(choice.source == QLatin1String("default") ? QStringLiteral("default (no --db, ATTENDANCE_DB or database.ini)")
                                                                                    : choice.source));
    if (!choice.problem.isEmpty()) err(choice.problem);
    Error e;
    ctx.cn = Connection::open(choice.text, &e);
    if (!ctx.cn) {
        out(QStringLiteral("answers: no (%1)").arg(oneLine(e.text)));
        return 1;
    }
    out(QStringLiteral("answers: yes"));
    const auto findings = checkDatabase(*ctx.cn, &e);
    if (!findings) {
        out(QStringLiteral("check: failed (%1)").arg(oneLine(e.text)));
    } else {
        qsizetype serious = 0;
        for (const Finding &f : *findings) serious += f.serious ? 1 : 0;
        out(findings->isEmpty() ? QStringLiteral("check: ok")
                                : QStringLiteral("check: %1 finding(s), %2 serious (attendctl check)").arg(findings->size()).arg(serious));
    }
    out(QStringLiteral("source folder: %1").arg(QFileInfo(sourceRecordSetPath()).absolutePath()));
    const QString terminalsIni = locateSettingsFile(QStringLiteral("terminals.ini"));
    out(QStringLiteral("terminal settings: %1").arg(terminalsIni.isEmpty() ? QStringLiteral("none (the simulator link)") : terminalsIni));
    const auto states = inOutTerminalStates(*ctx.cn, &e);
    if (!states) {
        out(QStringLiteral("terminals: unknown (%1)").arg(oneLine(e.text)));
        return 0;
    }
    for (const TerminalState &s : *states)
        out(QStringLiteral("terminal %1 port %2: last successful collection %3")
                .arg(s.terminal.addr)
                .arg(s.terminal.comX)
                .arg(s.lastSuccess ? momentText(s.lastSuccess->ended) : QStringLiteral("never")));
    return 0;
}

int cmdBackup(Context &ctx, const Args &a)
{
    const QString target = a.positional.value(0);
    if (QFileInfo::exists(target)) {
        err(QStringLiteral("%1 已存在：備份不會覆寫檔案，請另取一個名稱").arg(target));
        return 1;
    }
    Error e;
    if (ctx.cn->isSqlite()) {
        // A consistent copy taken while others go on working: SQLite writes
        // the database as one transaction sees it into a new, private file.
        {
            QFile f(target);
            if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                err(QStringLiteral("無法建立 %1：%2").arg(target, f.errorString()));
                return 1;
            }
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
        if (!ctx.cn->exec(QStringLiteral("VACUUM INTO ?"), {QFileInfo(target).absoluteFilePath()}, &e)) {
            QFile::remove(target);
            return failWith(e);
        }
        out(target);
        return 0;
    }
    // PostgreSQL: pg_dump's custom format (pg_restore reads it), over the
    // same connection settings; the password only through the environment.
    const QString pgDump = QStandardPaths::findExecutable(QStringLiteral("pg_dump"));
    if (pgDump.isEmpty()) {
        err(QStringLiteral("找不到 pg_dump：請安裝 postgresql-client（apt install postgresql-client）後再備份"));
        return 1;
    }
    const DbUrl &u = ctx.cn->url();
    QStringList conninfo;
    if (!u.host.isEmpty()) conninfo << libpqSetting(QStringLiteral("host"), u.host);
    if (u.port) conninfo << libpqSetting(QStringLiteral("port"), QString::number(u.port));
    if (!u.user.isEmpty()) conninfo << libpqSetting(QStringLiteral("user"), u.user);
    conninfo << libpqSetting(QStringLiteral("dbname"), u.dbname);
    for (const auto &[k, v] : u.options) conninfo << libpqSetting(k, v);
    QStringList args{QStringLiteral("--format=custom"), QStringLiteral("--no-password"), QStringLiteral("--file=") + target,
                     QStringLiteral("--dbname=") + conninfo.join(QLatin1Char(' '))};
    if (!u.schema.isEmpty()) args << QStringLiteral("--schema=") + u.schema;
    QProcess dump;
    dump.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const mode_t old = ::umask(077); // the dump holds staff data: its owner's alone
    dump.start(pgDump, args);
    const bool started = dump.waitForStarted();
    ::umask(old);
    if (!started || !dump.waitForFinished(-1) || dump.exitStatus() != QProcess::NormalExit || dump.exitCode() != 0) {
        err(QStringLiteral("pg_dump 沒有完成備份（結束碼 %1）").arg(dump.exitCode()));
        QFile::remove(target);
        return 1;
    }
    out(target);
    return 0;
}

const bool registered185 = registerCommand(Command{{QStringLiteral("backup"), QStringLiteral("backup FILE"),
                  QStringLiteral("a consistent copy of the database, taken while others work: SQLite's own copy, or pg_dump's custom format"), {}, 1, 1},
                 cmdBackup}, 185);
const bool registered85 = registerCommand(Command{{QStringLiteral("status"), QStringLiteral("status"),
                  QStringLiteral("the database in use and where that setting came from, whether it answers, check's verdict, the Source folder, the terminal settings and each terminal's last successful collection")},
                 cmdStatus, false}, 85);
const bool registered90 = registerCommand(Command{{QStringLiteral("check"), QStringLiteral("check"),
                  QStringLiteral("compares the database with what the suite relies on; exit 1 when a finding makes results wrong"), {}},
                 cmdCheck}, 90);
const bool registered100 = registerCommand(Command{{QStringLiteral("upgrade"), QStringLiteral("upgrade [--yes]"),
                  QStringLiteral("adds the unique punch index (duplicates removed first, the first stored kept) and missing indexes, in one transaction"),
                  {{QStringLiteral("yes"), false, QStringLiteral("really change the database; without it only says what it would do")}}},
                 cmdUpgrade}, 100);
const bool registered160 = registerCommand(Command{{QStringLiteral("log"), QStringLiteral("log [--since D] [--limit N] [--format F]"), QStringLiteral("the audit log of every change to the data, newest first"),
                  {{QStringLiteral("since"), true, QStringLiteral("first day, YYYY-MM-DD")}, {QStringLiteral("limit"), true, QStringLiteral("at most this many entries")}, formatOption()}},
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
