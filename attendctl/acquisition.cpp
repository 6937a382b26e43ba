// attendctl: Acquisition: record files and terminal collection.
#include "command.h"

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
    // Record lines are 18 characters and a line break.
    const ImportOutcome r = ImportRecoFile(*ctx.cn, path, pattern, [&] { bar.update(++lines * 20, std::max<qint64>(size, 1)); });
    if (r.error) {
        err(QStringLiteral("%1（已讀 %2 行，新增 %3 筆）").arg(r.error.text).arg(r.linesRead).arg(r.added));
        return 1;
    }
    out(QStringLiteral("lines=%1 added=%2").arg(r.linesRead).arg(r.added));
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
    int failures = 0;
    for (const TerminalRow &t : terminals) {
        CollectHooks hooks;
        hooks.message = [](int, const QString &text) { err(text); };
        const CollectOutcome r = GatherReco(*ctx.cn, *link, t.addr, t.comX, hooks);
        out(r.finalStatus);
        if (r.unknownCards) err(QStringLiteral("機器[%1]：").arg(t.addr) + unknownCardsLine(r.unknownCards));
        if (r.error) {
            ++failures;
            if (!r.error.text.isEmpty()) err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.error.text));
        }
        // Stored, but the terminal still holds them: a job must hear of it.
        if (!r.afterwards.isEmpty()) {
            ++failures;
            err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.afterwards));
        }
        // Records not stored are a failure of the job until someone files them.
        if (r.notes.heldBack > 0) {
            ++failures;
            err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.notes.heldBackText));
        }
        if (!r.notes.clockText.isEmpty()) err(QStringLiteral("機器[%1]：%2").arg(t.addr).arg(r.notes.clockText));
    }
    return failures ? 1 : 0;
}

const bool registered30 = registerCommand(Command{{QStringLiteral("import"), QStringLiteral("import FILE [--terminal-format]"),
                  QStringLiteral("imports a record-line file into InOutReco, each record once"),
                  {{QStringLiteral("terminal-format"), false, QStringLiteral("read it as a terminal download rather than a text file")}}, 1, 1},
                 cmdImport}, 30);
const bool registered40 = registerCommand(Command{{QStringLiteral("collect"), QStringLiteral("collect --addr A --port P | --all"),
                  QStringLiteral("collects one terminal, or every in/out terminal of MachineInfo, through the terminal link"),
                  {{QStringLiteral("addr"), true, QStringLiteral("terminal address")},
                   {QStringLiteral("port"), true, QStringLiteral("serial port number")},
                   {QStringLiteral("all"), false, QStringLiteral("every in/out terminal, going on after a failing one")}}},
                 cmdCollect}, 40);

} // namespace

} // namespace att::ctl
