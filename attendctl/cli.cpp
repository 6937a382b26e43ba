#include "cli.h"

#include <cstdio>
#include <unistd.h>

bool parseArgs(const CommandSpec &spec, const QStringList &argv, Args *out, QString *why)
{
    for (int i = 0; i < argv.size(); ++i) {
        const QString &a = argv[i];
        if (a.startsWith(QLatin1String("--"))) {
            QString name = a.mid(2), inlineValue;
            bool hasInline = false;
            if (const int eq = name.indexOf(QLatin1Char('=')); eq >= 0) {
                inlineValue = name.mid(eq + 1);
                name = name.left(eq);
                hasInline = true;
            }
            const OptionSpec *opt = nullptr;
            for (const OptionSpec &o : spec.options)
                if (o.name == name) opt = &o;
            if (!opt) {
                *why = QStringLiteral("unknown option --%1").arg(name);
                return false;
            }
            if (opt->takesValue) {
                if (!hasInline) {
                    if (i + 1 >= argv.size()) {
                        *why = QStringLiteral("option --%1 needs a value").arg(name);
                        return false;
                    }
                    inlineValue = argv[++i];
                }
                out->values[name] << inlineValue;
            } else {
                if (hasInline) {
                    *why = QStringLiteral("option --%1 takes no value").arg(name);
                    return false;
                }
                out->flags << name;
            }
        } else {
            out->positional << a;
        }
    }
    if (out->positional.size() < spec.minPositional || out->positional.size() > spec.maxPositional) {
        *why = out->positional.size() < spec.minPositional ? QStringLiteral("missing argument")
                                                           : QStringLiteral("unexpected argument '%1'").arg(out->positional.last());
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
    if (m_tty && m_lastPercent >= 0) std::fputs("\n", stderr);
}

void ProgressBar::update(qint64 done, qint64 total)
{
    if (!m_tty || total <= 0) return;
    const int percent = int(done * 100 / total);
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    const int width = 30, filled = percent * width / 100;
    const QString bar = QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char('.'));
    std::fprintf(stderr, "\r%s [%s] %3d%%", m_label.toLocal8Bit().constData(), bar.toLatin1().constData(), percent);
    std::fflush(stderr);
}
