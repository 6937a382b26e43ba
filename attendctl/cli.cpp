#include "cli.h"

#include <QCommandLineParser>

#include <cstdio>
#include <unistd.h>

bool parseArgs(const CommandSpec &spec, const QStringList &argv, Args *out, QString *why, bool *helpAsked, QString *db)
{
    QCommandLineParser p;
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    p.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("this help"));
    const QCommandLineOption dbOption(QStringLiteral("db"), QStringLiteral("the database"), QStringLiteral("URL"));
    p.addOption(help);
    p.addOption(dbOption);
    for (const OptionSpec &o : spec.options)
        p.addOption(o.takesValue ? QCommandLineOption(o.name, o.help, QStringLiteral("VALUE")) : QCommandLineOption(o.name, o.help));
    if (!p.parse(QStringList{QStringLiteral("attendctl")} + argv)) {
        *why = p.errorText();
        return false;
    }
    *helpAsked = p.isSet(help);
    if (p.isSet(dbOption)) *db = p.value(dbOption);
    for (const OptionSpec &o : spec.options) {
        if (!p.isSet(o.name)) continue;
        if (o.takesValue)
            out->values[o.name] = p.values(o.name);
        else
            out->flags << o.name;
    }
    out->positional = p.positionalArguments();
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
