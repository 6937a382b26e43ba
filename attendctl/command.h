#pragma once
// What every attendctl command shares: its context, the output helpers, and
// the one table of commands. Each area's commands live in a file of their own
// (acquisition, views, site, terminals, maintenance), each described by a
// function beside its handler; the table in command.cpp lists them in the
// order of the help text.
#include "cli.h"

#include "common/core/db.h"

#include <QDate>
#include <QList>
#include <QString>
#include <memory>

namespace att::ctl {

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
    // A stop signal is its normal end (a watch): no interruption is told and
    // its own status stands.
    bool endsOnSignal = false;
};

// Every command, in the order of the help text (the table in command.cpp).
const QList<Command> &commands();

// The commands, each defined beside its handler in its area's file.
Command initCommand();
Command demoCommand();
Command importCommand();
Command collectCommand();
Command watchCommand();
Command summaryCommand();
Command tidySheetCommand();
Command viewCommand();
Command exportCommand();
Command changeIdCommand();
Command statusCommand();
Command checkCommand();
Command upgradeCommand();
Command companyCommand();
Command grantCommand();
Command unitsCommand();
Command staffCommand();
Command terminalsCommand();
Command heldBackCommand();
Command serveTerminalCommand();
Command logCommand();
Command unknownCardsCommand();
Command purgeCommand();
Command backupCommand();
Command restoreCommand();
Command exceptionsCommand();
Command punchCommand();

// Options several commands take.
inline OptionSpec fromOption()
{
    return {QStringLiteral("from"), true, QStringLiteral("first day, YYYY-MM-DD")};
}
inline OptionSpec toOption()
{
    return {QStringLiteral("to"), true, QStringLiteral("last day, YYYY-MM-DD (included)")};
}
// Goes on over a range of more than kLongRangeDays days (refused without it).
inline OptionSpec longRangeOption()
{
    return {QStringLiteral("yes"), false, QStringLiteral("go on over more than 400 days (refused without it: most often a year typed wrong)")};
}
inline OptionSpec viewOption()
{
    return {QStringLiteral("option"), true, QStringLiteral("1, 2, 3: days with exactly that many punches; 4: four or more"),
            wholeNumberFrom(1, 4, QStringLiteral("--option 須為 1、2、3 或 4"))};
}
// A terminal's address or port as MachineInfo may hold it.
inline OptionSpec addrOption(const QString &help = QStringLiteral("terminal address"))
{
    return {QStringLiteral("addr"), true, help, wholeNumberFrom(0, 32767, QStringLiteral("--addr 須為 0 到 32767 的整數"))};
}
inline OptionSpec portOption(const QString &help = QStringLiteral("serial port number"))
{
    return {QStringLiteral("port"), true, help, wholeNumberFrom(0, 32767, QStringLiteral("--port 須為 0 到 32767 的整數"))};
}
// An address a record line can hold (two hexadecimal digits).
inline OptionSpec recordAddrOption(const QString &help = QStringLiteral("terminal address"))
{
    return {QStringLiteral("addr"), true, help, wholeNumberFrom(0, 255, QStringLiteral("--addr 須為 0 到 255 的機器地址"))};
}
inline OptionSpec limitOption(const QString &help)
{
    return {QStringLiteral("limit"), true, help, wholeNumberAbove(0, QStringLiteral("--limit 須為正整數"))};
}
inline OptionSpec dryRunOption()
{
    return {QStringLiteral("dry-run"), false, QStringLiteral("check the file and report, change nothing")};
}
inline OptionSpec encodingOption()
{
    return {QStringLiteral("encoding"), true, QStringLiteral("the CSV file's encoding: utf-8 (default), big5, cp950, ...")};
}

// How a listing prints: tab-separated lines without a header (the default),
// CSV with a header row, or JSON: one list of objects named by the columns.
enum class Format { Tsv, Csv, Json };
inline OptionSpec formatOption()
{
    return {QStringLiteral("format"), true, QStringLiteral("tsv (default), csv with a header row, or json")};
}
// Reads --format; prints the fault and returns false on an unknown one.
bool formatOf(const Args &a, Format *format);

// Prints the rows of a listing in the chosen format, as they come.
class Listing {
public:
    Listing(Format format, QStringList columns);
    ~Listing();
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;
    void row(const QStringList &fields);

private:
    Format m_format;
    QStringList m_columns;
    bool m_first = true;
};

// One line on stdout; one line on stderr, whatever the message carries (a
// path or a value with a line end or a NUL in it).
void out(const QString &line);
void err(const QString &line);
// A failure as one line: a common cause in Chinese, the server's words and
// code beside it.
QString errorLine(const Error &e);
int failWith(const Error &e);
// The exit status of work that cannot start until its settings are mended
// (sysexits' EX_CONFIG, which systemd names CONFIG): a service that ends so
// is not started again by itself.
constexpr int kExitConfig = 78;
// After a signal: the one line that tells it, with what the command had to
// say of its end (lines err() kept meanwhile).
QString interruptionLine(int sig);

// A field of tab-separated output, and a line of them.
QString tsvField(const QString &v);
QString tsvLine(const QStringList &fields);
QString momentText(const QDateTime &t);
// Reads --from/--to; prints the fault and returns false on a bad value.
bool dayRange(const Args &a, QDate *from, QDate *to);
// The options a command takes that every command reads the
// same way (--from/--to, --option, --format, --limit, --stale): false with
// the fault printed when one is malformed.
bool checkCommonOptions(const CommandSpec &spec, const Args &a);
// The whole file, or false with the fault printed.
bool readWholeFile(const QString &path, QByteArray *data);
// --encoding, checked before anything is read.
bool encodingOf(const Args &a, QString *encoding);

} // namespace att::ctl
