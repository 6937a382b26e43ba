// attendctl: the suite's work from the command line, over the same core
// libraries as the desktop programs.
#include "version.h"
#include "cli.h"

#include "common/core/clock.h"
#include "common/core/days.h"
#include "common/core/db.h"
#include "common/core/demo.h"
#include "common/core/paths.h"
#include "common/core/schema.h"
#include "common/core/site.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace att;

namespace {

void out(const QString &line) { std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout); }
// One line on stderr, whatever the message carries (a path or a value with a
// line end or a NUL in it).
void err(const QString &line) { std::fputs((QStringLiteral("attendctl: ") + oneLine(line) + QLatin1Char('\n')).toUtf8().constData(), stderr); }

struct Context {
    QString dbOverride;
    std::unique_ptr<Connection> cn;
};

using Handler = int (*)(Context &, const Args &);

struct Command {
    CommandSpec spec;
    Handler run;
    bool needsDb = true;
    bool createDb = false;
};

int failWith(const Error &e)
{
    err(e.text);
    return 1;
}

// --- init / demo -----------------------------------------------------------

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

QList<Command> &commands();

QString mainUsage()
{
    QString s = QStringLiteral(
        "usage: attendctl [--db URL] COMMAND [OPTIONS]\n\n"
        "The attendance suite's work from the command line.\n\n"
        "--db URL   the database: sqlite:/path/file.db, a bare path, or\n"
        "           postgresql://user@host:port/dbname (password from ~/.pgpass or PGPASSWORD).\n"
        "           Without it: ATTENDANCE_DB, then the key url of %1,\n"
        "           then %2.\n\ncommands:\n")
                    .arg(settingsFilePath(), defaultSqlitePath());
    for (const Command &c : commands()) s += QStringLiteral("  %1\n      %2\n").arg(c.spec.synopsis, c.spec.summary);
    s += QStringLiteral("\n'attendctl COMMAND --help' describes a command's options.\n");
    return s;
}

} // namespace

// Further commands register here.
void registerMoreCommands(QList<Command> &list);

namespace {
QList<Command> &commands()
{
    static QList<Command> list = [] {
        QList<Command> l;
        l << Command{{QStringLiteral("init"), QStringLiteral("init"), QStringLiteral("creates the schema in an empty database"), {}, 0, 0},
                     cmdInit, true, true};
        l << Command{{QStringLiteral("demo"), QStringLiteral("demo [--staff N] [--no-terminals]"),
                      QStringLiteral("init plus a demo installation: company, units, staff, terminals, a month of punches"),
                      {{QStringLiteral("staff"), true, QStringLiteral("number of staff (default 120)")},
                       {QStringLiteral("no-terminals"), false, QStringLiteral("write no terminal memories for the simulator")}},
                      0, 0},
                     cmdDemo, true, true};
        registerMoreCommands(l);
        return l;
    }();
    return list;
}
} // namespace

#include "commands.inc"

int main(int argc, char **argv)
{
    att::settleLocalTimeZone();
    // A file size limit makes a write fail with an error we can report,
    // rather than ending the process in the middle of a transaction.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ctrl-C or a stop request cancels the running statement on the server.
    installInterruptHandlers();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("attendctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ATTENDANCE_VERSION));
    const QStringList argsIn = app.arguments().mid(1);
    Context ctx;
    // The command: the first argument that is neither a global option nor
    // the value of --db. Global options may stand before or after it.
    const Command *cmd = nullptr;
    QStringList rest;
    bool wantHelp = false, wantVersion = false, optionsEnded = false;
    for (qsizetype i = 0; i < argsIn.size(); ++i) {
        const QString &a = argsIn[i];
        if (!cmd && !optionsEnded) {
            if (a == QLatin1String("--help") || a == QLatin1String("-h")) { wantHelp = true; continue; }
            if (a == QLatin1String("--version") || a == QLatin1String("-v")) { wantVersion = true; continue; }
            if (a == QLatin1String("--db") || a.startsWith(QLatin1String("--db="))) {
                if (a == QLatin1String("--db") && i + 1 >= argsIn.size()) {
                    err(QStringLiteral("--db 需要資料庫位置"));
                    std::fputs(mainUsage().toUtf8().constData(), stderr);
                    return 2;
                }
                ctx.dbOverride = a == QLatin1String("--db") ? argsIn[++i] : a.mid(5);
                continue;
            }
            if (a == QLatin1String("--")) { optionsEnded = true; continue; }
            if (a.startsWith(QLatin1Char('-'))) {
                err(QStringLiteral("不認識的選項 %1").arg(a));
                std::fputs(mainUsage().toUtf8().constData(), stderr);
                return 2;
            }
        }
        if (!cmd) {
            for (const Command &c : commands())
                if (c.spec.name == a) cmd = &c;
            if (!cmd) {
                err(QStringLiteral("不認識的命令「%1」").arg(a));
                std::fputs(mainUsage().toUtf8().constData(), stderr);
                return 2;
            }
            continue;
        }
        rest << a;
    }
    if (wantVersion && !cmd) {
        std::printf("attendctl %s\n", ATTENDANCE_VERSION);
        return 0;
    }
    if (!cmd) {
        std::fputs(mainUsage().toUtf8().constData(), wantHelp ? stdout : stderr);
        return wantHelp ? 0 : 2;
    }
    if (wantHelp) {
        std::fputs(commandHelp(cmd->spec).toUtf8().constData(), stdout);
        return 0;
    }
    Args parsed;
    QString why;
    bool helpAsked = false;
    if (!parseArgs(cmd->spec, rest, &parsed, &why, &helpAsked, &ctx.dbOverride)) {
        err(why);
        std::fputs(commandHelp(cmd->spec).toUtf8().constData(), stderr);
        return 2;
    }
    if (helpAsked) {
        std::fputs(commandHelp(cmd->spec).toUtf8().constData(), stdout);
        return 0;
    }
    if (cmd->needsDb) {
        // An address that names no database the suite speaks is a usage error.
        QString urlProblem;
        const QString urlText = resolveDbUrlText(ctx.dbOverride, &urlProblem);
        if (!urlProblem.isEmpty()) {
            err(urlProblem);
            return 1;
        }
        if (!DbUrl::parse(urlText, &why)) {
            err(why);
            return 2;
        }
    }
    if (cmd->needsDb) {
        Error e;
        ctx.cn = Connection::open(resolveDbUrlText(ctx.dbOverride, nullptr), &e, cmd->createDb);
        if (!ctx.cn) return failWith(e);
    }
    int rc = cmd->run(ctx, parsed);
    if (rc == 2) std::fputs(commandHelp(cmd->spec).toUtf8().constData(), stderr);
    ctx.cn.reset();
    if (const int sig = interruptSignal()) {
        err(QStringLiteral("已中斷（%1）：進行中的交易已撤銷，在此之前已提交的保留（attendctl log 可查）")
                .arg(sig == SIGINT ? QStringLiteral("SIGINT") : sig == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("信號 %1").arg(sig)));
        return 128 + sig;
    }
    // What a script reads must have reached it: a full disk is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        err(QStringLiteral("無法寫出結果到標準輸出：%1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return 1;
    }
    return rc;
}
