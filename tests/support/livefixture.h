#pragma once
// What the tests of network terminals share: an emulated terminal on a free
// loopback port, punches and their record lines, the terminal settings, and
// attendctl watch as a process.
#include "support/testdb.h"

#include "common/core/paths.h"
#include "common/core/recordline.h"
#include "emulator/emulatedterminal.h"
#include "terminal/link.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <atomic>
#include <thread>

namespace att::test::live {

// An emulated terminal answering on a free loopback port while it lives.
struct RunningTerminal {
    EmulatedTerminal terminal;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit RunningTerminal(QList<Punch> punches, EmulatedTerminal::Options o = {}) : terminal(std::move(punches), o) {}
    bool start(quint16 port = 0)
    {
        QString why;
        if (!terminal.listen(QStringLiteral("127.0.0.1"), port, &why)) {
            qWarning() << why;
            return false;
        }
        thread = std::thread([this] { terminal.run(stop); });
        return true;
    }
    ~RunningTerminal()
    {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

// A few hundred punches of numeric cards over several days.
inline QList<Punch> punches(int n, int firstCard = 20000, int cards = 97)
{
    QList<Punch> out;
    for (int i = 0; i < n; ++i)
        out << Punch{QStringLiteral("%1").arg(firstCard + i % cards, 6, 10, QLatin1Char('0')),
                     QDateTime(QDate(2026, 12, 1 + i % 14), QTime(7 + i % 12, (i * 7) % 60))};
    return out;
}

inline QStringList linesOf(int addr, const QList<Punch> &ps)
{
    QStringList out;
    for (const Punch &p : ps)
        out << recordLine(addr, p.card, p.moment);
    out.sort();
    return out;
}

inline QStringList storedLines(Connection &cn)
{
    QStringList out;
    ResultSet rs = test::query(cn, QStringLiteral("SELECT MachAddr, cardid, datatime FROM InOutReco"));
    for (const auto &r : rs.rows())
        out << recordLine(r[0].toInt(), r[1].toString(), momentFromVariant(r[2]));
    out.sort();
    return out;
}

inline void writeTerminals(const QString &body)
{
    const QString path = terminalsSettingsPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(body.toUtf8());
}

inline QString section(quint16 port, const QString &transport, const QString &extra = {})
{
    return QStringLiteral("[terminal-5]\nbackend=network\nhost=127.0.0.1\nport=%1\ntransport=%2\ntimeout=1\n%3").arg(port).arg(transport, extra);
}

// attendctl watch as a process, its lines read as they come.
struct Watch {
    QProcess p;
    QStringList lines;
    bool start(const QString &url, const QStringList &terminals)
    {
        p.start(qEnvironmentVariable("ATTENDCTL"), QStringList{QStringLiteral("--db"), url, QStringLiteral("watch")} + terminals);
        return p.waitForStarted(5000);
    }
    // Waits for a line that contains text; false after ms.
    bool saw(const QString &text, int ms = 15000)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            while (p.canReadLine())
                lines << QString::fromUtf8(p.readLine()).trimmed();
            for (const QString &l : std::as_const(lines))
                if (l.contains(text)) return true;
            if (t.elapsed() > ms || p.state() == QProcess::NotRunning) return false;
            p.waitForReadyRead(100);
        }
    }
    ~Watch()
    {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
};

// Waits until the table holds n punches; the time it took, or -1.
inline qint64 untilStored(Connection &cn, qint64 n, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (test::query(cn, QStringLiteral("SELECT COUNT(*) FROM InOutReco")).field(0).toLongLong() >= n) return t.elapsed();
        QThread::msleep(50);
    }
    return -1;
}

// Waits until the session row of terminal 5's watch says column is n.
inline bool untilLiveCount(Connection &cn, const QString &column, qint64 n, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    qint64 now = -1;
    while (t.elapsed() < ms) {
        now = test::query(cn, QStringLiteral("SELECT %1 FROM CollectHistory WHERE Result = 'live' AND MachAddr = 5").arg(column)).field(0).toLongLong();
        if (now == n) return true;
        QThread::msleep(50);
    }
    qWarning("%s is %lld, not %lld", qPrintable(column), now, n);
    return false;
}

} // namespace att::test::live
