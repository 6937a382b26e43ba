#pragma once
#include <memory>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>

// A command's options: "--name value" pairs, flags and positional arguments.
struct Args {
    QHash<QString, QStringList> values; // --name value (repeatable)
    QStringList flags;                  // --flag
    QStringList positional;

    QString value(const QString &name) const { return values.value(name).value(0); }
    bool has(const QString &name) const { return values.contains(name) || flags.contains(name); }
};

// What an option's value must be: the sentence said when it is not, empty
// when it fits. Every value given is checked before the command runs.
using ValueCheck = std::function<QString(const QString &value)>;
// A whole number from min to max; said: the sentence for any other value.
ValueCheck wholeNumberFrom(int min, int max, const QString &said);
// A number not below 0 (zeroAllowed) or above it.
ValueCheck numberAbove(bool zeroAllowed, const QString &said);
// A whole number greater than least.
ValueCheck wholeNumberAbove(qint64 least, const QString &said);

struct OptionSpec {
    QString name; // without dashes
    bool takesValue;
    QString help;
    ValueCheck check = {};
};

struct CommandSpec {
    QString name;
    QString synopsis;
    QString summary;
    QList<OptionSpec> options;
    int minPositional = 0;
    int maxPositional = 0;
};

// Parses the arguments after the command name by the usual conventions:
// --name value or --name=value (one dash reads as two), -h/--help, "--" ends
// the options, options before or after the arguments, the global --db
// anywhere. On error returns false with why, in one line, with the option
// meant when a mistyped one is near one the command has.
bool parseArgs(const CommandSpec &spec, const QStringList &argv, Args *out, QString *why, bool *helpAsked, QString *db);
QString commandHelp(const CommandSpec &spec);
// The choice nearest to what was typed (a few edits away); empty when none is near.
QString didYouMean(const QString &given, const QStringList &choices);

// A progress bar on stderr, drawn only when stderr is a terminal.
class ProgressBar {
public:
    explicit ProgressBar(const QString &label);
    ~ProgressBar();
    // done past total (an estimate) stays at 100%.
    void update(qint64 done, qint64 total);
    // Ends the bar's line before the result is said; at 100% when the work
    // was completed, where it stood when it failed.
    void finish(bool completed);

private:
    QString m_label;
    bool m_tty;
    int m_lastPercent = -1;
};

// For work that cannot tell how far it is (one statement, another program):
// "label… N 秒" on stderr, once a second, only when stderr is a terminal; the
// line is cleared when it ends.
class Ticker {
public:
    explicit Ticker(const QString &label);
    ~Ticker();
    Ticker(const Ticker &) = delete;
    Ticker &operator=(const Ticker &) = delete;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
