/*
 * Reads a command's arguments against its CommandSpec, words its help and draws signs of progress
 * on stderr. parseArgs sorts the arguments into Args and asks didYouMean for a near name when an
 * option is unknown. The ValueCheck makers return closures that an OptionSpec can carry; parseArgs
 * does not run them, so a stored value may still break its option's rule. ProgressBar draws from
 * its caller's thread, Ticker from a thread of its own, and both stay silent when stderr is not a
 * terminal.
 */
#include "cli.h"

#include <algorithm>
#include <optional>

#include <cstdio>
#include <chrono>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <unistd.h>

namespace {

// Edits (insert, delete, change, swap two neighbours) from a to b.
int distance(const QString &a, const QString &b)
{
    const qsizetype n = a.size(), m = b.size();
    // d[i][j] holds the edits that turn the first i characters of a into the first j of b, so row
    // 0 and column 0 are plain insertions and deletions.
    QList<QList<int>> d(n + 1, QList<int>(m + 1));
    for (qsizetype i = 0; i <= n; ++i)
        d[i][0] = int(i);
    for (qsizetype j = 0; j <= m; ++j)
        d[0][j] = int(j);
    for (qsizetype i = 1; i <= n; ++i)
        for (qsizetype j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost one edit: "ab" to "ba" takes d[0][0] + 1 = 1, where two
            // changes would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

} // namespace

QString didYouMean(const QString &given, const QStringList &choices)
{
    QString best;
    // One more than the edits allowed, as the test below is strict: 6 letters give 3, so two edits
    // pass; 12 letters give 5, so four pass. On a tie the earlier choice stays.
    int bestDistance = std::max<int>(2, int(given.size()) / 3) + 1;
    for (const QString &c : choices) {
        // A prefix of exactly one choice counts too ("--sta" for "--stale").
        const int d = c.startsWith(given) && given.size() >= 3 ? 1 : distance(given.toLower(), c);
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
    }
    return best;
}

ValueCheck wholeNumberFrom(int min, int max, const QString &said)
{
    // Captured by value, since the check outlives this call. Text that is no number, or one too
    // big for an int, leaves ok false and gets the sentence too.
    return [=](const QString &value) {
        bool ok = false;
        const int v = value.trimmed().toInt(&ok);
        return ok && v >= min && v <= max ? QString() : said;
    };
}

ValueCheck numberAbove(bool zeroAllowed, const QString &said)
{
    return [=](const QString &value) {
        bool ok = false;
        const double v = value.toDouble(&ok);
        return ok && (v > 0 || (zeroAllowed && v == 0)) ? QString() : said;
    };
}

ValueCheck wholeNumberAbove(qint64 least, const QString &said)
{
    return [=](const QString &value) {
        bool ok = false;
        const qint64 v = value.toLongLong(&ok);
        // least itself is refused: with least 0, "0" fails and "1" passes.
        return ok && v > least ? QString() : said;
    };
}

bool parseArgs(const CommandSpec &spec, const QStringList &argv, Args *out, QString *why, bool *helpAsked, QString *db)
{
    *helpAsked = false;
    QStringList names{QStringLiteral("help"), QStringLiteral("db")};
    for (const OptionSpec &o : spec.options)
        names << o.name;
    const auto find = [&spec](const QString &name) -> const OptionSpec * {
        for (const OptionSpec &o : spec.options)
            if (o.name == name) return &o;
        return nullptr;
    };
    bool optionsEnded = false;
    for (qsizetype i = 0; i < argv.size(); ++i) {
        const QString &a = argv[i];
        // A lone "-" counts as an argument, which lets import take it for standard input.
        if (optionsEnded || a == QLatin1String("-") || !a.startsWith(QLatin1Char('-'))) {
            out->positional << a;
            continue;
        }
        if (a == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        // --name, --name=value; a single dash reads as two (-h, -help).
        QString name = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1);
        std::optional<QString> inlineValue;
        // Cut at the first "=" only, so a value may hold more of them: "--db=x?a=b" gives "x?a=b".
        if (const qsizetype eq = name.indexOf(QLatin1Char('=')); eq >= 0) {
            inlineValue = name.mid(eq + 1);
            name = name.left(eq);
        }
        if (name == QLatin1String("h") || name == QLatin1String("help")) {
            *helpAsked = true;
            // Parsing goes on after a help request, so a later unknown option still fails.
            continue;
        }
        const OptionSpec *o = find(name);
        const bool isDb = name == QLatin1String("db");
        if (!o && !isDb) {
            const QString guess = didYouMean(name, names);
            *why = QStringLiteral("不認識的選項 %1").arg(a.section(QLatin1Char('='), 0, 0)) +
                   (guess.isEmpty() ? QString() : QStringLiteral("，是不是 --%1？").arg(guess));
            return false;
        }
        // isDb is tested first because o may be null for --db, which a command need not list.
        if (isDb || o->takesValue) {
            if (!inlineValue && i + 1 >= argv.size()) {
                *why = QStringLiteral("選項 --%1 需要一個值").arg(name);
                return false;
            }
            // The next argument is taken whatever it looks like, so "--port -1" gives the value
            // "-1" and not an option.
            const QString value = inlineValue ? *inlineValue : argv[++i];
            if (isDb)
                *db = value;
            else
                out->values[name] << value;
        } else {
            if (inlineValue) {
                *why = QStringLiteral("選項 --%1 不接受值").arg(name);
                return false;
            }
            if (!out->flags.contains(name)) out->flags << name;
        }
    }
    // Help comes before the count, so a command that needs a FILE can be asked for help without
    // one.
    if (*helpAsked) return true;
    if (out->positional.size() < spec.minPositional || out->positional.size() > spec.maxPositional) {
        *why = out->positional.size() < spec.minPositional ? QStringLiteral("缺少引數") : QStringLiteral("多餘的引數「%1」").arg(out->positional.last());
        return false;
    }
    return true;
}

QString commandHelp(const CommandSpec &spec)
{
    QString s = QStringLiteral("usage: attendctl [--db URL] %1\n\n%2\n").arg(spec.synopsis, spec.summary);
    if (!spec.options.isEmpty()) {
        s += QStringLiteral("\noptions:\n");
        for (const OptionSpec &o : spec.options)
            s += QStringLiteral("  --%1%2\n      %3\n").arg(o.name, o.takesValue ? QStringLiteral(" VALUE") : QString(), o.help);
    }
    return s;
}

ProgressBar::ProgressBar(const QString &label) : m_label(label), m_tty(isatty(fileno(stderr))) {}

ProgressBar::~ProgressBar()
{
    finish(false);
}

void ProgressBar::finish(bool completed)
{
    // Nothing was drawn, or the bar has ended already: the reset to -1 below keeps the destructor
    // from adding a second line break.
    if (!m_tty || m_lastPercent < 0) return;
    if (completed) update(1, 1);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    m_lastPercent = -1;
}

void ProgressBar::update(qint64 done, qint64 total)
{
    if (!m_tty || total <= 0) return;
    // With 1000 of 4000 done, percent is 25 and 25 * 30 / 100 fills 7 of the 30 places.
    const int percent = int(std::clamp<qint64>(done * 100 / total, 0, 100));
    // Callers may report every line read; the bar is redrawn only when the whole percent changes.
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    const int width = 30, filled = percent * width / 100;
    const QString bar = QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char('.'));
    std::fprintf(stderr, "\r%s [%s] %3d%%", m_label.toLocal8Bit().constData(), bar.toLatin1().constData(), percent);
    std::fflush(stderr);
}

struct Ticker::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;
};

Ticker::Ticker(const QString &label)
{
    if (!isatty(fileno(stderr))) return;
    m_state = std::make_unique<State>();
    State *st = m_state.get();
    const QByteArray text = label.toLocal8Bit();
    st->thread = std::thread([st, text] {
        std::unique_lock lock(st->mutex);
        // wait_for gives up the lock while it sleeps and returns false on a timeout, which draws
        // the next second. Work that ends within the first second draws no count.
        for (int seconds = 1; !st->wake.wait_for(lock, std::chrono::seconds(1), [st] { return st->done; }); ++seconds) {
            std::fprintf(stderr, "\r%s… %d 秒", text.constData(), seconds);
            std::fflush(stderr);
        }
    });
}

Ticker::~Ticker()
{
    if (!m_state) return;
    {
        // Set under the mutex, so the change cannot fall between the thread's test of done and its
        // sleep, where the wake-up would be lost.
        std::lock_guard lock(m_state->mutex);
        m_state->done = true;
    }
    m_state->wake.notify_all();
    // Joined before the line is cleared, so no late count is drawn over it, and before State,
    // which the thread uses, is freed.
    m_state->thread.join();
    std::fputs("\r\033[K", stderr);
}
