// attendctl: Acquisition: record files and terminal collection.
#include "command.h"

#include "common/core/audit.h"
#include "common/core/interrupt.h"
#include "gatewatch/core/recoimport.h"
#include <QFileInfo>
#include "gatewatch/core/terminal.h"

namespace att::ctl {

namespace {

int cmdImport(Context &ctx, const Args &a)
{
    const QString path = a.positional.value(0);
    const QString pattern = a.has(QStringLiteral("terminal-format")) ? terminalPattern() : textFilePattern();
    const qint64 size = QFileInfo(path).size();
    ProgressBar bar(QStringLiteral("import"));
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
    // Record lines are 18 characters and a line break.
    const ImportOutcome r = ImportRecoFile(*ctx.cn, path, pattern, [&] { bar.update(++lines * 20, std::max<qint64>(size, 1)); });
    if (dryRun) trial.rollback();
    if (r.error) {
        // What stays: the lines before the one that stopped the import are
        // stored (in a dry run nothing is).
        err(dryRun ? QStringLiteral("%1（已讀 %2 行，可新增 %3 筆；沒有儲存任何記錄）").arg(r.error.text).arg(r.linesRead).arg(r.added)
                   : QStringLiteral("%1（已讀 %2 行，之前新增的 %3 筆已儲存）").arg(r.error.text).arg(r.linesRead).arg(r.added));
        return 1;
    }
    out((dryRun ? QStringLiteral("lines=%1 would-add=%2") : QStringLiteral("lines=%1 added=%2")).arg(r.linesRead).arg(r.added));
    if (r.unknownCards) err(unknownCardsLine(r.unknownCards) + QStringLiteral("（attendctl unknown-cards 可列出）"));
    return 0;
}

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
    // --quiet (a scheduled job): only what failed is printed; the exit status
    // says whether anything did.
    const bool quiet = a.has(QStringLiteral("quiet"));
    int failures = 0;
    for (const TerminalRow &t : terminals) {
        CollectHooks hooks;
        QStringList said;
        hooks.notice = [&said, quiet](CollectNotice, const QString &text) {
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
        if (r.error && !r.error.text.isEmpty()) err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.error.text));
        if (!r.afterwards.isEmpty()) err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.afterwards));
        // Records held back before are told in one line, not as a failure.
        if (r.notes.heldBack > 0 || (r.notes.heldBackKnown > 0 && !quiet)) err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.notes.heldBackText));
        if (!r.notes.clockText.isEmpty() && (!quiet || r.notes.zoneMismatch || r.notes.leftDisabled))
            err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.notes.clockText));
    }
    return failures ? 1 : 0;
}

} // namespace

Command importCommand()
{
    return Command{{QStringLiteral("import"),
                    QStringLiteral("import FILE [--terminal-format] [--dry-run]"),
                    QStringLiteral("imports a record-line file into InOutReco, each record once"),
                    {{QStringLiteral("terminal-format"), false, QStringLiteral("read it as a terminal download rather than a text file")}, dryRunOption()},
                    1,
                    1},
                   cmdImport};
}
Command collectCommand()
{
    return Command{{QStringLiteral("collect"),
                    QStringLiteral("collect --addr A --port P | --all [--quiet]"),
                    QStringLiteral("collects one terminal, or every in/out terminal of MachineInfo, through the terminal link"),
                    {{QStringLiteral("addr"), true, QStringLiteral("terminal address")},
                     {QStringLiteral("port"), true, QStringLiteral("serial port number")},
                     {QStringLiteral("all"), false, QStringLiteral("every in/out terminal, going on after a failing one")},
                     {QStringLiteral("quiet"), false, QStringLiteral("print only the terminals that failed (for scheduled jobs)")}}},
                   cmdCollect};
}

} // namespace att::ctl
