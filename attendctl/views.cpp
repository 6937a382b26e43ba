// attendctl: The daily summary, its views and the workbook.
#include "command.h"

#include "gatewatch/core/summary.h"
#include "gatewatch/core/workbook.h"
#include "common/core/staff.h"
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace att::ctl {

namespace {

bool optionArg(const Args &a, int *option)
{
    bool ok = false;
    *option = a.value(QStringLiteral("option")).toInt(&ok);
    if (!ok || *option < 1 || *option > 4) {
        err(QStringLiteral("--option 須為 1、2、3 或 4"));
        return false;
    }
    return true;
}

int cmdSummary(Context &ctx, const Args &a)
{
    QDate from, to;
    if (!dayRange(a, &from, &to)) return 2;
    Error e;
    QStringList entries;
    const QStringList emps = a.values.value(QStringLiteral("emp"));
    if (!emps.isEmpty() && a.has(QStringLiteral("node"))) {
        err(QStringLiteral("--node 與 --emp 只能選一個"));
        return 2;
    }
    // The summary reads an ID as the first six characters of a staff entry:
    // another length would summarise someone else.
    for (const QString &id : emps)
        if (id.size() != 6) {
            err(QStringLiteral("--emp %1：統計只讀得到 6 個字元的用戶ID，這個 ID 有 %2 個字元，會統計到別人；未統計").arg(id).arg(id.size()));
            return 1;
        }
    const auto list = emps.isEmpty() ? staffEntriesOfNode(*ctx.cn, a.has(QStringLiteral("node")) ? a.value(QStringLiteral("node")) : QStringLiteral("Root"), &e)
                                     : staffEntriesOfIds(*ctx.cn, emps, &e);
    if (!list) return failWith(e);
    entries = *list;
    ProgressBar bar(QStringLiteral("統計"));
    const auto r = buildSummary(
        *ctx.cn, entries, from, to, [&bar](qint64 d, qint64 t) { bar.update(d, t); }, &e);
    if (!r) return failWith(e);
    if (r->failedInserts) err(QStringLiteral("%1 rows could not be written to EmpSheet").arg(r->failedInserts));
    out(QStringLiteral("rows=%1").arg(r->rows));
    return 0;
}

int cmdView(Context &ctx, const Args &a)
{
    QDate from, to;
    int option = 0;
    Format format;
    if (!dayRange(a, &from, &to) || !optionArg(a, &option) || !formatOf(a, &format)) return 2;
    Error e;
    std::optional<qint64> n;
    {
        Listing list(format, {QStringLiteral("empid"), QStringLiteral("name"), QStringLiteral("dept"), QStringLiteral("day"), QStringLiteral("punches"),
                              QStringLiteral("count")});
        n = forEachSheetRow(
            *ctx.cn, from, to, option, SheetSelect::View,
            [&list, format](const SheetRow &r) {
                // tsv keeps the summary table's padding as it stands; csv and
                // json give the values a script compares (documented).
                if (format == Format::Tsv)
                    list.row({r.empId, r.empName, r.empDept, isoDayText(r.day), r.inOut, r.ioSum});
                else
                    list.row({r.empId.trimmed(), r.empName.trimmed(), r.empDept.trimmed(), isoDayText(r.day), r.inOut.trimmed(), r.ioSum.trimmed()});
            },
            &e);
    }
    if (!n) return failWith(e);
    return 0;
}

int cmdExport(Context &ctx, const Args &a)
{
    QDate from, to;
    int option = 0;
    if (!dayRange(a, &from, &to) || !optionArg(a, &option)) return 2;
    const QString path = a.value(QStringLiteral("out"));
    if (path.isEmpty()) {
        err(QStringLiteral("需要 --out 檔案"));
        return 2;
    }
    const Ticker ticker(QStringLiteral("匯出活頁簿"));
    Error e;
    if (path == QLatin1String("-")) {
        // The workbook on stdout: written to a private temporary file first
        // (the writer needs a file it can seek in), then copied out.
        QTemporaryDir dir;
        const QString tmp = dir.path() + QStringLiteral("/export.xlsx");
        if (!dir.isValid() || !exportSummaryWorkbook(*ctx.cn, tmp, from, to, option, &e))
            return failWith(e.isSet() ? e : Error(ErrWorkbook, dir.errorString()));
        QFile f(tmp), sink;
        if (!f.open(QIODevice::ReadOnly) || !sink.open(stdout, QIODevice::WriteOnly) || sink.write(f.readAll()) != f.size() || !sink.flush()) {
            err(QStringLiteral("無法把活頁簿寫到標準輸出"));
            return 1;
        }
        return 0;
    }
    const auto target = workbookTarget(*ctx.cn, path, &e);
    if (!target) return failWith(e);
    if (!exportSummaryWorkbook(*ctx.cn, *target, from, to, option, &e)) return failWith(e);
    out(*target);
    return 0;
}

} // namespace

Command summaryCommand()
{
    return Command{{QStringLiteral("summary"),
                    QStringLiteral("summary --from D --to D [--node KEY] [--emp ID]..."),
                    QStringLiteral("builds EmpSheet for a tree node's staff (default: everyone) or for the given IDs"),
                    {fromOption(),
                     toOption(),
                     {QStringLiteral("node"), true, QStringLiteral("tree node key such as Root.12.7 (default Root)")},
                     {QStringLiteral("emp"), true, QStringLiteral("an employee ID; repeat for several, in the order given")}}},
                   cmdSummary};
}
Command viewCommand()
{
    return Command{{QStringLiteral("view"),
                    QStringLiteral("view --from D --to D --option 1..4 [--format tsv|csv|json]"),
                    QStringLiteral("prints the rows of a punch-count view of EmpSheet"),
                    {fromOption(), toOption(), viewOption(), formatOption()}},
                   cmdView};
}
Command exportCommand()
{
    return Command{{QStringLiteral("export"),
                    QStringLiteral("export --from D --to D --option 1..4 --out FILE"),
                    QStringLiteral("writes the summary workbook to FILE without opening it"),
                    {fromOption(),
                     toOption(),
                     {QStringLiteral("option"), true, QStringLiteral("1, 2, 3: days with at most that many punches; 4: every punched day")},
                     {QStringLiteral("out"), true, QStringLiteral("the .xlsx file to write; - writes it to stdout")}}},
                   cmdExport};
}

} // namespace att::ctl
