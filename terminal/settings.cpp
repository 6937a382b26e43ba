/*
 * Turns terminals.ini into checked settings: a snapshot of its values is taken once, and the
 * configuration of one terminal is built from it. The accessors share one lookup, which supplies
 * defaults for absent keys, so nothing goes back to the file after the snapshot. Building a
 * configuration checks value after value and stops at the first faulty one, so a caller gets
 * either a fully checked result or none. The free function takes a new snapshot at each call; the
 * watch calls it before each connection attempt, so an edited section takes effect at the next
 * reconnect.
 */
#include "settings.h"
#include "netlink.h"
#include "heldback.h"

#include "common/core/recordline.h"
#include "common/core/clock.h"
#include "common/core/interrupt.h"
#include "common/core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QScopeGuard>
#include <QSettings>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace att {

// --- the terminal's section of the settings file ----------------------------

QString NetTerminalConfig::where() const
{
    // A colon in the host means an IPv6 literal; the brackets keep its last group apart from the
    // port.
    const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1:%2%3").arg(h).arg(port).arg(udp ? QStringLiteral("/udp") : QString());
}

Result<TerminalsSettings> TerminalsSettings::read()
{
    TerminalsSettings out;
    out.m_path = terminalsSettingsPath();
    if (const auto problem = terminalsSettingsProblem()) return Failure{Error(ErrTerminal, *problem)};
    QSettings s(out.m_path, QSettings::IniFormat);
    for (const QString &key : s.allKeys())
        out.m_values.insert(key, s.value(key));
    // Kept beside the values so that terminal() can ask whether a section exists without knowing
    // its keys.
    const QStringList groups = s.childGroups();
    out.m_groups = QSet<QString>(groups.cbegin(), groups.cend());
    return out;
}

// The default stands in for an absent key, not for an empty one: "port=" yields an empty text,
// which terminal() then refuses as a number.
QVariant TerminalsSettings::value(const QString &key, const QVariant &byDefault) const
{
    return m_values.value(key, byDefault);
}

QString TerminalsSettings::backend() const
{
    return value(QStringLiteral("link/backend"), QStringLiteral("simulator")).toString().trimmed().toLower();
}

QString TerminalsSettings::simulatorDir(const QString &byDefault) const
{
    return value(QStringLiteral("link/simulator_dir"), byDefault).toString();
}

QString TerminalsSettings::command() const
{
    return value(QStringLiteral("link/command")).toString().trimmed();
}

int TerminalsSettings::commandTimeoutS() const
{
    return value(QStringLiteral("link/timeout"), 120).toInt();
}

// Fractions count, so 2.5 gives 2500 ms. A negative or non-numeric value falls back to 30000
// instead of being reported.
int TerminalsSettings::lockWaitMs() const
{
    bool ok = false;
    const double seconds = value(QStringLiteral("link/lock_wait"), 30).toDouble(&ok);
    return ok && seconds >= 0 ? int(seconds * 1000) : 30000;
}

std::optional<NetTerminalConfig> netTerminalConfig(int addr, Error *err)
{
    const auto settings = TerminalsSettings::read();
    if (!settings.report(err)) return std::nullopt;
    return settings->terminal(addr, err);
}

// Without a section, or with another known backend, err is left untouched. A caller tells "not a
// network terminal" from "faulty section" by err alone, so it should pass in an empty one.
std::optional<NetTerminalConfig> TerminalsSettings::terminal(int addr, Error *err) const
{
    const QString group = QStringLiteral("terminal-%1").arg(addr);
    // Checked before the backend is looked up: backend=network under [link] does not make a
    // network terminal of an address that has no section.
    if (!m_groups.contains(group)) return std::nullopt;
    const auto in = [&](const char *key, const QVariant &byDefault = {}) { return value(group + QLatin1Char('/') + QLatin1String(key), byDefault); };
    const QString backend = in("backend", this->backend()).toString().trimmed().toLower();
    if (backend != QLatin1String("network")) {
        // A misspelt backend is refused, never taken for another one.
        if (backend != QLatin1String("simulator") && backend != QLatin1String("external") && err) *err = Error(ErrTerminal, unknownBackendText(backend));
        return std::nullopt;
    }
    // The four texts are filled in by one arg() call, so a "%1" inside a value quoted from the
    // file is not taken for a placeholder.
    const auto fail = [&](const QString &key, const QString &why) {
        if (err) *err = Error(ErrTerminal, QStringLiteral("%1 的 [%2] %3：%4").arg(m_path, group, key, why));
        return std::nullopt;
    };
    NetTerminalConfig c;
    c.host = in("host").toString().trimmed();
    if (c.host.isEmpty()) return fail(QStringLiteral("host"), QStringLiteral("沒有填考勤機的網路位址"));
    bool ok = false;
    // Checked as an int before it is narrowed: 70000 is refused here, where quint16 would wrap it
    // to 4464.
    const int port = in("port", zk::kDefaultPort).toInt(&ok);
    if (!ok || port < 1 || port > 65535) return fail(QStringLiteral("port"), QStringLiteral("「%1」不是 1 到 65535 的埠號").arg(in("port").toString()));
    c.port = quint16(port);
    const QString transport = in("transport", QStringLiteral("tcp")).toString().trimmed().toLower();
    if (transport != QLatin1String("tcp") && transport != QLatin1String("udp"))
        return fail(QStringLiteral("transport"), QStringLiteral("「%1」應為 tcp 或 udp").arg(transport));
    c.udp = transport == QLatin1String("udp");
    // The key is named, never shown: it stays in this file alone.
    const QString key = in("key").toString().trimmed();
    // An empty key leaves c.key unset, which differs from key=0. Parsing in 64 bits lets
    // 4294967296 be refused rather than wrapped to 0.
    if (!key.isEmpty()) {
        const qulonglong k = key.toULongLong(&ok);
        if (!ok || k > 0xffffffffULL) return fail(QStringLiteral("key"), QStringLiteral("通訊密碼須為 0 到 4294967295 的數字"));
        c.key = quint32(k);
    }
    const double timeout = in("timeout", 10).toDouble(&ok);
    if (!ok || timeout <= 0 || timeout > 3600) return fail(QStringLiteral("timeout"), QStringLiteral("須為 0 到 3600 之間的秒數"));
    c.timeoutMs = int(timeout * 1000);
    const QString clear = in("clear", QStringLiteral("off")).toString().trimmed().toLower();
    // Clearing erases the terminal's records, so a misspelt word is an error instead of being read
    // as either choice; an empty value means off.
    if (clear != QLatin1String("off") && clear != QLatin1String("after-import") && !clear.isEmpty())
        return fail(QStringLiteral("clear"), QStringLiteral("「%1」應為 off 或 after-import").arg(clear));
    c.clearAfterImport = clear == QLatin1String("after-import");
    const int chunk = in("chunk", 0).toInt(&ok);
    // The upper bound is the TCP part size, whichever transport is set.
    if (!ok || chunk < 0 || chunk > kTcpChunk) return fail(QStringLiteral("chunk"), QStringLiteral("須為 0 到 %1 的位元組數").arg(kTcpChunk));
    c.chunk = chunk;
    const QString card = in("card").toString().trimmed().toLower();
    // An empty value matches no branch and leaves the rule at Auto.
    if (card == QLatin1String("number"))
        c.card = NetTerminalConfig::CardRule::Number;
    else if (card == QLatin1String("user-id"))
        c.card = NetTerminalConfig::CardRule::UserId;
    else if (!card.isEmpty())
        return fail(QStringLiteral("card"), QStringLiteral("「%1」應為 number 或 user-id").arg(card));
    const QString clock = in("clock", QStringLiteral("keep")).toString().trimmed().toLower();
    if (clock != QLatin1String("keep") && clock != QLatin1String("sync") && clock != QLatin1String("sync-across-zones") && !clock.isEmpty())
        return fail(QStringLiteral("clock"), QStringLiteral("「%1」應為 keep、sync 或 sync-across-zones").arg(clock));
    // The prefix test covers both sync words, so sync-across-zones sets both flags. It relies on
    // the check above having refused any other word that starts with "sync".
    c.syncClock = clock.startsWith(QLatin1String("sync"));
    c.syncAcrossZones = clock == QLatin1String("sync-across-zones");
    const QString zone = in("timezone").toString().trimmed();
    if (!zone.isEmpty()) {
        // An unknown name yields an invalid zone rather than an error, hence the check. Without a
        // name the system zone from the struct's default stays.
        c.zone = QTimeZone(zone.toUtf8());
        if (!c.zone.isValid()) return fail(QStringLiteral("timezone"), QStringLiteral("「%1」不是時區名稱（例如 Asia/Taipei）").arg(zone));
    }
    const int tolerance = in("clock_tolerance", 60).toInt(&ok);
    if (!ok || tolerance < 0) return fail(QStringLiteral("clock_tolerance"), QStringLiteral("須為不小於 0 的秒數"));
    c.clockToleranceS = tolerance;
    const int keepAlive = in("keepalive", 10).toInt(&ok);
    if (!ok || keepAlive < 1 || keepAlive > 30) return fail(QStringLiteral("keepalive"), QStringLiteral("須為 1 到 30 的秒數"));
    c.keepAliveS = keepAlive;
    // The watch tests this interval during its periodic reconciliations, so keepalive sets the
    // finest step: with full_catchup=10 and keepalive=30, full reads come at least 30 seconds
    // apart.
    const int full = in("full_catchup", 300).toInt(&ok);
    if (!ok || full < 10 || full > 86400) return fail(QStringLiteral("full_catchup"), QStringLiteral("須為 10 到 86400 的秒數"));
    c.fullCatchUpS = full;
    return c;
}

} // namespace att
