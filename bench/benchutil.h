#pragma once
// Helpers shared by the benchmark programs.
#include "common/core/db.h"
#include "common/core/schema.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>

namespace bench {

inline double seconds(const std::function<void()> &fn)
{
    QElapsedTimer t;
    t.start();
    fn();
    return double(t.nsecsElapsed()) / 1e9;
}

// Best of n runs.
inline double best(int n, const std::function<double()> &run)
{
    double b = 1e30;
    for (int i = 0; i < n; ++i)
        b = std::min(b, run());
    return b;
}

// Runs the sqlite3 shell on a database with a script; returns wall seconds.
inline double sqliteShell(const QString &dbPath, const QByteArray &script)
{
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral("sqlite3"), {dbPath});
    p.waitForStarted();
    p.write(script);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    const double s = double(t.nsecsElapsed()) / 1e9;
    if (p.exitCode() != 0) std::fprintf(stderr, "sqlite3 failed: %s\n", p.readAllStandardError().constData());
    return s;
}

inline std::unique_ptr<att::Connection> freshSqlite(QTemporaryDir &dir, const QString &name = QStringLiteral("bench.db"))
{
    att::Error e;
    auto cn = att::Connection::open(QStringLiteral("sqlite:") + dir.filePath(name), &e, true);
    if (!cn || !att::createSchema(*cn, &e)) {
        std::fprintf(stderr, "%s\n", qPrintable(e.text));
        std::exit(1);
    }
    return cn;
}

// A figure of this process's /proc status in MiB: VmHWM (peak resident
// memory), VmRSS (resident now), RssAnon (its own) or RssFile (files mapped).
inline double statusMiB(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256], format[64];
    std::snprintf(format, sizeof format, "%s: %%lf kB", field);
    double kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, format, &kb) == 1) break;
    std::fclose(f);
    return kb / 1024.0;
}
inline double peakRssMiB()
{
    return statusMiB("VmHWM");
}
inline double rssMiB()
{
    return statusMiB("VmRSS");
}

// A schema of its own on the test cluster (ATTENDANCE_TEST_PG), named for
// the benchmark and this process, made afresh with the suite's tables; the
// program ends when it cannot be made.
inline std::unique_ptr<att::Connection> freshPg(const QString &prefix, QString *schema)
{
    using namespace att;
    const QString base = qEnvironmentVariable("ATTENDANCE_TEST_PG");
    if (base.isEmpty()) {
        std::fprintf(stderr, "pg: set ATTENDANCE_TEST_PG to the test cluster's URL\n");
        std::exit(1);
    }
    Error e;
    auto admin = Connection::open(base, &e);
    *schema = QStringLiteral("%1_%2").arg(prefix).arg(QCoreApplication::applicationPid());
    if (!admin || !admin->query(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(*schema)) ||
        !admin->query(QStringLiteral("CREATE SCHEMA %1").arg(*schema))) {
        std::fprintf(stderr, "pg: %s\n", qPrintable(e.text));
        std::exit(1);
    }
    auto cn = Connection::open(base + (base.contains(QLatin1Char('?')) ? QStringLiteral("&schema=") : QStringLiteral("?schema=")) + *schema, &e, true);
    if (!cn || !createSchema(*cn, &e)) {
        std::fprintf(stderr, "pg: %s\n", qPrintable(e.text));
        std::exit(1);
    }
    return cn;
}

// Drops what freshPg made.
inline void dropPg(const QString &schema)
{
    att::Error e;
    if (auto admin = att::Connection::open(qEnvironmentVariable("ATTENDANCE_TEST_PG"), &e))
        (void)admin->query(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(schema));
}

} // namespace bench
