// A terminal far away: N records (default 100,000) collected from the
// emulated terminal through a relay that delays every datagram or frame
// (200 ms each way, up to 100 ms more at random; a stream keeps its order),
// over TCP and over UDP through the same link, and over UDP on loopback.
//   bench_collect [RECORDS] [DELAY_MS] [JITTER_MS]
#include "benchutil.h"

#include "common/core/clock.h"
#include "common/core/paths.h"
#include "support/faultproxy.h"
#include "support/livefixture.h"
#include "terminal/collect.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

using namespace att;
using att::test::live::RunningTerminal;

namespace {

QList<Punch> records(int n)
{
    QList<Punch> out;
    out.reserve(n);
    const QDateTime start(QDate(2026, 12, 1), QTime(6, 0));
    for (int i = 0; i < n; ++i)
        out << Punch{QStringLiteral("%1").arg(20000 + i % 5000, 6, 10, QLatin1Char('0')), start.addSecs(61 * i)};
    return out;
}

// One collection into a fresh database: seconds, or a negative number.
double collectOnce(quint16 port, bool udp, int timeoutS)
{
    QTemporaryDir dir;
    auto cn = bench::freshSqlite(dir);
    QFile ini(terminalsSettingsPath());
    QDir().mkpath(QFileInfo(ini).absolutePath());
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate)) return -1;
    ini.write(QStringLiteral("[terminal-5]\nbackend=network\nhost=127.0.0.1\nport=%1\ntransport=%2\ntimeout=%3\n")
                  .arg(port)
                  .arg(udp ? QStringLiteral("udp") : QStringLiteral("tcp"))
                  .arg(timeoutS)
                  .toUtf8());
    ini.close();
    Error e;
    const auto link = createTerminalLink(&e);
    if (!link) {
        std::fprintf(stderr, "%s\n", qPrintable(e.text));
        return -1;
    }
    CollectOutcome out;
    const double s = bench::seconds([&] { out = collectTerminal(*cn, *link, 5, 1, CollectHooks{}); });
    if (!out.collected) {
        std::fprintf(stderr, "collection failed: %s\n", qPrintable(out.error.text));
        return -1;
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    att::settleLocalTimeZone();
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? atoi(argv[1]) : 100000;
    const int delay = argc > 2 ? atoi(argv[2]) : 200;
    const int jitter = argc > 3 ? atoi(argv[3]) : 100;
    RunningTerminal t(records(n));
    if (!t.start()) return 1;
    double udpNear = collectOnce(t.terminal.port(), true, 3);
    std::printf("%d records over UDP on loopback: %.2f s\n", n, udpNear);
    double far[2] = {0, 0};
    for (const bool udp : {false, true}) {
        test::FaultProxy::Faults f;
        f.delayMs = delay;
        f.jitterMs = jitter;
        test::FaultProxy proxy(t.terminal.port(), udp, f);
        if (!proxy.start()) return 1;
        far[udp] = collectOnce(proxy.port(), udp, 10);
        std::printf("%d records over %s, %d ms each way (jitter %d ms): %.2f s\n", n, udp ? "UDP" : "TCP", delay, jitter, far[udp]);
    }
    if (far[0] > 0 && far[1] > 0) std::printf("UDP / TCP over the same link: %.2f (target <= 2)\n", far[1] / far[0]);
    return udpNear > 0 && far[0] > 0 && far[1] > 0 ? 0 : 1;
}
