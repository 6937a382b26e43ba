// attendctl: The daily summary, its views and the workbook.
#include "command.h"

#include "gatewatch/core/corrections.h"
#include "gatewatch/core/summary.h"
#include "gatewatch/core/workbook.h"
#include "common/core/staff.h"
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <vector>

namespace att::ctl {

namespace {

// --option, checked by its rule; one that is missing is said here.
bool optionArg(const Args &a, int *option)
{
    if (!a.has(QStringLiteral("option"))) {
        err(QStringLiteral("--option 須為 1、2、3 或 4"));
        return false;
    }
    *option = a.value(QStringLiteral("option")).trimmed().toInt();
    return true;
}

// Past this size, what a run put aside is freed by a process of its own and
// the command ends as soon as its rows are written (freeing a site's month,
// 300 MB, takes tens of milliseconds on some file systems).
constexpr qint64 kTidyApartBytes = qint64(16) << 20;

// attendctl tidy-sheet, started on its own with the same database, no
// terminal and its own session; the password, if any, comes from the
// environment as for this one. Spawned, not forked and waited on, so that
// starting it costs the command next to nothing.
bool tidyApart(const Context &ctx)
{
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    QList<QByteArray> env;
    for (char **e = environ; *e; ++e)
        if (ctx.dbOverride.isEmpty() || !QByteArray(*e).startsWith("ATTENDANCE_DB=")) env << QByteArray(*e);
    if (!ctx.dbOverride.isEmpty()) env << "ATTENDANCE_DB=" + ctx.dbOverride.toLocal8Bit();
    std::vector<char *> envp;
    for (QByteArray &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "attendctl", arg1[] = "tidy-sheet";
    char *argv[] = {arg0, arg1, nullptr};
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&files) != 0) return false;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&files);
        return false;
    }
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.constData(), &files, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

void tidyAfterRun(Context &ctx, const SheetSwap &sheet)
{
    if (!sheetNeedsTidy(sheet)) return;
    if (sheet.asideBytes >= kTidyApartBytes && tidyApart(ctx)) return;
    Error e;
    if (!tidySheetSpare(*ctx.cn, sheet, 2000, &e))
        err(QStringLiteral("注意：上一次彙總的資料列這次沒能釋放（%1）；彙總已完成，下一次彙總會先清空它們").arg(e.text));
}

int cmdTidySheet(Context &ctx, const Args &)
{
    Error e;
    if (!tidySheetSpare(*ctx.cn, {}, 60000, &e)) return failWith(e);
    return 0;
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
    bar.finish(r.has_value());
    if (!r) return failWith(e);
    if (r->failedInserts) err(QStringLiteral("%1 rows could not be written to EmpSheet").arg(r->failedInserts));
    out(QStringLiteral("rows=%1").arg(r->rows));
    tidyAfterRun(ctx, r->sheet);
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
    // json: each row also tells its corrections, the punches added by hand
    // (marked in the text) and those voided (left out of it).
    QHash<QString, int> voided;
    if (format == Format::Json) {
        const auto v = voidedByDay(*ctx.cn, from, to);
        if (!v.ok()) return failWith(v.error());
        voided = *v;
    }
    {
        QStringList columns{QStringLiteral("empid"), QStringLiteral("name"),    QStringLiteral("dept"),
                            QStringLiteral("day"),   QStringLiteral("punches"), QStringLiteral("count")};
        if (format == Format::Json) columns << QStringLiteral("manual") << QStringLiteral("voided");
        Listing list(format, columns);
        const QString mark = QLatin1Char('[') + addedPunchMark() + QLatin1Char(']');
        n = forEachSheetRow(
            *ctx.cn, from, to, option, SheetSelect::View,
            [&](const SheetRow &r) {
                // tsv keeps the summary table's padding as it stands; csv and
                // json give the values a script compares (documented).
                if (format == Format::Tsv)
                    list.row({r.empId, r.empName, r.empDept, isoDayText(r.day), r.inOut, r.ioSum});
                else if (format == Format::Csv)
                    list.row({r.empId.trimmed(), r.empName.trimmed(), r.empDept.trimmed(), isoDayText(r.day), r.inOut.trimmed(), r.ioSum.trimmed()});
                else
                    list.row({r.empId.trimmed(), r.empName.trimmed(), r.empDept.trimmed(), isoDayText(r.day), r.inOut.trimmed(), r.ioSum.trimmed(),
                              QString::number(r.inOut.count(mark)), QString::number(voided.value(r.empId.trimmed() + QLatin1Char('\t') + isoDayText(r.day)))});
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
    // A workbook's bytes are no text for a terminal: "-" is for a pipe or a file.
    if (path == QLatin1String("-") && isatty(fileno(stdout))) {
        err(QStringLiteral("--out -：標準輸出是終端機，活頁簿不能印在畫面上；請導向檔案或管線（> 檔案.xlsx），或以 --out 指名檔案"));
        return 2;
    }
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
                    QStringLiteral("summary --from D --to D [--node KEY] [--emp ID]... [--yes]"),
                    QStringLiteral("builds EmpSheet for a tree node's staff (default: everyone) or for the given IDs"),
                    {fromOption(),
                     toOption(),
                     {QStringLiteral("node"), true, QStringLiteral("tree node key such as Root.12.7 (default Root)")},
                     {QStringLiteral("emp"), true, QStringLiteral("an employee ID; repeat for several, in the order given")},
                     longRangeOption()}},
                   cmdSummary};
}
Command tidySheetCommand()
{
    return Command{{QStringLiteral("tidy-sheet"),
                    QStringLiteral("tidy-sheet"),
                    QStringLiteral("frees the rows the last summary put aside (PostgreSQL); a large summary starts it on its own"),
                    {}},
                   cmdTidySheet};
}
Command viewCommand()
{
    return Command{{QStringLiteral("view"),
                    QStringLiteral("view --from D --to D --option 1..4 [--format tsv|csv|json] [--yes]"),
                    QStringLiteral("prints the rows of a punch-count view of EmpSheet"),
                    {fromOption(), toOption(), viewOption(), formatOption(), longRangeOption()}},
                   cmdView};
}
Command exportCommand()
{
    return Command{{QStringLiteral("export"),
                    QStringLiteral("export --from D --to D --option 1..4 --out FILE [--yes]"),
                    QStringLiteral("writes the summary workbook to FILE without opening it"),
                    {fromOption(),
                     toOption(),
                     viewOption(),
                     {QStringLiteral("out"), true, QStringLiteral("the .xlsx file to write; - writes it to stdout")},
                     longRangeOption()}},
                   cmdExport};
}

} // namespace att::ctl
