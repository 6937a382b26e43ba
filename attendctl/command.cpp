#include "command.h"

#include "common/core/interrupt.h"

#include <csignal>

#include <QHash>

#include "common/core/csv.h"
#include "common/core/days.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>

namespace att::ctl {

// Every command, in the order of the help text.
const QList<Command> &commands()
{
    static const QList<Command> table{
        initCommand(),  demoCommand(),   importCommand(),    collectCommand(),  watchCommand(),         summaryCommand(), tidySheetCommand(),
        viewCommand(),  exportCommand(), changeIdCommand(),  statusCommand(),   checkCommand(),         upgradeCommand(), companyCommand(),
        unitsCommand(), staffCommand(),  terminalsCommand(), heldBackCommand(), serveTerminalCommand(), logCommand(),     unknownCardsCommand(),
        purgeCommand(), backupCommand(), restoreCommand(),   grantCommand(),    exceptionsCommand(),    punchCommand(),
    };
    return table;
}

void out(const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
}

namespace {
// The lines err() set aside after a signal, emptied by interruptionLine.
QStringList &heldForInterrupt()
{
    static QStringList lines;
    return lines;
}
} // namespace

void err(const QString &line)
{
    // Once a signal came, what the command says of its end is kept for the
    // one line that tells the interruption (interruptionLine).
    if (interruptSignal() != 0) {
        // Kept as given, line ends included: interruptionLine does its own cutting.
        heldForInterrupt() << line;
        return;
    }
    std::fputs((QStringLiteral("attendctl: ") + oneLine(line) + QLatin1Char('\n')).toUtf8().constData(), stderr);
}

QString interruptionLine(int sig)
{
    const QString name = sig == SIGINT ? QStringLiteral("SIGINT") : sig == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("信號 %1").arg(sig);
    QStringList said;
    for (QString l : std::as_const(heldForInterrupt())) {
        // The driver's own text keeps its first line; our own "stopped"
        // sentence is not said twice.
        l = l.section(QLatin1Char('\n'), 0, 0).trimmed();
        // Drops everything up to the first "），" and keeps what follows. A line without that mark
        // becomes empty and is left out below.
        if (l.startsWith(QStringLiteral("已中斷"))) l = l.section(QStringLiteral("），"), 1).trimmed();
        if (!l.isEmpty()) said << l;
    }
    // Emptied so that a second call does not tell the same lines again.
    heldForInterrupt().clear();
    // Both texts go into one arg() call: a "%1" inside a held message is then left as it is
    // instead of being filled in.
    return QStringLiteral("已中斷（%1）：進行中的交易已撤銷，在此之前已提交的保留（attendctl log 可查）%2")
        .arg(name, said.isEmpty() ? QString() : QStringLiteral("；") + said.join(QStringLiteral("；")));
}

QString errorLine(const Error &e)
{
    // Where the driver's words name a common cause, the line says it in
    // Chinese and keeps the server's first line and code in brackets.
    // Our own sentence around the driver's words is kept as it is.
    const ClerkReport r = clerkReport(e);
    if (r.details.isEmpty() || !e.text.endsWith(e.driverText)) return e.text;
    QString words = e.driverText.section(QLatin1Char('\n'), 0, 0).trimmed();
    for (const char *level : {"ERROR:", "FATAL:"})
        if (words.startsWith(QLatin1String(level))) words = words.mid(int(qstrlen(level))).trimmed();
    QString line = r.description + QStringLiteral("（%1%2）").arg(words, e.state.isEmpty() ? QString() : QStringLiteral("，代碼 ") + e.state);
    if (e.state == QLatin1String("42501")) line += QStringLiteral("；attendctl grant 可授與一個角色所需的權限");
    return line;
}

int failWith(const Error &e)
{
    err(errorLine(e));
    return 1;
}

// A field of tab-separated output: tab, line ends and backslash escaped, so
// that a field never splits a line or a column and reads back as it was.
QString tsvField(const QString &v)
{
    QString out;
    out.reserve(v.size());
    for (const QChar c : v) {
        switch (c.unicode()) {
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        // Without this a backslash followed by a "t" in the data would read back as a tab.
        case '\\':
            out += QLatin1String("\\\\");
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool dayRange(const Args &a, QDate *from, QDate *to)
{
    // --from is looked at before --to, and the first fault ends the check, so one message is
    // printed at most. On false *from may already have been written.
    for (const auto &[name, out] : {std::pair<QString, QDate *>{QStringLiteral("from"), from}, {QStringLiteral("to"), to}}) {
        const QString v = a.value(name);
        if (v.isEmpty()) {
            err(QStringLiteral("需要 --%1 YYYY-MM-DD").arg(name));
            return false;
        }
        *out = parseIsoDay(v);
        if (!out->isValid()) {
            err(QStringLiteral("--%1：「%2」不是 YYYY-MM-DD 形式的日期").arg(name, v));
            return false;
        }
    }
    // Equal days pass: both ends are included, so they make a range of one day.
    if (*from > *to) {
        err(QStringLiteral("--from %1 在 --to %2 之後：範圍是空的").arg(isoDayText(*from), isoDayText(*to)));
        return false;
    }
    return true;
}

bool checkCommonOptions(const CommandSpec &spec, const Args &a)
{
    const auto lists = [&spec](const char *name) {
        for (const OptionSpec &o : spec.options)
            if (o.name == QLatin1String(name)) return true;
        return false;
    };
    QDate from, to;
    // A range is checked where the command needs one (both given or asked for).
    // (Commands of several parts ask for it in the parts that need it.)
    static const QStringList rangeInParts{QStringLiteral("terminals"), QStringLiteral("exceptions"), QStringLiteral("punch")};
    if (lists("from") && lists("to") && (a.has(QStringLiteral("from")) || a.has(QStringLiteral("to")) || !rangeInParts.contains(spec.name)) &&
        !dayRange(a, &from, &to))
        return false;
    // A range of more than kLongRangeDays is refused unless meant.
    // (A purge without --yes only counts: it needs --yes to delete anyway.)
    static const QStringList bounded{QStringLiteral("summary"), QStringLiteral("view"), QStringLiteral("export")};
    if (bounded.contains(spec.name) && from.isValid() && rangeDays(from, to) > kLongRangeDays && !a.has(QStringLiteral("yes"))) {
        err(QStringLiteral("--from %1 --to %2 共 %3 天，超過 %4 天的上限：日期是否打錯了？確定要這樣做請加 --yes")
                .arg(isoDayText(from), isoDayText(to))
                .arg(rangeDays(from, to))
                .arg(kLongRangeDays));
        return false;
    }
    // Each value against its option's rule.
    for (const OptionSpec &o : spec.options) {
        if (!o.check) continue;
        for (const QString &v : a.values.value(o.name))
            if (const QString said = o.check(v); !said.isEmpty()) {
                err(said);
                return false;
            }
    }
    Format format;
    if (lists("format") && !formatOf(a, &format)) return false;
    // A terminal is registered only with an address its record lines can
    // hold (two hexadecimal digits), as collection requires.
    if (spec.name == QLatin1String("terminals") && a.positional.value(0) == QLatin1String("add") && a.has(QStringLiteral("addr")) &&
        a.value(QStringLiteral("addr")).toInt() > 255) {
        err(QStringLiteral("--addr 須為 0 到 255 的機器地址（記錄行以兩位十六進位記下地址）"));
        return false;
    }
    // A backup is a file that can be put back: "-" (standard output) is not.
    if ((spec.name == QLatin1String("backup") || spec.name == QLatin1String("restore")) && a.positional.value(0) == QLatin1String("-")) {
        err(QStringLiteral("%1 須指名檔案：「-」（標準輸出／輸入）不能用").arg(spec.name));
        return false;
    }
    // The sub-commands of the commands that have them.
    static const QHash<QString, QStringList> subs = {
        {QStringLiteral("terminals"),
         {QStringLiteral("list"), QStringLiteral("status"), QStringLiteral("history"), QStringLiteral("add"), QStringLiteral("remove")}},
        {QStringLiteral("units"), {QStringLiteral("list"), QStringLiteral("import"), QStringLiteral("set-day-start")}},
        {QStringLiteral("held-back"), {QStringLiteral("list"), QStringLiteral("file")}},
        {QStringLiteral("staff"), {QStringLiteral("list"), QStringLiteral("import")}}};
    if (const auto it = subs.constFind(spec.name); it != subs.constEnd() && !it->contains(a.positional.value(0))) {
        err(QStringLiteral("%1 的子命令須為 %2，不是「%3」").arg(spec.name, it->join(QStringLiteral("、")), a.positional.value(0)));
        return false;
    }
    return true;
}

// Tabs inside a field are escaped before joining, so the tabs left in the line are exactly the
// column breaks.
QString tsvLine(const QStringList &fields)
{
    QStringList escaped;
    for (const QString &f : fields)
        escaped << tsvField(f);
    return escaped.join(QLatin1Char('\t'));
}

bool formatOf(const Args &a, Format *format)
{
    // The default applies only when the option is absent; "--format=" with nothing after it is
    // refused. Case does not matter: "CSV" reads as csv, while the message below quotes the value
    // as typed.
    const QString f = a.has(QStringLiteral("format")) ? a.value(QStringLiteral("format")).toLower() : QStringLiteral("tsv");
    if (f == QLatin1String("tsv"))
        *format = Format::Tsv;
    else if (f == QLatin1String("csv"))
        *format = Format::Csv;
    else if (f == QLatin1String("json"))
        *format = Format::Json;
    else {
        err(QStringLiteral("--format 須為 tsv、csv 或 json，不是「%1」").arg(a.value(QStringLiteral("format"))));
        return false;
    }
    return true;
}

namespace {
QString csvField(const QString &v)
{
    // Quotes are added only where a comma, quote or line end would otherwise break the row.
    if (!v.contains(QLatin1Char(',')) && !v.contains(QLatin1Char('"')) && !v.contains(QLatin1Char('\n')) && !v.contains(QLatin1Char('\r'))) return v;
    QString q = v;
    // Inner quotes are doubled: the field 5" wide becomes "5"" wide".
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

QString jsonString(const QString &v)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : v) {
        const char16_t u = c.unicode();
        switch (u) {
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (u < 0x20)
                out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}
} // namespace

// The CSV header and the JSON bracket are printed at once, so a listing without rows is still well
// formed. The default format prints nothing here.
Listing::Listing(Format format, QStringList columns) : m_format(format), m_columns(std::move(columns))
{
    if (m_format == Format::Csv) {
        QStringList head;
        for (const QString &c : std::as_const(m_columns))
            head << csvField(c);
        out(head.join(QLatin1Char(',')));
    } else if (m_format == Format::Json) {
        std::fputs("[", stdout);
    }
}

Listing::~Listing()
{
    // Without rows the bracket closes directly and the output is "[]". A JSON listing is complete
    // only once this has run.
    if (m_format == Format::Json) std::fputs(m_first ? "]\n" : "\n]\n", stdout);
}

void Listing::row(const QStringList &fields)
{
    switch (m_format) {
    case Format::Tsv:
        out(tsvLine(fields));
        break;
    case Format::Csv: {
        QStringList line;
        for (const QString &f : fields)
            line << csvField(f);
        out(line.join(QLatin1Char(',')));
        break;
    }
    case Format::Json: {
        QStringList pairs;
        // Every value is written as a JSON string, numbers too. A field beyond the named columns
        // gets a name from its position: with two columns the third field is "column3".
        for (qsizetype i = 0; i < fields.size(); ++i)
            pairs << jsonString(i < m_columns.size() ? m_columns[i] : QStringLiteral("column%1").arg(i + 1)) + QLatin1Char(':') + jsonString(fields[i]);
        // The comma goes before each object but the first, since a row cannot know whether another
        // will follow.
        std::fputs(((m_first ? QStringLiteral("\n{") : QStringLiteral(",\n{")) + pairs.join(QLatin1Char(',')) + QLatin1Char('}')).toUtf8().constData(), stdout);
        break;
    }
    }
    m_first = false;
}

// An invalid moment becomes an empty field rather than a text that looks like a date.
QString momentText(const QDateTime &t)
{
    return t.isValid() ? isoMomentText(t) : QString();
}

bool readWholeFile(const QString &path, QByteArray *data)
{
    QFile f(path);
    // Turns away directories, pipes and devices. A path that does not exist passes on to open(),
    // whose own error text then says so.
    if (QFileInfo::exists(path) && !QFileInfo(path).isFile()) {
        err(QStringLiteral("無法讀取 %1：不是一般檔案").arg(path));
        return false;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        err(QStringLiteral("無法開啟檔案 %1：%2").arg(path, f.errorString()));
        return false;
    }
    // Read whole, whatever its size: a file is never cut short silently.
    *data = f.readAll();
    // The length is compared as well as the error state, so a read that stopped short, or a file
    // that changed size meanwhile, is reported.
    if (f.error() != QFileDevice::NoError || data->size() != f.size()) {
        err(QStringLiteral("無法讀取 %1：%2").arg(path, f.error() != QFileDevice::NoError ? f.errorString() : QStringLiteral("讀到的長度與檔案不同")));
        return false;
    }
    return true;
}

bool encodingOf(const Args &a, QString *encoding)
{
    *encoding = a.value(QStringLiteral("encoding"));
    // *encoding is already set at this point, so on false it holds the refused name.
    if (knownEncoding(*encoding)) return true;
    err(QStringLiteral("不認識的編碼「%1」：可用 utf-8、big5、cp950 等").arg(*encoding));
    return false;
}

} // namespace att::ctl
