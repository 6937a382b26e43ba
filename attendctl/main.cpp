// attendctl: the suite's work from the command line, over the same core
// libraries as the desktop programs.
#include "version.h"
#include "cli.h"
#include "command.h"

#include "common/core/clock.h"
#include "common/core/days.h"
#include "common/core/db.h"
#include "common/core/demo.h"
#include "common/core/paths.h"
#include "common/core/schema.h"
#include "common/core/site.h"

#include <QHash>
#include <QRegularExpression>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace att;
using namespace att::ctl;

namespace {

QString mainUsage()
{
    QString s = QStringLiteral("usage: attendctl [--db URL] COMMAND [OPTIONS]\n"
                               "       attendctl help [COMMAND]\n\n"
                               "The attendance suite's work from the command line.\n\n"
                               "--db URL   the database: sqlite:/path/file.db, a bare path, or\n"
                               "           postgresql://user@host:port/dbname (password from ~/.pgpass or PGPASSWORD).\n"
                               "           Without it: ATTENDANCE_DB, then the key url of %1,\n"
                               "           then %2.\n\ncommands:\n")
                    .arg(settingsFilePath(), defaultSqlitePath());
    for (const Command &c : commands())
        s += QStringLiteral("  %1\n      %2\n").arg(c.spec.synopsis, c.spec.summary);
    s += QStringLiteral("\n'attendctl COMMAND --help' describes a command's options.\n");
    return s;
}

// The database drivers' own warnings ("QSqlQuery::exec: database not open"
// after a server dropped the session, a statement that could not be freed)
// repeat what the command then says in its own line: they go to stderr only
// with ATTENDANCE_DEBUG set. Everything else warned is said once, prefixed.
void quietDriverMessages(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    static const bool debug = !qEnvironmentVariableIsEmpty("ATTENDANCE_DEBUG");
    static const char *const driver[] = {"QSql", "QPSQL", "QSQLITE", "Unable to free statement", "Unable to ", "QPSQLDriver"};
    bool fromDriver = false;
    for (const char *d : driver)
        fromDriver = fromDriver || text.startsWith(QLatin1String(d));
    if (type == QtFatalMsg || (type != QtDebugMsg && type != QtInfoMsg && !fromDriver) || debug)
        std::fprintf(stderr, "attendctl: %s\n", qPrintable(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    if (type == QtFatalMsg) std::abort();
}

// What the command line asks for before the command's own options.
struct Invocation {
    const Command *cmd = nullptr;
    QStringList rest; // the command's own arguments
    bool help = false, version = false;
};

// Reads the global options and the command, which may stand in any order;
// an exit status when the line is wrong.
std::optional<int> readCommandLine(const QStringList &argsIn, Context &ctx, Invocation &inv)
{
    bool optionsEnded = false;
    // One line: what is wrong, and where the help is.
    const auto usageError = [](const QString &text) {
        err(text + QStringLiteral("（attendctl --help 列出命令與選項）"));
        return 2;
    };
    // The options any command may be given, also before its name: held
    // until the command is known, whose own reading checks them.
    static const QHash<QString, bool> shared{{QStringLiteral("format"), true}, {QStringLiteral("quiet"), false}, {QStringLiteral("yes"), false},
                                             {QStringLiteral("limit"), true},  {QStringLiteral("from"), true},   {QStringLiteral("to"), true}};
    QStringList before;
    for (qsizetype i = 0; i < argsIn.size(); ++i) {
        const QString &a = argsIn[i];
        if (!inv.cmd && !optionsEnded && a.startsWith(QLatin1String("--"))) {
            const QString name = a.mid(2).section(QLatin1Char('='), 0, 0);
            if (const auto it = shared.constFind(name); it != shared.constEnd()) {
                before << a;
                if (*it && !a.contains(QLatin1Char('='))) {
                    if (i + 1 >= argsIn.size()) return usageError(QStringLiteral("%1 需要一個值").arg(a));
                    before << argsIn[++i];
                }
                continue;
            }
        }
        // help [COMMAND]: the same as --help and COMMAND --help.
        if (!inv.cmd && !inv.help && a == QLatin1String("help")) {
            inv.help = true;
            continue;
        }
        if (!inv.cmd && !optionsEnded) {
            if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
                inv.help = true;
                continue;
            }
            if (a == QLatin1String("--version") || a == QLatin1String("-v")) {
                inv.version = true;
                continue;
            }
            if (a == QLatin1String("--db") || a.startsWith(QLatin1String("--db="))) {
                if (a == QLatin1String("--db") && i + 1 >= argsIn.size()) return usageError(QStringLiteral("--db 需要資料庫位置"));
                ctx.dbOverride = a == QLatin1String("--db") ? argsIn[++i] : a.mid(5);
                continue;
            }
            if (a == QLatin1String("--")) {
                optionsEnded = true;
                continue;
            }
            if (a.startsWith(QLatin1Char('-'))) {
                const QStringList known = QStringList{QStringLiteral("db"), QStringLiteral("help"), QStringLiteral("version")} + shared.keys();
                const QString given = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1).section(QLatin1Char('='), 0, 0);
                // One letter names an option by its first: -q is --quiet.
                const QStringList initial =
                    given.size() == 1 ? known.filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(given))) : QStringList();
                const QString guess = initial.size() == 1 ? initial.first() : didYouMean(given, known);
                return usageError(QStringLiteral("不認識的選項 %1").arg(a.section(QLatin1Char('='), 0, 0)) +
                                  (guess.isEmpty() ? QString() : QStringLiteral("，是不是 --%1？").arg(guess)));
            }
        }
        if (!inv.cmd) {
            QStringList names;
            for (const Command &c : commands()) {
                names << c.spec.name;
                if (c.spec.name == a) inv.cmd = &c;
            }
            if (!inv.cmd) {
                const QString guess = didYouMean(a, names);
                return usageError(QStringLiteral("不認識的命令「%1」").arg(a) + (guess.isEmpty() ? QString() : QStringLiteral("，是不是 %1？").arg(guess)));
            }
            continue;
        }
        inv.rest << a;
    }
    if (!before.isEmpty() && !inv.cmd) return usageError(QStringLiteral("%1 要跟一個命令一起用").arg(before.first()));
    inv.rest = before + inv.rest;
    return std::nullopt;
}

// The command's options read and checked, its database opened, the command
// run; its exit status.
int runCommand(Context &ctx, const Command &cmd, const QStringList &rest)
{
    Args parsed;
    QString why;
    bool helpAsked = false;
    // A usage error is one line: what is wrong, and where the help is.
    const auto usageError = [&cmd](const QString &text) {
        err(text + QStringLiteral("（attendctl %1 --help 列出選項）").arg(cmd.spec.name));
        return 2;
    };
    if (!parseArgs(cmd.spec, rest, &parsed, &why, &helpAsked, &ctx.dbOverride)) return usageError(why);
    if (helpAsked) {
        std::fputs(commandHelp(cmd.spec).toUtf8().constData(), stdout);
        return 0;
    }
    // The options every command checks the same way, before any database is
    // looked for: a mistyped day, option or format is a usage error (2), also
    // where no database exists yet.
    if (!checkCommonOptions(cmd.spec, parsed)) return 2; // said in its one line
    if (cmd.needsDb) {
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
        Error e;
        ctx.cn = Connection::open(urlText, &e, cmd.createDb);
        if (!ctx.cn) return failWith(e);
    }
    // A usage error the command found: said in its one line.
    return cmd.run(ctx, parsed);
}

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(quietDriverMessages);
    // Line by line: a cron mail or a journal that takes stdout and stderr
    // together keeps them in the order they were written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    att::settleLocalTimeZone();
    // A file size limit makes a write fail with an error we can report,
    // rather than ending the process in the middle of a transaction.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ctrl-C or a stop request cancels the running statement on the server.
    installInterruptHandlers();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("attendctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ATTENDANCE_VERSION));
    Context ctx;
    Invocation inv;
    if (const auto wrong = readCommandLine(app.arguments().mid(1), ctx, inv)) return *wrong;
    if (inv.version && !inv.cmd) {
        std::printf("attendctl %s\n", ATTENDANCE_VERSION);
        return 0;
    }
    if (!inv.cmd) {
        if (inv.help) {
            std::fputs(mainUsage().toUtf8().constData(), stdout);
            return 0;
        }
        err(QStringLiteral("沒有指出命令（attendctl --help 列出命令與選項）"));
        return 2;
    }
    if (inv.help) {
        std::fputs(commandHelp(inv.cmd->spec).toUtf8().constData(), stdout);
        return 0;
    }
    const int rc = runCommand(ctx, *inv.cmd, inv.rest);
    ctx.cn.reset();
    if (const int sig = interruptSignal(); sig && !inv.cmd->endsOnSignal) {
        const QString line = interruptionLine(sig);
        std::fputs((QStringLiteral("attendctl: ") + oneLine(line) + QLatin1Char('\n')).toUtf8().constData(), stderr);
        return 128 + sig;
    }
    // What a script reads must have reached it: a full disk is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        err(QStringLiteral("無法寫出結果到標準輸出：%1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return 1;
    }
    return rc;
}
