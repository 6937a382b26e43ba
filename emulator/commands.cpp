// The emulated terminal's answers: each command of the protocol, the data
// sets offered in parts, and the real-time events sent to registered clients.
#include "emulatedterminal.h"

#include "common/core/recordline.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QStringList>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <thread>
#include <utility>

namespace att {

namespace {

// Four bytes, low byte first, whatever the host's order: 1000 becomes E8 03 00 00.
QByteArray u32data(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, b.data());
    return b;
}

// The options clients ask for at connect; others are told empty, as a
// terminal that has no such option answers.
const QHash<QString, QString> &knownOptions()
{
    static const QHash<QString, QString> known{
        {QStringLiteral("~SerialNumber"), QStringLiteral("EMU0000000001")},
        {QStringLiteral("~DeviceName"), QStringLiteral("Emulated terminal")},
        {QStringLiteral("~Platform"), QStringLiteral("ZEM560_TFT")},
        {QStringLiteral("~OS"), QStringLiteral("1")},
        {QStringLiteral("~ZKFPVersion"), QStringLiteral("10")},
        {QStringLiteral("ZKFPVersion"), QStringLiteral("10")},
        {QStringLiteral("~OEMVendor"), QStringLiteral("Attendance suite")},
        {QStringLiteral("~ProductTime"), QStringLiteral("2026-12-01 00:00:00")},
        {QStringLiteral("~PIN2Width"), QStringLiteral("9")},
        {QStringLiteral("~SSR"), QStringLiteral("1")},
        {QStringLiteral("~ExtendFmt"), QStringLiteral("0")},
        {QStringLiteral("WorkCode"), QStringLiteral("0")},
        {QStringLiteral("FaceFunOn"), QStringLiteral("0")},
        {QStringLiteral("~IsOnlyRFMachine"), QStringLiteral("1")},
        {QStringLiteral("~RFCardOn"), QStringLiteral("1")},
        {QStringLiteral("MAC"), QStringLiteral("00:17:61:00:00:01")},
        {QStringLiteral("DeviceID"), QStringLiteral("1")},
    };
    return known;
}

} // namespace

// Answers under the session's present id and the request's own reply number, by which the client
// pairs the two. False means the packet could not be sent; the loops that send many packets stop
// on it.
bool EmulatedTerminal::Exchange::reply(quint16 cmd, const QByteArray &data) const
{
    return send(zk::payload(cmd, s.id, request.reply, data));
}

// Commands that need a session already authorised. Connect, auth, exit and the client's own AckOk
// are dealt with in answer() and have no entry; a handler listed for several commands looks at
// request.command to tell them apart.
const QHash<quint16, EmulatedTerminal::Handler> &EmulatedTerminal::handlers()
{
    static const QHash<quint16, Handler> table{
        {zk::CmdDisableDevice, &EmulatedTerminal::onEnable},
        {zk::CmdEnableDevice, &EmulatedTerminal::onEnable},
        {zk::CmdRefreshData, &EmulatedTerminal::onAcknowledge},
        {zk::CmdOptionsWrq, &EmulatedTerminal::onAcknowledge},
        {zk::CmdFreeData, &EmulatedTerminal::onFreeData},
        {zk::CmdGetFreeSizes, &EmulatedTerminal::onFreeSizes},
        {zk::CmdGetTime, &EmulatedTerminal::onClock},
        {zk::CmdSetTime, &EmulatedTerminal::onClock},
        {zk::CmdGetVersion, &EmulatedTerminal::onIdentity},
        {zk::CmdGetPinWidth, &EmulatedTerminal::onIdentity},
        {zk::CmdStateRrq, &EmulatedTerminal::onIdentity},
        {zk::CmdOptionsRrq, &EmulatedTerminal::onIdentity},
        {zk::CmdClearAttLog, &EmulatedTerminal::onClearRecords},
        {zk::CmdAttLogRrq, &EmulatedTerminal::onReadSet},
        {zk::CmdUserTempRrq, &EmulatedTerminal::onReadSet},
        {zk::CmdDataWrrq, &EmulatedTerminal::onReadSet},
        {zk::CmdDataRdy, &EmulatedTerminal::onReadPart},
        {zk::CmdRegEvent, &EmulatedTerminal::onRegisterEvents},
    };
    return table;
}

// Takes one packet through fixed stages: parse, session commands, the authorisation check, then
// the handler table. A packet that cannot be parsed gets no answer at all, just as with a silent
// terminal or a muted session.
void EmulatedTerminal::answer(const QByteArray &payload, Session &s, bool udp, const std::function<bool(const QByteArray &)> &send)
{
    // The checksum is not checked: widely used clients send one computed
    // before their last change to the packet, and terminals take them.
    const auto p = zk::parsePayload(payload);
    if (!p || m_options.silent || s.mute) return;
    Exchange x{*p, s, udp, send};
    switch (p->command) {
    case zk::CmdConnect: {
        auto outlet = std::move(s.outlet); // where its packets go stays
        // A connect on a link already in use starts afresh: authorisation, the pending data set
        // and the counts of changes are all dropped. The outlet is moved out first because this
        // assignment would drop it too.
        s = Session{};
        s.outlet = std::move(outlet);
    }
        s.id = nextSession();
        // Without a configured key the session is open at once; otherwise AckUnauth tells the
        // client to send CmdAuth. The id is set before this because both the reply and the
        // expected key answer use it.
        s.authed = !m_options.key;
        x.reply(s.authed ? zk::AckOk : zk::AckUnauth);
        return;
    case zk::CmdAuth:
        // The expected answer is computed from the key, this session's id and the third byte the
        // client sent. The length test must come first, as it guards the access to that byte.
        s.authed = m_options.key && p->data.size() >= 4 && p->data.left(4) == zk::commKeyAnswer(*m_options.key, s.id, quint8(p->data[2]));
        x.reply(s.authed ? zk::AckOk : zk::AckUnauth);
        return;
    case zk::CmdExit:
        x.reply(zk::AckOk);
        s.over = true;
        return;
    // Gets no reply itself, and is handled before the authorisation check.
    case zk::AckOk: // a client's acknowledgement of an event: the next one goes
        if (s.outlet) acknowledged(s.outlet);
        return;
    case zk::CmdDisableDevice:
    case zk::CmdEnableDevice:
    case zk::CmdClearAttLog:
    case zk::CmdSetTime:
        // Carried out as often as it comes under a new reply number.
        if (++s.changesDone[p->command] == 2) ++m_carriedOutTwice;
        break;
    default:
        break;
    }
    if (!s.authed) {
        x.reply(zk::AckUnauth);
        return;
    }
    // A command missing from the table yields a null member pointer, answered below with
    // AckUnknown.
    const auto handler = handlers().value(p->command);
    if (handler)
        (this->*handler)(x);
    else
        x.reply(zk::AckUnknown);
}

// Sends a data set in one of three ways. The caller's streamed flag chooses between the last two,
// but the option for inline sets, or a set of at most four bytes, overrides it.
void EmulatedTerminal::offer(Exchange &x, const QByteArray &set, bool streamed)
{
    // Whole in the answer, announced for reading in parts, or (older
    // firmware) announced and streamed unasked.
    if (m_options.inlineDataSets || set.size() <= 4) {
        x.reply(zk::CmdData, set);
        return;
    }
    if (streamed) {
        if (!x.reply(zk::CmdPrepareData, u32data(quint32(set.size())))) return;
        // At least 1, since a packet size of 0 would keep the loop below from advancing. With
        // 1024, a set of 2500 bytes goes out as 1024, 1024 and 452.
        const int packet = std::max(1, x.udp ? m_options.packetData : m_options.tcpPacketData);
        for (qsizetype at = 0; at < set.size(); at += packet) {
            if (m_options.pauseMs > 0 && !x.udp) QThread::msleep(m_options.pauseMs);
            if (!x.reply(zk::CmdData, set.mid(at, packet))) return;
        }
        x.reply(zk::AckOk);
        return;
    }
    // Kept in the session so that onReadPart() can serve pieces of it; it stays until
    // onFreeData(), a new connect or the next announced set.
    x.s.pending = set;
    QByteArray stat(13, '\0');
    // The size stands twice, at offsets 1 and 5, and the other bytes stay zero: 300 bytes put 2C
    // 01 00 00 in both places.
    qToLittleEndian<quint32>(quint32(x.s.pending.size()), stat.data() + 1);
    qToLittleEndian<quint32>(quint32(x.s.pending.size()), stat.data() + 5);
    x.reply(zk::AckOk, stat);
}

void EmulatedTerminal::onAcknowledge(Exchange &x)
{
    x.reply(zk::AckOk);
}

// While the terminal is disabled, punch() only queues. Enabling turns the queue into records in
// the order of arrival, and their events follow the acknowledgement.
void EmulatedTerminal::onEnable(Exchange &x)
{
    QList<zk::DeviceRecord> punched;
    {
        std::lock_guard lock(m_mutex);
        const bool enable = x.request.command == zk::CmdEnableDevice;
        // Only a change from disabled to enabled counts; a repeated enable adds no punch here.
        if (enable && !m_enabled && m_options.punchOnEnable) addWaitingPunch(); // someone was waiting at the terminal
        m_enabled = enable;
        if (enable)
            for (const Punch &p : std::exchange(m_waiting, {}))
                punched << addPunch(p);
    }
    x.reply(zk::AckOk);
    // Runs after the block above has released m_mutex, because sendEvent() locks it itself.
    for (const zk::DeviceRecord &r : std::as_const(punched))
        sendEvent(r);
}

void EmulatedTerminal::onRegisterEvents(Exchange &x)
{
    if (m_options.noEvents) {
        x.reply(zk::AckUnknown);
        return;
    }
    const QByteArray &d = x.request.data;
    // Data shorter than four bytes counts as no flags, which ends the registration.
    const quint32 flags = d.size() >= 4 ? qFromLittleEndian<quint32>(d.constData()) : 0;
    if (x.s.outlet) {
        std::lock_guard lock(m_mutex);
        // The client's former entry goes first, along with those of clients now gone. Registering
        // twice therefore does not deliver events twice, and a request without the attendance flag
        // just unregisters.
        std::erase_if(m_listeners, [&](const std::weak_ptr<Outlet> &o) { return o.expired() || o.lock() == x.s.outlet; });
        if (flags & zk::kEventAttendance) {
            x.s.outlet->session = x.s.id;
            m_listeners.push_back(x.s.outlet);
        }
    }
    x.reply(zk::AckOk);
}

// Stores the punch as a record and returns a copy for the event. The caller must hold m_mutex, as
// onEnable() and punch() do, since users and records are both touched.
zk::DeviceRecord EmulatedTerminal::addPunch(const Punch &p)
{
    const zk::DeviceUser &u = m_users[userOf(p.card)];
    const zk::DeviceRecord r{u.sn, u.userId, p.moment, 1, 0, {}};
    m_records << r;
    return r;
}

void EmulatedTerminal::punch(const Punch &p)
{
    zk::DeviceRecord r;
    {
        std::lock_guard lock(m_mutex);
        if (!m_enabled) {
            // No record and no event yet: both are made when onEnable() empties the queue.
            m_waiting << p;
            return;
        }
        r = addPunch(p);
    }
    sendEvent(r);
}

// Queues the event for each registered client. The listeners are copied under m_mutex, which is
// released before any sending, so a slow client does not block the terminal's state; the shared
// pointers keep the outlets alive meanwhile.
void EmulatedTerminal::sendEvent(const zk::DeviceRecord &r)
{
    std::vector<std::shared_ptr<Outlet>> to;
    bool older = false;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &o : m_listeners)
            if (auto live = o.lock()) to.push_back(live);
        older = olderOverUdp();
    }
    const qint64 made = ++m_eventsMade;
    // With 3, events 3, 6 and 9 are lost to all clients. The count also runs when nobody listens,
    // and the record itself is already stored.
    if (m_options.loseEveryNthEvent > 0 && made % m_options.loseEveryNthEvent == 0) return;
    // Over UDP older firmware names the user by serial number in a short event.
    const QByteArray event = zk::attendanceEvent(r.userId, r.time, r.verify, r.state);
    const QByteArray shortEvent = zk::shortAttendanceEvent(r.sn, r.time, r.verify, r.state);
    for (const auto &o : to) {
        std::lock_guard lock(o->mutex);
        // An event carries the event flag where a reply carries the session id, and reply number
        // 0, as it answers no request.
        o->events << zk::payload(zk::CmdRegEvent, quint16(zk::kEventAttendance), 0, o->udp && older ? shortEvent : event);
        pump(*o, nowMs());
    }
}

// Sends what is due from one client's queue; the caller must hold the outlet's mutex. When
// acknowledgements are awaited, only the first event is under way, and sentAtMs is -1 when none
// is. With eventTries at 3 and regular calls, an event goes out at 0, 1000 and 2000 ms and is
// dropped at 3000 ms, when the next one goes.
void EmulatedTerminal::pump(Outlet &o, qint64 now)
{
    if (o.events.isEmpty() || !o.send) return;
    if (!m_options.eventsWaitForAck) {
        // The queue is emptied before sending, so the events left after a failed send are
        // discarded.
        for (const QByteArray &e : std::exchange(o.events, {}))
            if (!o.send(e)) break;
        return;
    }
    if (o.sentAtMs >= 0) {
        if (now - o.sentAtMs < 1000) return; // waiting for its acknowledgement
        if (o.tries >= std::max(1, m_options.eventTries)) {
            // Given up on: the punch stays in the terminal's memory.
            o.events.removeFirst();
            o.sentAtMs = -1;
            o.tries = 0;
            // Goes one level deep only: with sentAtMs at -1 the second call sends the next event
            // or finds the queue empty.
            return pump(o, now);
        }
    }
    ++o.tries;
    o.sentAtMs = now;
    if (!o.send(o.events.first())) o.events.clear(); // the client is gone
}

void EmulatedTerminal::acknowledged(const std::shared_ptr<Outlet> &o)
{
    std::lock_guard lock(o->mutex);
    // An acknowledgement with nothing under way is ignored. AckOk names no event, so it is taken
    // to mean the first in the queue.
    if (o->sentAtMs < 0 || o->events.isEmpty()) return;
    o->events.removeFirst();
    o->sentAtMs = -1;
    o->tries = 0;
    pump(*o, nowMs());
}

// pump() sees the time only when it is called, so repeats and giving up depend on this being
// called regularly.
void EmulatedTerminal::resendEvents()
{
    std::vector<std::shared_ptr<Outlet>> to;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &o : m_listeners)
            if (auto live = o.lock()) to.push_back(live);
    }
    for (const auto &o : to) {
        std::lock_guard lock(o->mutex);
        pump(*o, nowMs());
    }
}

void EmulatedTerminal::followUsers(const QString &path, const std::atomic<bool> &stop)
{
    // The state at the start is the baseline: a file already there is not read until it changes.
    QDateTime seen = QFileInfo(path).lastModified();
    qint64 size = QFileInfo(path).size();
    while (!stop.load()) {
        QThread::msleep(100);
        const QFileInfo fi(path);
        // Size is compared as well as time, so a second write within one timestamp step is still
        // noticed if the length differs.
        if (fi.lastModified() == seen && fi.size() == size) continue;
        seen = fi.lastModified();
        size = fi.size();
        Error e;
        if (const auto users = readUsersFile(path, &e)) setUsers(*users); // a file half-written is read at its next change
    }
}

void EmulatedTerminal::follow(const QString &path, int addr, const std::atomic<bool> &stop)
{
    QFile f(path);
    qint64 at = QFileInfo(path).size(); // the lines there already are held
    // Holds a line whose end is not written yet: "ab" in one round and "cd" with its newline in
    // the next give "abcd".
    QByteArray partial;
    while (!stop.load()) {
        QThread::msleep(100);
        const qint64 size = QFileInfo(path).size();
        if (size < at) at = size; // cut short: follow from its new end
        // When the file cannot be opened, the position stays where it was and the next round tries
        // the same bytes again.
        if (size == at || !f.open(QIODevice::ReadOnly)) continue;
        f.seek(at);
        partial += f.read(size - at);
        at = size;
        f.close();
        qsizetype end;
        while ((end = partial.indexOf('\n')) >= 0) {
            const QString line = QString::fromLatin1(partial.left(end)).trimmed();
            partial.remove(0, end + 1);
            RecoRecord r;
            QString why;
            if (line.isEmpty() || !ParseRecoLine(line, terminalPattern(), &r, &why)) continue;
            // A negative addr takes the lines of every terminal.
            if (addr >= 0 && recoAddress(r.addr) != addr) continue;
            punch(Punch{r.cardid, r.moment});
        }
    }
}

void EmulatedTerminal::onFreeData(Exchange &x)
{
    // Must come before the reset below: the flag tells whether the set being freed held records or
    // users.
    if (x.s.pendingRecords && m_options.punchAfterRecords) {
        std::lock_guard lock(m_mutex);
        addWaitingPunch();
    }
    x.s.pending.clear();
    x.s.pendingRecords = false;
    x.reply(zk::AckOk);
}

void EmulatedTerminal::onFreeSizes(Exchange &x)
{
    if (!m_options.reportCounts) {
        x.reply(zk::AckUnknown);
        return;
    }
    std::unique_lock lock(m_mutex);
    const QByteArray sizes = zk::freeSizes(int(m_users.size()), int(m_records.size()));
    // Unlocked before the reply so that sending does not hold up the other users of the mutex.
    lock.unlock();
    x.reply(zk::AckOk, sizes);
}

void EmulatedTerminal::onClock(Exchange &x)
{
    if (x.request.command == zk::CmdGetTime) {
        x.reply(zk::AckOk, u32data(zk::encodeTime(clock())));
        return;
    }
    const QByteArray &d = x.request.data;
    const QDateTime t = d.size() >= 4 ? zk::decodeTime(qFromLittleEndian<quint32>(d.constData())) : QDateTime();
    if (!t.isValid()) {
        x.reply(zk::AckError);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // Keeps the difference to the host's clock rather than the time itself, so the clock runs
        // on after being set. The decoded date and time are read in the terminal's zone: setting
        // 10:05:00 when it is 10:00:00 there gives 300.
        m_options.clockOffsetS = QDateTime::currentDateTime().secsTo(QDateTime(t.date(), t.time(), m_options.zone));
    }
    x.reply(zk::AckOk);
}

void EmulatedTerminal::onIdentity(Exchange &x)
{
    switch (x.request.command) {
    case zk::CmdGetVersion:
        x.reply(zk::AckOk, QByteArrayLiteral("Ver 6.60 Dec 1 2026") + '\0');
        return;
    case zk::CmdGetPinWidth:
        // One byte of value 9, agreeing with the "~PIN2Width" option above.
        x.reply(zk::AckOk, QByteArray(1, '\x09'));
        return;
    case zk::CmdStateRrq:
        x.reply(zk::AckOk, u32data(0));
        return;
    default: {
        const QString name = zk::optionName(x.request.data);
        x.reply(zk::AckOk, zk::optionAnswer(name, knownOptions().value(name)));
    }
    }
}

void EmulatedTerminal::onClearRecords(Exchange &x)
{
    {
        std::lock_guard lock(m_mutex);
        // Punches still waiting are not touched; they become records at the next enable.
        m_records.clear();
    }
    x.reply(zk::AckOk);
}

// The two older commands stream their set at once. CmdDataWrrq only announces it, and the first
// two bytes of its data tell records from users.
void EmulatedTerminal::onReadSet(Exchange &x)
{
    switch (x.request.command) {
    case zk::CmdAttLogRrq:
        offer(x, dataSet(true, x.udp), true);
        return;
    case zk::CmdUserTempRrq:
        offer(x, dataSet(false, x.udp), true);
        return;
    default:
        break;
    }
    if (m_options.olderCommandsOnly) {
        x.reply(zk::AckUnknown);
        return;
    }
    const QByteArray what = x.request.data.left(2);
    // Set on each such request, so reading users after records turns it off again before
    // onFreeData() looks at it.
    x.s.pendingRecords = what == zk::readRecordsRequest().left(2);
    if (x.s.pendingRecords)
        offer(x, dataSet(true, x.udp), false);
    else if (what == zk::readUsersRequest().left(2))
        offer(x, dataSet(false, x.udp), false);
    else
        x.reply(zk::AckError);
}

// Serves a stretch of the announced set as a size, data packets and a closing AckOk. The set is
// not used up, so a client may ask for the same stretch again.
void EmulatedTerminal::onReadPart(Exchange &x)
{
    Session &s = x.s;
    const QByteArray &d = x.request.data;
    if (d.size() < 8) {
        x.reply(zk::AckError);
        return;
    }
    const quint32 start = qFromLittleEndian<quint32>(d.constData());
    const quint32 size = qFromLittleEndian<quint32>(d.constData() + 4);
    // Compares by subtraction because start + size could wrap: 16 + 4294967288 is 8 in 32 bits and
    // would pass for a set of 100 bytes, while 4294967288 > 84 is refused. The test on start comes
    // first so that the difference cannot go below zero.
    if (s.pending.isEmpty() || start > quint32(s.pending.size()) || size > quint32(s.pending.size()) - start) {
        x.reply(zk::AckError);
        return;
    }
    QByteArray prep(8, '\0');
    qToLittleEndian<quint32>(size, prep.data());
    if (!x.reply(zk::CmdPrepareData, prep)) return;
    if (m_options.endlessPrepare || m_options.endlessEmptyData) {
        // Keeps announcing, never delivering, until the client goes.
        for (int i = 0; i < 100000; ++i) {
            QThread::msleep(20);
            if (!x.reply(m_options.endlessPrepare ? zk::CmdPrepareData : zk::CmdData, m_options.endlessPrepare ? prep : QByteArray())) return;
        }
        return;
    }
    const int packet = std::max(1, x.udp ? m_options.packetData : m_options.tcpPacketData);
    for (quint32 at = 0; at < size; at += quint32(packet)) {
        const QByteArray part = s.pending.mid(qsizetype(start + at), std::min<qsizetype>(packet, size - at));
        {
            std::lock_guard lock(m_mutex);
            // Counted over all sessions, hence the lock; a negative limit turns it off. Parts are
            // not split: with a limit of 2000 and packets of 1024 the second part is withheld, as
            // 2048 exceeds it.
            if (m_options.cutAfterBytes >= 0 && m_sentData + part.size() > m_options.cutAfterBytes) {
                s.over = true; // the line goes dead half-way
                return;
            }
            m_sentData += part.size();
        }
        // Counted for this session alone. answer() checks mute before looking at the command, so
        // even a new connect on this session gets no reply.
        if (m_options.silentAfterBytes >= 0 && s.sentData + part.size() > m_options.silentAfterBytes) {
            s.mute = true; // this session hears nothing more
            return;
        }
        s.sentData += part.size();
        if (!x.reply(zk::CmdData, part)) return;
    }
    x.reply(zk::AckOk);
}

} // namespace att
