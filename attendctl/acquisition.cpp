// attendctl: Acquisition: record files and terminal collection.
#include "command.h"
#include <atomic>
#include <thread>
#include <mutex>
#include "terminal/settings.h"
#include "terminal/livewatch.h"

#include "common/core/audit.h"
#include "common/core/dialect.h"
#include "common/core/interrupt.h"
#include "common/core/recoimport.h"
#include <QFile>
#include <QFileInfo>
#include "terminal/collect.h"

namespace att::ctl {

namespace {

int cmdImport(Context &ctx, const Args &a)
{
    const QString path = a.positional.value(0);
    const QString pattern = a.has(QStringLiteral("terminal-format")) ? terminalPattern() : textFilePattern();
    const qint64 size = QFileInfo(path).size();
    ProgressBar bar(QStringLiteral("匯入"));
    qint64 lines = 0;
    // --dry-run: the whole import runs inside one transaction that is then
    // rolled back: every line read and checked, the count of what would be
    // added exact, nothing changed (the audit entry goes with it).
    const bool dryRun = a.has(QStringLiteral("dry-run"));
    Transaction trial(*ctx.cn);
    Error e;
    if (dryRun && !trial.begin(&e)) return failWith(e);
    // A dry run changes nothing, the audit log's numbering included.
    std::optional<AuditPaused> quiet;
    if (dryRun) quiet.emplace();
    // "-": the lines a pipe gives, read whole, then stored as a file's are.
    ImportOutcome r;
    if (path == QLatin1String("-")) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly)) return failWith(Error(ErrFile, QStringLiteral("無法讀取標準輸入：%1").arg(in.errorString())));
        const QByteArray all = in.readAll();
        r = ImportRecoLines(*ctx.cn, all, QStringLiteral("標準輸入"), pattern);
        tellUnaudited(audit(*ctx.cn, QStringLiteral("import"), QStringLiteral("-"),
                            r.error ? QStringLiteral("failed: lines=%1 added=%2 %3").arg(r.linesRead).arg(r.added).arg(r.error.text)
                                    : QStringLiteral("ok lines=%1 added=%2").arg(r.linesRead).arg(r.added)));
    } else {
        // Record lines are 18 characters and a line break.
        r = ImportRecoFile(*ctx.cn, path, pattern, [&] { bar.update(++lines * 20, std::max<qint64>(size, 1)); });
    }
    if (dryRun) trial.rollback();
    bar.finish(!r.error);
    if (r.error) {
        // What stays: the lines before the one that stopped the import are
        // stored (in a dry run nothing is).
        err(dryRun ? QStringLiteral("%1（已讀 %2 行，可新增 %3 筆；沒有儲存任何記錄）").arg(errorLine(r.error)).arg(r.linesRead).arg(r.added)
                   : QStringLiteral("%1（已讀 %2 行，之前新增的 %3 筆已儲存）").arg(errorLine(r.error)).arg(r.linesRead).arg(r.added));
        return 1;
    }
    out((dryRun ? QStringLiteral("lines=%1 would-add=%2") : QStringLiteral("lines=%1 added=%2")).arg(r.linesRead).arg(r.added));
    if (r.unknownCards) err(unknownCardsLine(r.unknownCards) + QStringLiteral("（attendctl unknown-cards 可列出）"));
    return 0;
}

constexpr int kCollectLockWaitMs = 60000;

int cmdCollect(Context &ctx, const Args &a)
{
    QList<TerminalRow> terminals;
    Error e;
    if (a.has(QStringLiteral("all"))) {
        if (a.has(QStringLiteral("addr")) || a.has(QStringLiteral("port"))) {
            err(QStringLiteral("--all 與 --addr/--port 只能選一種"));
            return 2;
        }
        const auto list = inOutTerminals(*ctx.cn, &e);
        if (!list) return failWith(e);
        terminals = *list;
    } else {
        bool okA = false, okP = false;
        const int addr = a.value(QStringLiteral("addr")).toInt(&okA), port = a.value(QStringLiteral("port")).toInt(&okP);
        if (!okA || !okP || addr < 0 || addr > 32767 || port < 0 || port > 32767) {
            err(QStringLiteral("--addr 與 --port 須為整數（或用 --all）"));
            return 2;
        }
        terminals << TerminalRow{addr, port};
    }
    auto link = createTerminalLink(&e);
    if (!link) return failWith(e);
    // Nothing waits for ever: a statement blocked by another program's lock
    // gives up within a minute, the collection ends with the cause named and
    // the terminal enabled again, and nothing is stored half.
    if (!ctx.cn->engine().limitLockWait(*ctx.cn, kCollectLockWaitMs, &e)) return failWith(e);
    // --quiet (a scheduled job): only what failed is printed; the exit status
    // says whether anything did.
    const bool quiet = a.has(QStringLiteral("quiet"));
    int failures = 0;
    for (const TerminalRow &t : terminals) {
        CollectHooks hooks;
        QStringList said;
        hooks.notice = [&said, quiet](CollectNotice kind, const QString &text) {
            if (kind == CollectNotice::Watched) return; // told below in the administrator's words
            if (quiet)
                said << text;
            else
                err(text);
        };
        // Said once; a scheduled job (--quiet) hears of it only if it fails.
        hooks.waiting = [&said, quiet](const QString &text) {
            if (quiet)
                said << text;
            else
                err(text);
        };
        const CollectOutcome r = collectTerminal(*ctx.cn, *link, t.addr, t.comX, hooks);
        if (interruptSignal() != 0) {
            // Stopped: the one line at the end says so; the history has its row.
            ++failures;
            if (r.error && !r.error.text.isEmpty()) err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.error.text));
            break;
        }
        // A failure of the job: the collection failed; or the records are
        // stored but the terminal still holds them; or some were held back
        // (not stored until someone files them).
        const bool failed = r.jobFailed();
        if (!quiet || failed) out(r.finalStatus);
        if (quiet && failed)
            for (const QString &text : std::as_const(said))
                err(text);
        if (r.unknownCards && !quiet) err(QStringLiteral("機器[%1]：").arg(t.addr) + unknownCardsLine(r.unknownCards));
        if (failed) ++failures;
        if (r.error && !r.error.text.isEmpty() && (r.stage != CollectOutcome::Watched || !quiet))
            err(r.stage == CollectOutcome::Watched ? r.error.text : QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.error.text));
        if (!r.afterwards.isEmpty()) err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.afterwards));
        // Records held back before are told in one line, not as a failure.
        if (r.notes.heldBack > 0 || (r.notes.heldBackKnown > 0 && !quiet)) err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.notes.heldBackText));
        if (!r.notes.clockText.isEmpty() && (!quiet || r.notes.zoneMismatch || r.notes.leftDisabled))
            err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.notes.clockText));
    }
    if (failures && interruptSignal() == 0) err(QStringLiteral("%1 台考勤機采集失敗或需要處理（見上列）").arg(failures));
    return failures ? 1 : 0;
}

// The terminals a watch follows: the --addr/--port pairs given, else every
// in/out terminal that terminals.ini describes as a network terminal.
std::optional<QList<TerminalRow>> watchedTerminals(Context &ctx, const Args &a, int *status)
{
    const QStringList addrs = a.values.value(QStringLiteral("addr")), ports = a.values.value(QStringLiteral("port"));
    QList<TerminalRow> out;
    if (!addrs.isEmpty() || !ports.isEmpty()) {
        for (qsizetype i = 0; i < std::max(addrs.size(), ports.size()); ++i) {
            bool okA = false, okP = false;
            const int addr = addrs.value(i).toInt(&okA), port = ports.value(i).toInt(&okP);
            if (!okA || !okP || addr < 0 || addr > 255 || port < 0 || port > 32767) {
                err(QStringLiteral("--addr 與 --port 須成對給出整數（機器地址 0 到 255）"));
                *status = 2;
                return std::nullopt;
            }
            out << TerminalRow{addr, port};
        }
        return out;
    }
    Error e;
    const auto all = inOutTerminals(*ctx.cn, &e);
    if (!all) {
        *status = failWith(e);
        return std::nullopt;
    }
    for (const TerminalRow &t : *all) {
        const auto config = netTerminalConfig(t.addr, &e);
        if (e) {
            failWith(e);
            *status = kExitConfig;
            return std::nullopt;
        }
        if (config) out << t;
    }
    if (out.isEmpty()) {
        err(QStringLiteral("沒有可即時接收的考勤機：MachineInfo 的進出考勤機在 %1 都沒有 backend=network 的一節").arg(terminalsSettingsPath()));
        *status = kExitConfig;
        return std::nullopt;
    }
    return out;
}

int cmdWatch(Context &ctx, const Args &a)
{
    int status = 0;
    const auto terminals = watchedTerminals(ctx, a, &status);
    if (!terminals) return status;
    // Each terminal on a thread and a database connection of its own: a
    // terminal that is away holds up no other.
    std::mutex said;
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (const TerminalRow &t : *terminals) {
        threads.emplace_back([&, t] {
            WatchHooks hooks;
            hooks.said = [&said](const QString &line) {
                std::lock_guard lock(said);
                out(line);
            };
            if (!TerminalWatch(ctx.cn->url(), t.addr, t.comX, hooks).run(stop)) ++failed;
        });
    }
    for (std::thread &t : threads)
        t.join();
    if (failed.load() > 0 && interruptSignal() == 0) {
        err(QStringLiteral("%1 台考勤機無法即時接收（見上列）").arg(failed.load()));
        return 1;
    }
    return 0;
}

} // namespace

Command importCommand()
{
    return Command{{QStringLiteral("import"),
                    QStringLiteral("import FILE|- [--terminal-format] [--dry-run]"),
                    QStringLiteral("imports a record-line file (-: standard input) into InOutReco, each record once"),
                    {{QStringLiteral("terminal-format"), false, QStringLiteral("read it as a terminal download rather than a text file")}, dryRunOption()},
                    1,
                    1},
                   cmdImport};
}
Command watchCommand()
{
    return Command{{QStringLiteral("watch"),
                    QStringLiteral("watch [--addr A --port P]..."),
                    QStringLiteral("keeps a connection to each network terminal and stores every punch as it is made (each connection first collects "
                                   "what the terminal holds); one line per change of state; until SIGTERM or SIGINT"),
                    {addrOption(QStringLiteral("a terminal's address (with --port; repeatable); default: every in/out network terminal")),
                     portOption(QStringLiteral("its port in MachineInfo"))}},
                   cmdWatch,
                   true,
                   false,
                   true};
}

Command collectCommand()
{
    return Command{{QStringLiteral("collect"),
                    QStringLiteral("collect --addr A --port P | --all [--quiet]"),
                    QStringLiteral("collects one terminal, or every in/out terminal of MachineInfo, through the terminal link"),
                    {addrOption(),
                     portOption(),
                     {QStringLiteral("all"), false, QStringLiteral("every in/out terminal, going on after a failing one")},
                     {QStringLiteral("quiet"), false, QStringLiteral("print only the terminals that failed (for scheduled jobs)")}}},
                   cmdCollect};
}

} // namespace att::ctl
