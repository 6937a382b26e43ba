// attendctl: Terminals: the list, their collection history, an emulated terminal.
#include "command.h"

#include "common/core/clock.h"
#include "common/core/site.h"
#include "gatewatch/core/terminal.h"
#include "gatewatch/core/terminal/netterminal.h"
#include <QFile>

namespace att::ctl {

namespace {

QString offsetText(const std::optional<qint64> &offset)
{
    return offset ? (*offset >= 0 ? QStringLiteral("+") : QString()) + QString::number(*offset) : QString();
}

int cmdTerminals(Context &ctx, const Args &a)
{
    const QString sub = a.positional.value(0);
    Error e;
    if (a.positional.size() != 1) {
        err(QStringLiteral("用法：terminals list | status [--stale HOURS] | history [--addr A] [--limit N] | add --addr A --port P [--role TEXT] | remove --addr A --port P"));
        return 2;
    }
    Format format;
    if (!formatOf(a, &format)) return 2;
    if (sub == QLatin1String("status")) {
        // One line per in/out terminal (those collect --all collects): a
        // monitoring check fails when any has no successful collection within
        // --stale hours (checked before the database was opened).
        const double hours = a.has(QStringLiteral("stale")) ? a.value(QStringLiteral("stale")).toDouble() : 24;
        const auto states = inOutTerminalStates(*ctx.cn, &e);
        if (!states) return failWith(e);
        const QDateTime now = Clock::now();
        int stale = 0;
        Listing out(format, {QStringLiteral("addr"), QStringLiteral("port"), QStringLiteral("last_success"), QStringLiteral("last_outcome"),
                             QStringLiteral("clock_offset"), QStringLiteral("state")});
        for (const TerminalState &s : *states) {
            const bool fresh = s.lastSuccess && s.lastSuccess->ended.secsTo(now) <= qint64(hours * 3600);
            if (!fresh) ++stale;
            out.row({QString::number(s.terminal.addr), QString::number(s.terminal.comX), s.lastSuccess ? momentText(s.lastSuccess->ended) : QString(),
                     s.last ? s.last->outcome : QString(), s.last ? offsetText(s.last->clockOffset) : QString(),
                     fresh ? QStringLiteral("ok") : QStringLiteral("stale")});
        }
        return stale ? 1 : 0;
    }
    if (sub == QLatin1String("list")) {
        const auto list = listTerminals(*ctx.cn, &e);
        if (!list) return failWith(e);
        Listing out(format, {QStringLiteral("addr"), QStringLiteral("port"), QStringLiteral("role")});
        for (const TerminalLine &t : *list) out.row({QString::number(t.addr), QString::number(t.port), t.role});
        return 0;
    }
    bool okA = false, okP = false;
    const int addr = a.value(QStringLiteral("addr")).toInt(&okA), port = a.value(QStringLiteral("port")).toInt(&okP);
    if (sub == QLatin1String("history")) {
        bool okL = true;
        const int limit = a.has(QStringLiteral("limit")) ? a.value(QStringLiteral("limit")).toInt(&okL) : 0;
        if ((a.has(QStringLiteral("addr")) && !okA) || !okL) {
            err(QStringLiteral("--addr 與 --limit 須為整數"));
            return 2;
        }
        const auto list = collectionHistory(*ctx.cn, a.has(QStringLiteral("addr")) ? addr : -1, limit, &e);
        if (!list) return failWith(e);
        Listing out(format, {QStringLiteral("started"), QStringLiteral("ended"), QStringLiteral("addr"), QStringLiteral("port"), QStringLiteral("lines"),
                             QStringLiteral("added"), QStringLiteral("outcome"), QStringLiteral("clock_offset"), QStringLiteral("held_back")});
        for (const CollectRecord &r : *list)
            out.row({momentText(r.started), momentText(r.ended), QString::number(r.addr), QString::number(r.port), QString::number(r.lines),
                     QString::number(r.added), r.outcome, offsetText(r.clockOffset), QString::number(r.heldBack)});
        return 0;
    }
    if (!okA || !okP || addr < 0 || addr > 32767 || port < 0 || port > 32767) {
        err(QStringLiteral("--addr 與 --port 須為 0 到 32767 的整數"));
        return 2;
    }
    if (sub == QLatin1String("add")) {
        const QString role = a.has(QStringLiteral("role")) ? a.value(QStringLiteral("role")) : QStringLiteral("進出登記");
        if (!addTerminal(*ctx.cn, addr, port, role, &e)) return failWith(e);
        out(QStringLiteral("added"));
        return 0;
    }
    if (sub == QLatin1String("remove")) {
        if (!removeTerminal(*ctx.cn, addr, port, &e)) return failWith(e);
        out(QStringLiteral("removed"));
        return 0;
    }
    err(QStringLiteral("不認識的 terminals 子命令「%1」").arg(sub));
    return 2;
}

// An emulated network terminal holding a record file's punches, until stopped.
int cmdServeTerminal(Context &, const Args &a)
{
    const QString listen = a.value(QStringLiteral("listen"));
    const qsizetype colon = listen.lastIndexOf(QLatin1Char(':'));
    QString host = colon > 0 ? listen.left(colon) : QString();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    bool ok = false;
    const int port = colon > 0 ? listen.mid(colon + 1).toInt(&ok) : 0;
    if (host.isEmpty() || !ok || port < 0 || port > 65535) {
        err(QStringLiteral("--listen 須為 主機:埠號，例如 127.0.0.1:4370"));
        return 2;
    }
    if (!a.has(QStringLiteral("records"))) {
        err(QStringLiteral("--records 須指出記錄檔"));
        return 2;
    }
    int addr = -1;
    if (a.has(QStringLiteral("addr"))) {
        addr = a.value(QStringLiteral("addr")).toInt(&ok);
        if (!ok || addr < 0 || addr > 255) {
            err(QStringLiteral("--addr 須為 0 到 255 的機器地址"));
            return 2;
        }
    }
    EmulatedTerminal::Options options;
    if (a.has(QStringLiteral("key-file"))) {
        // The key comes from a file, so it shows in no process list.
        QFile f(a.value(QStringLiteral("key-file")));
        if (!f.open(QIODevice::ReadOnly)) {
            err(QStringLiteral("無法開啟 %1：%2").arg(f.fileName(), f.errorString()));
            return 1;
        }
        const qulonglong key = QString::fromLatin1(f.readAll()).trimmed().toULongLong(&ok);
        if (!ok || key > 0xffffffffULL) {
            err(QStringLiteral("%1 不是 0 到 4294967295 的通訊密碼").arg(f.fileName()));
            return 1;
        }
        options.key = quint32(key);
    }
    if (a.has(QStringLiteral("clock-offset"))) {
        options.clockOffsetS = a.value(QStringLiteral("clock-offset")).toLongLong(&ok);
        if (!ok) {
            err(QStringLiteral("--clock-offset 須為秒數（可為負數）"));
            return 2;
        }
    }
    Error e;
    const auto punches = EmulatedTerminal::readRecordFile(a.value(QStringLiteral("records")), addr, &e);
    if (!punches) return failWith(e);
    EmulatedTerminal terminal(*punches, options);
    if (a.has(QStringLiteral("users"))) {
        const auto users = EmulatedTerminal::readUsersFile(a.value(QStringLiteral("users")), &e);
        if (!users) return failWith(e);
        terminal.setUsers(*users);
    }
    QString why;
    if (!terminal.listen(host, quint16(port), &why)) {
        err(why);
        return 1;
    }
    const QString shownHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    out(QStringLiteral("listening %1:%2").arg(shownHost).arg(terminal.port()));
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    terminal.run(stop); // until a signal ends the process
    return 0;
}

const bool registered140 = registerCommand(Command{{QStringLiteral("terminals"), QStringLiteral("terminals list | status [--stale HOURS] | history [--addr A] [--limit N] | add --addr A --port P [--role TEXT] | remove --addr A --port P"),
                  QStringLiteral("the terminals of MachineInfo, and the collection history"),
                  {{QStringLiteral("addr"), true, QStringLiteral("terminal address")},
                   {QStringLiteral("port"), true, QStringLiteral("serial port number")},
                   {QStringLiteral("role"), true, QStringLiteral("MachDesc (default 進出登記)")},
                   {QStringLiteral("limit"), true, QStringLiteral("at most this many collections")},
                   {QStringLiteral("stale"), true, QStringLiteral("status: hours without a successful collection before a terminal counts as failing (default 24)")},
                   formatOption()},
                  1, 1},
                 cmdTerminals}, 140);
const bool registered150 = registerCommand(Command{{QStringLiteral("serve-terminal"), QStringLiteral("serve-terminal --listen HOST:PORT --records FILE [--addr A] [--key-file FILE] [--users FILE] [--clock-offset SECONDS]"),
                  QStringLiteral("runs an emulated network terminal holding the records of a record-line file, over TCP and UDP, until stopped"),
                  {{QStringLiteral("listen"), true, QStringLiteral("address and port to answer on, e.g. 127.0.0.1:4370 (port 0: any free one)")},
                   {QStringLiteral("records"), true, QStringLiteral("the record-line file whose punches the terminal holds")},
                   {QStringLiteral("addr"), true, QStringLiteral("hold only the lines of this terminal address")},
                   {QStringLiteral("key-file"), true, QStringLiteral("a file holding the communication key the terminal asks for")},
                   {QStringLiteral("users"), true, QStringLiteral("the terminal's users, lines user-id,card,name; a record line's card names its user by user ID")},
                   {QStringLiteral("clock-offset"), true, QStringLiteral("seconds the terminal's clock is ahead of this machine's (negative: behind)")}}},
                 cmdServeTerminal, false}, 150);

} // namespace

} // namespace att::ctl
