/*
 * Plays an attendance terminal on the network: it keeps users, punch records and a clock in memory
 * and answers client packets. listen opens TCP and UDP on one port, then run gives a thread to
 * each TCP connection and serves UDP in its own loop. Both end in answer, which handles connecting
 * and authentication and passes other commands to a handler from a table. Punches enter through
 * punch or follow and reach registered clients as events queued in their session's Outlet. m_mutex
 * guards the users and records those threads share; each Outlet has its own mutex for its queue
 * and sending.
 */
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

// The limit of nine digits keeps the value within 32 bits, so callers can use toUInt on a string
// that passes.
bool allDigits(const QString &s)
{
    if (s.isEmpty() || s.size() > 9) return false;
    for (const QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

// A user ID as the terminal compares them: numbers by their value.
QString idKey(const QString &id)
{
    // 007 and 7 both become 7 and find the same user. A ten-digit ID fails allDigits and stays
    // text, so its leading zeros count.
    return allDigits(id) ? QString::number(id.toULongLong()) : id;
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Opens a socket of the given type on ai's address, with port put in place of its own. Returns the
// descriptor, which the caller must close, or -1 with the system's message in why.
int openBound(const addrinfo *ai, int type, quint16 port, QString *why)
{
    const int fd = ::socket(ai->ai_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage a{};
    std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
    if (ai->ai_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(a).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in &>(a).sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), ai->ai_addrlen) != 0 || (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

quint16 boundPort(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(a).sin6_port) : ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port);
}

} // namespace

// Builds the user list from the punches: a card gets the next serial number when first met and
// keeps it afterwards. Cards 5, 8, 5 give users 5 (sn 1) and 8 (sn 2) and records with sn 1, 2, 1.
// A card that is not all digits gets card number 0.
EmulatedTerminal::EmulatedTerminal(QList<Punch> punches, Options options) : m_options(options)
{
    QHash<QString, quint16> snOf;
    for (const Punch &p : punches) {
        auto sn = snOf.constFind(p.card);
        if (sn == snOf.constEnd()) {
            sn = snOf.insert(p.card, quint16(m_users.size() + 1));
            m_users << zk::DeviceUser{*sn, p.card, allDigits(p.card) ? p.card.toUInt() : 0u, QStringLiteral("User %1").arg(*sn)};
        }
        m_records << zk::DeviceRecord{*sn, p.card, p.moment, 1, 0, {}};
    }
    indexUsers();
}

void EmulatedTerminal::indexUsers()
{
    m_userAt.clear();
    m_userAt.reserve(m_users.size());
    for (int i = 0; i < m_users.size(); ++i)
        m_userAt.insert(idKey(m_users[i].userId), i);
}

int EmulatedTerminal::userIndex(const QString &id) const
{
    return m_userAt.value(idKey(id), -1);
}

// Finds the user or appends one with an empty name and the next serial number. The caller must
// hold m_mutex, and references into m_users taken before the call may no longer hold after it.
int EmulatedTerminal::userOf(const QString &id)
{
    const int at = userIndex(id);
    if (at >= 0) return at;
    m_users << zk::DeviceUser{quint16(m_users.size() + 1), id, allDigits(id) ? id.toUInt() : 0u, {}};
    m_userAt.insert(idKey(id), int(m_users.size() - 1));
    return int(m_users.size() - 1);
}

// Decides between short and long formats over UDP: one user ID with a letter, or with more than
// nine digits, makes it false for the whole terminal. An empty user list gives true.
bool EmulatedTerminal::olderOverUdp() const
{
    return std::all_of(m_users.cbegin(), m_users.cend(), [](const zk::DeviceUser &u) { return allDigits(u.userId); });
}

EmulatedTerminal::~EmulatedTerminal()
{
    if (m_tcp >= 0) ::close(m_tcp);
    if (m_udp >= 0) ::close(m_udp);
}

void EmulatedTerminal::setContents(QList<zk::DeviceUser> users, QList<zk::DeviceRecord> records)
{
    std::lock_guard lock(m_mutex);
    m_users = std::move(users);
    m_records = std::move(records);
    indexUsers();
}

// Replaces the users but keeps the punches: each record is tied to its user again by ID and takes
// that user's spelling and serial number. If the new list lacks the user, userOf adds one, so no
// record is left without.
void EmulatedTerminal::setUsers(const QList<zk::DeviceUser> &users)
{
    std::lock_guard lock(m_mutex);
    m_users = users;
    indexUsers();
    QList<zk::DeviceRecord> records;
    records.reserve(m_records.size());
    for (zk::DeviceRecord r : std::as_const(m_records)) {
        const int at = userOf(r.userId);
        r.userId = m_users[at].userId;
        r.sn = m_users[at].sn;
        records << r;
    }
    m_records = records;
}

// Only the user ID is required on a line: 12 alone gives card 0 and an empty name. The first bad
// line ends the reading with nothing returned, so a caller never gets part of a list.
std::optional<QList<zk::DeviceUser>> EmulatedTerminal::readUsersFile(const QString &path, Error *err)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (err) *err = Error(ErrFile, QStringLiteral("無法開啟檔案 %1：%2").arg(oneLine(path), f.errorString()));
        return std::nullopt;
    }
    QList<zk::DeviceUser> out;
    qint64 lineNo = 0;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine(1 << 16)).trimmed();
        ++lineNo;
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const QStringList cols = line.split(QLatin1Char(','));
        bool ok = true;
        const QString card = cols.value(1).trimmed();
        const qulonglong number = card.isEmpty() ? 0 : card.toULongLong(&ok);
        const QString id = cols.value(0).trimmed();
        if (id.isEmpty() || id.size() > 9 || !ok || number > 0xffffffffULL || cols.size() > 3) {
            if (err)
                *err = Error(ErrBadLine, QStringLiteral("檔案 %1 第 %2 行：應為「用戶ID,卡號,姓名」，用戶 ID 至多 9 個字元，卡號為 0 到 4294967295 的數字")
                                             .arg(oneLine(path))
                                             .arg(lineNo));
            return std::nullopt;
        }
        out << zk::DeviceUser{quint16(out.size() + 1), id, quint32(number), cols.value(2).trimmed()};
    }
    return out;
}

int EmulatedTerminal::recordCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_records.size());
}

bool EmulatedTerminal::enabled() const
{
    std::lock_guard lock(m_mutex);
    return m_enabled;
}

qint64 EmulatedTerminal::clockOffset() const
{
    std::lock_guard lock(m_mutex);
    return m_options.clockOffsetS;
}

QList<zk::DeviceUser> EmulatedTerminal::users() const
{
    std::lock_guard lock(m_mutex);
    return m_users;
}

QList<zk::DeviceRecord> EmulatedTerminal::records() const
{
    std::lock_guard lock(m_mutex);
    return m_records;
}

QDateTime EmulatedTerminal::clock() const
{
    // Wall-clock time of its zone, as a terminal keeps it.
    const QDateTime there = QDateTime::currentDateTime().toTimeZone(m_options.zone).addSecs(m_options.clockOffsetS);
    return QDateTime(there.date(), there.time());
}

// Puts one made-up punch straight into the records, without raising an event. Counter value 3
// gives user 900003 at 06:03, and the next call 900004 at 06:04. The caller must hold m_mutex.
void EmulatedTerminal::addWaitingPunch()
{
    const QString id = QStringLiteral("%1").arg(900000 + m_nextPunch, 6, 10, QLatin1Char('0'));
    const QDateTime t = QDateTime(QDate(2026, 11, 2), QTime(6, 0)).addSecs(60 * m_nextPunch++);
    m_records << zk::DeviceRecord{m_users[userOf(id)].sn, id, t, 1, 0, {}};
}

quint16 EmulatedTerminal::nextSession()
{
    std::lock_guard lock(m_mutex);
    return m_nextSession++;
}

// Builds the whole user or record list in binary form, as a copy taken under the lock. With
// recordSize 0 and user IDs 1 and 22, UDP gets kUser28 and kRecord16; TCP, or an ID such as A7,
// gets kUser72 and kRecord40. A recordSize other than 0 decides the record form by itself.
QByteArray EmulatedTerminal::dataSet(bool records, bool udp) const
{
    std::lock_guard lock(m_mutex);
    const bool older = udp && olderOverUdp();
    if (!records)
        return zk::usersDataSet(m_users, older || m_options.recordSize == zk::kRecord8 || m_options.recordSize == zk::kRecord16 ? zk::kUser28 : zk::kUser72);
    const int size = m_options.recordSize ? m_options.recordSize : (older ? zk::kRecord16 : zk::kRecord40);
    return zk::recordsDataSet(m_records, size);
}

// A negative addr takes the lines of all addresses. Lines of another address are still parsed
// before they are left out, so a malformed line fails the whole read.
std::optional<QList<Punch>> EmulatedTerminal::readRecordFile(const QString &path, int addr, Error *err)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (err) *err = Error(ErrFile, QStringLiteral("無法開啟檔案 %1：%2").arg(oneLine(path), f.errorString()));
        return std::nullopt;
    }
    QList<Punch> out;
    qint64 lineNo = 0;
    while (!f.atEnd()) {
        QByteArray raw = f.readLine(1 << 16);
        ++lineNo;
        while (raw.endsWith('\n') || raw.endsWith('\r'))
            raw.chop(1);
        if (raw.trimmed().isEmpty()) continue;
        RecoRecord r;
        QString why;
        if (!ParseRecoLine(QString::fromLatin1(raw), terminalPattern(), &r, &why)) {
            if (err) *err = Error(ErrBadLine, QStringLiteral("檔案 %1 第 %2 行：%3").arg(oneLine(path)).arg(lineNo).arg(why));
            return std::nullopt;
        }
        if (addr >= 0 && recoAddress(r.addr) != addr) continue;
        out << Punch{r.cardid, r.moment};
    }
    return out;
}

// Must succeed before run, which polls both sockets. Of the addresses found for host the first is
// used, for TCP and UDP alike.
bool EmulatedTerminal::listen(const QString &host, quint16 port, QString *why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(host.isEmpty() ? nullptr : host.toUtf8().constData(), "0", &hints, &found);
    if (rc != 0) {
        *why = QStringLiteral("無法解析 %1：%2").arg(host, QString::fromLocal8Bit(::gai_strerror(rc)));
        return false;
    }
    QString e;
    // A free port for TCP that UDP can have too.
    for (int attempt = 0; attempt < 20 && m_udp < 0; ++attempt) {
        m_tcp = openBound(found, SOCK_STREAM, port, &e);
        if (m_tcp < 0) break;
        m_port = boundPort(m_tcp);
        m_udp = openBound(found, SOCK_DGRAM, m_port, &e);
        // With port 0 another program may hold the UDP side of the port TCP was given, so TCP is
        // closed and a new port is drawn, up to 20 times. A fixed port cannot change, so it gets
        // one try.
        if (m_udp < 0) {
            ::close(m_tcp);
            m_tcp = -1;
            if (port != 0) break;
        }
    }
    ::freeaddrinfo(found);
    if (m_tcp < 0 || m_udp < 0) {
        *why = QStringLiteral("無法在 %1:%2 等候連線：%3").arg(host).arg(port).arg(e);
        return false;
    }
    return true;
}

namespace {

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

bool EmulatedTerminal::Exchange::reply(quint16 cmd, const QByteArray &data) const
{
    return send(zk::payload(cmd, s.id, request.reply, data));
}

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

// Handles one packet for either transport; send delivers each packet of the answer. Commands for
// the handler table get AckUnauth until the session is authorised. A packet that cannot be parsed
// gets no answer, nor does a mute session.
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
        s = Session{};
        s.outlet = std::move(outlet);
    }
        // The id must be set before reply, which puts it in the packet. With a key set the client
        // gets AckUnauth and must send CmdAuth with an answer that depends on this id.
        s.id = nextSession();
        s.authed = !m_options.key;
        x.reply(s.authed ? zk::AckOk : zk::AckUnauth);
        return;
    case zk::CmdAuth:
        s.authed = m_options.key && p->data.size() >= 4 && p->data.left(4) == zk::commKeyAnswer(*m_options.key, s.id, quint8(p->data[2]));
        x.reply(s.authed ? zk::AckOk : zk::AckUnauth);
        return;
    case zk::CmdExit:
        x.reply(zk::AckOk);
        s.over = true;
        return;
    case zk::AckOk: // a client's acknowledgement of an event: the next one goes
        if (s.outlet) acknowledged(s.outlet);
        return;
    // The count rises once per command and session, at its second run; later ones add nothing.
    // Over UDP a repeat of the last request is caught in serveUdp and does not get here.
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
    const auto handler = handlers().value(p->command);
    if (handler)
        (this->*handler)(x);
    else
        x.reply(zk::AckUnknown);
}

// A streamed set goes as its size, then the packets, then AckOk: 2500 bytes with 1024 per packet
// travel as 1024, 1024 and 452. Otherwise the set is kept in the session and the client fetches
// slices of it through onReadPart.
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
        const int packet = std::max(1, x.udp ? m_options.packetData : m_options.tcpPacketData);
        for (qsizetype at = 0; at < set.size(); at += packet) {
            if (m_options.pauseMs > 0 && !x.udp) QThread::msleep(m_options.pauseMs);
            if (!x.reply(zk::CmdData, set.mid(at, packet))) return;
        }
        x.reply(zk::AckOk);
        return;
    }
    x.s.pending = set;
    // The size stands twice in little-endian form, in bytes 1 to 4 and 5 to 8; the other five
    // bytes stay 0.
    QByteArray stat(13, '\0');
    qToLittleEndian<quint32>(quint32(x.s.pending.size()), stat.data() + 1);
    qToLittleEndian<quint32>(quint32(x.s.pending.size()), stat.data() + 5);
    x.reply(zk::AckOk, stat);
}

void EmulatedTerminal::onAcknowledge(Exchange &x)
{
    x.reply(zk::AckOk);
}

// Punches made while the terminal was off wait in m_waiting, and enabling turns them into records
// in their order of arrival. Their events go out after the lock is released, because sendEvent
// takes m_mutex itself, and after the AckOk, so the client's answer comes first.
void EmulatedTerminal::onEnable(Exchange &x)
{
    QList<zk::DeviceRecord> punched;
    {
        std::lock_guard lock(m_mutex);
        const bool enable = x.request.command == zk::CmdEnableDevice;
        if (enable && !m_enabled && m_options.punchOnEnable) addWaitingPunch(); // someone was waiting at the terminal
        m_enabled = enable;
        if (enable)
            for (const Punch &p : std::exchange(m_waiting, {}))
                punched << addPunch(p);
    }
    x.reply(zk::AckOk);
    for (const zk::DeviceRecord &r : std::as_const(punched))
        sendEvent(r);
}

// Registers the session for attendance events, or takes it off when the flag is missing or the
// data is too short. The old entry is removed first, so registering twice does not deliver events
// twice. Listeners are weak pointers, and expired ones are swept out here.
void EmulatedTerminal::onRegisterEvents(Exchange &x)
{
    const QByteArray &d = x.request.data;
    const quint32 flags = d.size() >= 4 ? qFromLittleEndian<quint32>(d.constData()) : 0;
    if (x.s.outlet) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_listeners, [&](const std::weak_ptr<Outlet> &o) { return o.expired() || o.lock() == x.s.outlet; });
        if (flags & zk::kEventAttendance) {
            x.s.outlet->session = x.s.id;
            m_listeners.push_back(x.s.outlet);
        }
    }
    x.reply(zk::AckOk);
}

// The record takes the user's stored ID, so a punch for 007 is filed under 7 if that is how the
// list has it. The caller must hold m_mutex.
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
            m_waiting << p;
            return;
        }
        r = addPunch(p);
    }
    sendEvent(r);
}

// Queues the event for each live listener and tries to send it at once. The listeners are copied
// under m_mutex and served after its release, so a slow client does not keep other threads from
// the records.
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
    // The number counts events made, with or without listeners: a setting of 3 loses events 3, 6
    // and 9. The record itself stays in memory.
    if (m_options.loseEveryNthEvent > 0 && made % m_options.loseEveryNthEvent == 0) return;
    // Over UDP older firmware names the user by serial number in a short event.
    const QByteArray event = zk::attendanceEvent(r.userId, r.time, r.verify, r.state);
    const QByteArray shortEvent = zk::shortAttendanceEvent(r.sn, r.time, r.verify, r.state);
    for (const auto &o : to) {
        std::lock_guard lock(o->mutex);
        o->events << zk::payload(zk::CmdRegEvent, quint16(zk::kEventAttendance), 0, o->udp && older ? shortEvent : event);
        pump(*o, nowMs());
    }
}

// Sends what the queue allows; the caller must hold o.mutex. When acknowledgements are wanted, one
// event is under way at a time, and a negative sentAtMs means none is. With eventTries 3 an event
// goes out at 0, 1 and 2 seconds, is dropped at 3 seconds, and the next one is sent in the same
// call.
void EmulatedTerminal::pump(Outlet &o, qint64 now)
{
    if (o.events.isEmpty() || !o.send) return;
    if (!m_options.eventsWaitForAck) {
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
            return pump(o, now);
        }
    }
    ++o.tries;
    o.sentAtMs = now;
    if (!o.send(o.events.first())) o.events.clear(); // the client is gone
}

// Removes the event that was under way and sends the next. An acknowledgement arriving when none
// is under way is ignored, otherwise it would remove an event not yet sent.
void EmulatedTerminal::acknowledged(const std::shared_ptr<Outlet> &o)
{
    std::lock_guard lock(o->mutex);
    if (o->sentAtMs < 0 || o->events.isEmpty()) return;
    o->events.removeFirst();
    o->sentAtMs = -1;
    o->tries = 0;
    pump(*o, nowMs());
}

// Lets pump repeat or drop events as time passes. run calls this on each round, about every 100 ms
// when idle, since an unanswered event brings no packet that would start it.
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

// Polls the file every 100 ms. The size is compared too, as two writes close together may carry
// the same time stamp.
void EmulatedTerminal::followUsers(const QString &path, const std::atomic<bool> &stop)
{
    QDateTime seen = QFileInfo(path).lastModified();
    qint64 size = QFileInfo(path).size();
    while (!stop.load()) {
        QThread::msleep(100);
        const QFileInfo fi(path);
        if (fi.lastModified() == seen && fi.size() == size) continue;
        seen = fi.lastModified();
        size = fi.size();
        Error e;
        if (const auto users = readUsersFile(path, &e)) setUsers(*users); // a file half-written is read at its next change
    }
}

// Turns each new complete line into a punch; a line still without its end waits in partial. Unlike
// readRecordFile it skips lines that do not parse and goes on.
void EmulatedTerminal::follow(const QString &path, int addr, const std::atomic<bool> &stop)
{
    QFile f(path);
    qint64 at = QFileInfo(path).size(); // the lines there already are held
    QByteArray partial;
    while (!stop.load()) {
        QThread::msleep(100);
        const qint64 size = QFileInfo(path).size();
        if (size < at) at = size; // cut short: follow from its new end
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
            if (addr >= 0 && recoAddress(r.addr) != addr) continue;
            punch(Punch{r.cardid, r.moment});
        }
    }
}

// With punchAfterRecords a punch is added just after the records were read, so it is one the
// client has not seen, and a clear that follows would remove it too.
void EmulatedTerminal::onFreeData(Exchange &x)
{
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
    lock.unlock();
    x.reply(zk::AckOk, sizes);
}

// Keeps a time set by the client as an offset from the host's clock, so it runs on: at 08:00 in
// the terminal's zone, setting 08:05 stores 300, and at 08:10 clock gives 08:15. Short data or an
// invalid time gets AckError and changes nothing.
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
        m_records.clear();
    }
    x.reply(zk::AckOk);
}

// The two older commands stream their set; CmdDataWrrq names it in its first two bytes and has it
// announced for reading in parts. pendingRecords tells onFreeData that records were asked for.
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
    x.s.pendingRecords = what == zk::readRecordsRequest().left(2);
    if (x.s.pendingRecords)
        offer(x, dataSet(true, x.udp), false);
    else if (what == zk::readUsersRequest().left(2))
        offer(x, dataSet(false, x.udp), false);
    else
        x.reply(zk::AckError);
}

// Sends size bytes of the pending set from start on. The set stays pending afterwards, so a client
// can ask for the same part again until CmdFreeData.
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
    // Comparing size with what is left after start avoids the overflow that start + size could
    // have in 32 bits. With 10 bytes pending, start 4 and size 6 pass, and size 7 is refused.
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
            // m_sentData adds up over all sessions, so it is read and raised under the lock. The
            // cut comes before the packet that would pass the limit: with a limit of 1000 and
            // packets of 400, 800 bytes go out.
            if (m_options.cutAfterBytes >= 0 && m_sentData + part.size() > m_options.cutAfterBytes) {
                s.over = true; // the line goes dead half-way
                return;
            }
            m_sentData += part.size();
        }
        if (m_options.silentAfterBytes >= 0 && s.sentData + part.size() > m_options.silentAfterBytes) {
            s.mute = true; // this session hears nothing more
            return;
        }
        s.sentData += part.size();
        if (!x.reply(zk::CmdData, part)) return;
    }
    x.reply(zk::AckOk);
}

// Serves one client until it leaves, the session ends or stop is set, and closes fd. A frame may
// arrive in pieces or several together, so bytes are gathered until a whole frame can go to
// answer.
void EmulatedTerminal::serveTcp(int fd, const std::atomic<bool> &stop)
{
    Session session;
    QByteArray in;
    char buf[65536];
    bool first = true;
    session.outlet = std::make_shared<Outlet>();
    // Used for replies and events, which can come from different threads; the caller must hold the
    // outlet's mutex so that frames do not mix on the stream.
    session.outlet->send = [fd, &stop](const QByteArray &payload) {
        if (stop.load()) return false;
        const QByteArray frame = zk::tcpFrame(payload);
        qint64 sent = 0;
        while (sent < frame.size()) {
            // MSG_NOSIGNAL makes a closed connection an error result, where SIGPIPE would by
            // default end the whole process.
            const ssize_t w = ::send(fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            sent += w;
        }
        return true;
    };
    const auto send = [&](const QByteArray &reply) {
        // Each packet on its own, as a terminal sends them: clients read
        // one packet per arrival.
        if (!first && m_options.pauseMs > 0) QThread::msleep(m_options.pauseMs);
        first = false;
        std::lock_guard lock(session.outlet->mutex);
        return session.outlet->send(reply);
    };
    while (!stop.load() && !session.over) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, n);
        while (in.size() >= zk::kFrameHeader && !session.over) {
            const auto size = zk::frameSize(in.left(zk::kFrameHeader));
            // A header that gives no size, or one above 1048576 bytes, ends the session; this also
            // bounds how much has to be gathered for one frame.
            if (!size || *size > (1u << 20)) {
                session.over = true;
                break;
            }
            if (in.size() < zk::kFrameHeader + qsizetype(*size)) break;
            const QByteArray payload = in.mid(zk::kFrameHeader, qsizetype(*size));
            in.remove(0, zk::kFrameHeader + qsizetype(*size));
            first = true;
            answer(payload, session, false, send);
        }
    }
    {
        // sendEvent may still hold this outlet in another thread. Emptying send before the close
        // keeps an event from being written to a descriptor number the system has since given to
        // another connection.
        std::lock_guard lock(session.outlet->mutex);
        session.outlet->send = {}; // no event goes to a closed socket
    }
    ::close(fd);
}

// Takes one datagram and answers it in run's thread. Clients are told apart by address and port. A
// client that missed an answer repeats its request, so the last answer is kept for sending again.
void EmulatedTerminal::serveUdp()
{
    QByteArray buf(65536, '\0');
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(m_udp, buf.data(), size_t(buf.size()), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0) return;
    const QByteArray peer(reinterpret_cast<const char *>(&from), int(len));
    Session &s = m_udpSessions[peer];
    if (!s.outlet) {
        s.outlet = std::make_shared<Outlet>();
        const int udp = m_udp;
        s.outlet->udp = true;
        s.outlet->send = [udp, peer](const QByteArray &payload) {
            return ::sendto(udp, payload.constData(), size_t(payload.size()), 0, reinterpret_cast<const sockaddr *>(peer.constData()),
                            socklen_t(peer.size())) == payload.size();
        };
    }
    const auto sendTo = [&](const QByteArray &reply) {
        if (m_options.pauseMs > 0) QThread::usleep(300);
        return ::sendto(m_udp, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<const sockaddr *>(&from), len) == reply.size();
    };
    const QByteArray payload = buf.left(n);
    const auto p = zk::parsePayload(payload);
    // Acknowledgements of events all look alike: none is a repeat.
    if (p && p->command != zk::AckOk && s.lastRequest == std::pair(p->command, p->reply) && !m_options.silent && !s.mute) {
        // A repeat of the last command and reply number gets the stored packets, so clearing the
        // records or setting the clock is not done twice.
        for (const QByteArray &reply : std::as_const(s.lastAnswer))
            if (!sendTo(reply)) break;
        return;
    }
    QList<QByteArray> answered;
    answer(payload, s, true, [&](const QByteArray &reply) {
        answered << reply;
        return sendTo(reply);
    });
    if (p && p->command != zk::AckOk) {
        s.lastRequest = std::pair(p->command, p->reply);
        s.lastAnswer = answered;
    }
    if (s.over) m_udpSessions.remove(peer);
}

// Returns after stop is set and the client threads have ended; they hold a reference to stop, so
// it must outlive this call.
void EmulatedTerminal::run(const std::atomic<bool> &stop)
{
    struct Client {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Client> clients;
    while (!stop.load()) {
        // Threads of clients that are gone are joined as the loop goes round.
        for (auto c = clients.begin(); c != clients.end();) {
            if (c->done->load()) {
                c->thread.join();
                c = clients.erase(c);
            } else {
                ++c;
            }
        }
        resendEvents();
        pollfd fds[2] = {{m_tcp, POLLIN, 0}, {m_udp, POLLIN, 0}};
        const int ready = ::poll(fds, 2, 100);
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                timeval tv{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                auto done = std::make_shared<std::atomic<bool>>(false);
                clients.push_back(Client{std::thread([this, fd, &stop, done] {
                                             serveTcp(fd, stop);
                                             done->store(true);
                                         }),
                                         done});
            }
        }
        if (fds[1].revents & POLLIN) serveUdp();
    }
    for (Client &c : clients)
        c.thread.join();
}

} // namespace att
