#include "netlink.h"
#include "heldback.h"

#include "common/core/recordline.h"
#include "common/core/clock.h"
#include "common/core/interrupt.h"
#include "common/core/paths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QScopeGuard>
#include <QtEndian>

#include <algorithm>
#include <arpa/inet.h>
#include <deque>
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

// --- reading a data set (records, users) in parts ------------------------------

namespace {

// One part of a data set in flight over UDP.
struct FlyingPart {
    quint32 offset = 0, want = 0;
    quint16 reply = 0;
    int attempt = 0;
    QElapsedTimer sent;
    QDeadlineTimer deadline;
    QByteArray data;
    bool done = false;
};

QByteArray partRequest(quint32 offset, quint32 want)
{
    QByteArray ask(8, '\0');
    qToLittleEndian<quint32>(offset, ask.data());
    qToLittleEndian<quint32>(want, ask.data() + 4);
    return ask;
}

} // namespace

std::optional<qint64> ZkClient::readDataSet(DataSet which, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why)
{
    const QString where = m_config.where();
    const QString step = QStringLiteral("讀取%1").arg(what);
    auto first = command(zk::CmdDataWrrq, which == DataSet::Records ? zk::readRecordsRequest() : zk::readUsersRequest(), step, why);
    if (!first) return std::nullopt;
    if (first->command == zk::AckUnknown) {
        // Older firmware reads each set with a command of its own.
        const quint16 cmd = which == DataSet::Records ? zk::CmdAttLogRrq : zk::CmdUserTempRrq;
        const QByteArray data = which == DataSet::Records ? QByteArray() : QByteArray(1, '\x05');
        if (m_config.udp) return readOlderOverUdp(cmd, data, what, sink, why);
        first = command(cmd, data, step, why);
        if (!first) return std::nullopt;
    }
    if (first->command == zk::CmdData) {
        // Small enough for one packet: the set inline.
        if (!sink(first->data)) {
            *why = QStringLiteral("無法保存考勤機 %1 的%2").arg(where, what);
            return std::nullopt;
        }
        return first->data.size();
    }
    if (first->command == zk::CmdPrepareData && first->data.size() >= 4) return readStreamed(*first, what, sink, why);
    if (first->command == zk::AckOk && first->data.size() >= 5) return readChunked(*first, what, sink, why);
    *why = QStringLiteral("考勤機 %1 沒有送出%2（回應：%3）").arg(where, what, commandName(first->command));
    return std::nullopt;
}

std::optional<qint64> ZkClient::readChunked(const zk::Packet &first, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why)
{
    const quint32 size = qFromLittleEndian<quint32>(first.data.constData() + 1);
    if (!sizeAcceptable(size, what, why)) return std::nullopt;
    if (m_config.udp) return readPartsWindowed(size, what, sink, why);
    return readPartsInTurn(0, size, m_config.chunk > 0 ? m_config.chunk : kTcpChunk, what, sink, why);
}

std::optional<qint64> ZkClient::readPartsInTurn(qint64 have, quint32 size, int chunk, const QString &what, const std::function<bool(const QByteArray &)> &sink,
                                                QString *why)
{
    while (have < qint64(size)) {
        const quint32 want = std::min<quint32>(quint32(chunk), size - quint32(have));
        const QByteArray ask = partRequest(quint32(have), want);
        const auto part = m_config.udp ? udpPart(ask, want, what, &chunk, why) : tcpPart(ask, want, what, why);
        if (!part) return m_broken ? cutShort(what, have, size, why) : std::nullopt;
        if (!sink(*part)) {
            *why = QStringLiteral("無法保存考勤機 %1 的%2").arg(m_config.where(), what);
            return std::nullopt;
        }
        have += part->size();
    }
    return finishDataSet(size, have, sink);
}

std::optional<qint64> ZkClient::readPartsWindowed(quint32 size, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why)
{
    // Each request has a reply number of its own and each part is still
    // accepted only as one data packet of its whole size, answering its own
    // request: a packet's bytes are then where the terminal put them, however
    // the network reorders, repeats or loses datagrams. Parts reach the sink
    // in their order. As many requests are in flight as a round trip takes
    // (one on a near network, as many as kUdpWindow on a far one).
    const QString step = QStringLiteral("接收%1").arg(what);
    int chunk = m_config.chunk > 0 ? m_config.chunk : kUdpPart;
    const size_t window = size_t(std::clamp<qint64>(1 + m_roundTripMs / 4, 1, kUdpWindow));
    std::deque<FlyingPart> flight;
    qint64 have = 0;
    quint32 asked = 0;
    const auto ask = [&](FlyingPart &p) {
        p.sent.start();
        return sendPayload(zk::payload(zk::CmdDataRdy, m_session, p.reply, partRequest(p.offset, p.want)), why);
    };
    // The parts at the front that arrived whole go to the sink.
    const auto deliver = [&] {
        for (; !flight.empty() && flight.front().done; flight.pop_front()) {
            if (!sink(flight.front().data)) {
                *why = QStringLiteral("無法保存考勤機 %1 的%2").arg(m_config.where(), what);
                return false;
            }
            have += flight.front().want;
        }
        return true;
    };
    const auto ours = [&](quint16 reply) { return std::any_of(flight.cbegin(), flight.cend(), [&](const FlyingPart &p) { return p.reply == reply; }); };
    for (;;) {
        if (!deliver()) return std::nullopt;
        while (flight.size() < window && asked < size) {
            FlyingPart p;
            p.offset = asked;
            p.want = std::min<quint32>(quint32(chunk), size - asked);
            p.reply = m_reply = quint16(m_reply + 1);
            p.deadline = QDeadlineTimer(m_config.timeoutMs);
            if (!ask(p)) {
                m_broken = true;
                return cutShort(what, have, size, why);
            }
            asked += p.want;
            flight.push_back(std::move(p));
        }
        if (flight.empty()) break;
        // Until the first repeat falls due.
        qint64 waitMs = m_config.timeoutMs;
        for (const FlyingPart &p : flight)
            if (!p.done) waitMs = std::min(waitMs, std::max<qint64>(0, retryInterval(p.attempt) - p.sent.elapsed()));
        bool expired = false;
        const auto packet = receiveFor(ours, step, QDeadlineTimer(waitMs), why, &expired);
        if (!packet) {
            if (!expired) {
                m_broken = true;
                return cutShort(what, have, size, why);
            }
            for (FlyingPart &p : flight) {
                if (p.done || p.sent.elapsed() < retryInterval(p.attempt)) continue;
                if (m_interrupted || p.deadline.hasExpired() || p.attempt + 1 >= kUdpAttempts) {
                    m_broken = true;
                    *why = timedOut(step);
                    return cutShort(what, have, size, why);
                }
                ++p.attempt;
                if (!ask(p)) {
                    m_broken = true;
                    return cutShort(what, have, size, why);
                }
            }
            continue;
        }
        if (packet->command == zk::CmdPrepareData || packet->command == zk::AckOk) continue;
        if (packet->command != zk::CmdData) {
            m_broken = true;
            *why = QStringLiteral("傳送途中收到回應「%1」").arg(commandName(packet->command));
            return cutShort(what, have, size, why);
        }
        FlyingPart &p = *std::find_if(flight.begin(), flight.end(), [&](const FlyingPart &f) { return f.reply == packet->reply; });
        if (p.done || packet->data.isEmpty()) continue; // a repeat
        if (packet->data.size() == qint64(p.want)) {
            if (p.attempt == 0) noteRoundTrip(p.sent.elapsed());
            p.data = packet->data;
            p.done = true;
            continue;
        }
        if (packet->data.size() > qint64(p.want)) {
            m_broken = true;
            *why = QStringLiteral("考勤機 %1 送出的%2比要求的多（%3 > %4 位元組）").arg(m_config.where(), what).arg(packet->data.size()).arg(p.want);
            return cutShort(what, have, size, why);
        }
        // The terminal cuts a part into smaller packets, whose order cannot be
        // known: what arrived whole in order is kept, the rest is asked for in
        // turn in parts of this packet's size (under new reply numbers, so
        // that the answers still on their way are passed over).
        chunk = int(packet->data.size());
        if (!deliver()) return std::nullopt;
        return readPartsInTurn(have, size, chunk, what, sink, why);
    }
    return finishDataSet(size, have, sink);
}

std::optional<QByteArray> ZkClient::tcpPart(const QByteArray &ask, quint32 want, const QString &what, QString *why)
{
    // A stream keeps the order of its bytes: the part may come in any
    // number of data packets.
    m_reply = quint16(m_reply + 1);
    if (!send(zk::CmdDataRdy, ask, why)) {
        m_broken = true;
        return std::nullopt;
    }
    // One deadline for the whole part: "prepare" and empty data packets
    // count against it like any other wait.
    const QString step = QStringLiteral("接收%1").arg(what);
    const QDeadlineTimer deadline(m_config.timeoutMs);
    QByteArray got;
    for (;;) {
        const auto p = receive(step, deadline, why);
        if (!p) {
            m_broken = true;
            return std::nullopt;
        }
        if (p->command == zk::CmdPrepareData) continue;
        if (p->command == zk::CmdData) {
            if (got.size() + p->data.size() > qint64(want)) {
                m_broken = true;
                *why = QStringLiteral("考勤機 %1 送出的%2比要求的多（%3 > %4 位元組）").arg(m_config.where(), what).arg(got.size() + p->data.size()).arg(want);
                return std::nullopt;
            }
            got += p->data;
            continue;
        }
        if (p->command == zk::AckOk) break;
        m_broken = true;
        *why = QStringLiteral("傳送途中收到回應「%1」").arg(commandName(p->command));
        return std::nullopt;
    }
    if (got.size() != qint64(want)) {
        m_broken = true;
        *why = QStringLiteral("這一段應有 %1 位元組，只收到 %2").arg(want).arg(got.size());
        return std::nullopt;
    }
    return got;
}

std::optional<QByteArray> ZkClient::udpPart(const QByteArray &ask, quint32 want, const QString &what, int *chunk, QString *why)
{
    // Datagrams may be lost, repeated or overtake one another, and a data
    // packet says nothing of where its bytes belong. A part is accepted only
    // as one data packet holding all of it: then the order of its bytes is
    // the terminal's own. A terminal that cuts the part into smaller packets
    // is asked again for parts of its packets' size; a lost answer is asked
    // for again under the same reply number; anything answering an earlier
    // request is passed over by its reply number.
    const QString step = QStringLiteral("接收%1").arg(what);
    const QDeadlineTimer deadline(m_config.timeoutMs);
    m_reply = quint16(m_reply + 1);
    for (int attempt = 0;; ++attempt) {
        if (!send(zk::CmdDataRdy, ask, why)) {
            m_broken = true;
            return std::nullopt;
        }
        const QDeadlineTimer wait(std::min<qint64>(retryInterval(attempt), deadline.remainingTime()));
        for (;;) {
            bool expired = false;
            const auto p = receive(step, wait, why, &expired);
            if (!p) {
                if (!expired) {
                    m_broken = true;
                    return std::nullopt;
                }
                break;
            }
            if (p->command == zk::CmdPrepareData || p->command == zk::AckOk) continue;
            if (p->command != zk::CmdData) {
                m_broken = true;
                *why = QStringLiteral("傳送途中收到回應「%1」").arg(commandName(p->command));
                return std::nullopt;
            }
            if (p->data.size() == qint64(want)) {
                if (attempt == 0) noteRoundTrip(m_config.timeoutMs - deadline.remainingTime());
                return p->data;
            }
            if (p->data.size() > qint64(want)) {
                m_broken = true;
                *why = QStringLiteral("考勤機 %1 送出的%2比要求的多（%3 > %4 位元組）").arg(m_config.where(), what).arg(p->data.size()).arg(want);
                return std::nullopt;
            }
            if (p->data.isEmpty()) continue;
            // Smaller packets than the part: their order cannot be known. The
            // part is asked for again, no larger than this packet, under a new
            // reply number so that the rest of this answer is passed over.
            *chunk = int(p->data.size());
            QByteArray smaller = ask;
            qToLittleEndian<quint32>(quint32(*chunk), smaller.data() + 4);
            return udpPart(smaller, quint32(*chunk), what, chunk, why);
        }
        if (m_interrupted || deadline.hasExpired() || attempt + 1 >= kUdpAttempts) {
            m_broken = true;
            *why = timedOut(step);
            return std::nullopt;
        }
    }
}

bool ZkClient::sizeAcceptable(quint32 size, const QString &what, QString *why) const
{
    if (size <= kLargestDataSet) return true;
    *why = QStringLiteral("考勤機 %1 說%2有 %3 位元組，超過可接受的大小").arg(m_config.where(), what).arg(size);
    return false;
}

std::nullopt_t ZkClient::cutShort(const QString &what, qint64 have, quint32 size, QString *why)
{
    m_broken = true;
    *why = QStringLiteral("考勤機 %1 的%2只傳了 %3 / %4 位元組就中斷，這次沒有儲存任何記錄：%5").arg(m_config.where(), what).arg(have).arg(size).arg(*why);
    return std::nullopt;
}

qint64 ZkClient::finishDataSet(quint32 size, qint64 have, const std::function<bool(const QByteArray &)> &sink)
{
    QString ignored;
    command(zk::CmdFreeData, {}, QStringLiteral("釋放緩衝"), &ignored);
    if (size == 0) {
        sink(QByteArray(4, '\0'));
        return 4;
    }
    return have;
}

std::optional<qint64> ZkClient::readStreamed(const zk::Packet &first, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why)
{
    // Older firmware announces the size and sends the whole set unasked,
    // then an acknowledgement. A wait ends at the step's deadline unless data
    // arrived meanwhile: packets without data never extend it.
    const QString where = m_config.where();
    const quint32 size = qFromLittleEndian<quint32>(first.data.constData());
    if (!sizeAcceptable(size, what, why)) return std::nullopt;
    const QString step = QStringLiteral("接收%1").arg(what);
    qint64 have = 0;
    QDeadlineTimer deadline(m_config.timeoutMs);
    for (;;) {
        const auto p = receive(step, deadline, why);
        if (!p) return cutShort(what, have, size, why);
        if (p->command == zk::CmdData && !p->data.isEmpty()) {
            if (have + p->data.size() > qint64(size)) {
                m_broken = true;
                *why = QStringLiteral("考勤機 %1 送出的%2比它說的多（超過 %3 位元組）").arg(where, what).arg(size);
                return std::nullopt;
            }
            if (!sink(p->data)) {
                *why = QStringLiteral("無法保存考勤機 %1 的%2").arg(where, what);
                return std::nullopt;
            }
            have += p->data.size();
            deadline = QDeadlineTimer(m_config.timeoutMs);
            continue;
        }
        if (p->command == zk::AckOk && have == qint64(size)) break;
        if (p->command == zk::AckOk || (p->command != zk::CmdData && p->command != zk::CmdPrepareData)) {
            m_broken = true;
            *why = QStringLiteral("考勤機 %1 的%2只傳了 %3 / %4 位元組（回應：%5），這次沒有儲存任何記錄")
                       .arg(where, what)
                       .arg(have)
                       .arg(size)
                       .arg(commandName(p->command));
            return std::nullopt;
        }
    }
    return finishDataSet(size, have, sink);
}

std::optional<qint64> ZkClient::readOlderOverUdp(quint16 cmd, const QByteArray &data, const QString &what, const std::function<bool(const QByteArray &)> &sink,
                                                 QString *why)
{
    // The older read sends the whole set unasked, in as many datagrams as it
    // takes, with nothing that says where each belongs. A set that comes in
    // one datagram is taken as it is; one of several only when two whole
    // reads agree byte for byte, so that datagrams that overtook one another
    // are never put together into records. A read that comes short, long or
    // not at all is read again.
    const QString step = QStringLiteral("接收%1").arg(what);
    std::optional<QByteArray> previous;
    for (int round = 0; round < kUdpAttempts; ++round) {
        m_reply = quint16(m_reply + 1);
        if (!send(cmd, data, why)) {
            m_broken = true;
            return std::nullopt;
        }
        const QDeadlineTimer deadline(std::min<qint64>(m_config.timeoutMs, retryInterval(round) * 4));
        std::optional<quint32> size;
        QByteArray set, lastPacket;
        int packets = 0;
        bool whole = false;
        for (;;) {
            bool expired = false;
            const auto p = receive(step, deadline, why, &expired);
            if (!p) {
                if (!expired) {
                    m_broken = true;
                    return std::nullopt;
                }
                break;
            }
            if (p->command == zk::CmdPrepareData && p->data.size() >= 4) {
                size = qFromLittleEndian<quint32>(p->data.constData());
                if (!sizeAcceptable(*size, what, why)) return std::nullopt;
                continue;
            }
            if (p->command == zk::CmdData && !p->data.isEmpty()) {
                // The same bytes twice in a row are the network's repeat:
                // neighbouring entries of a set never are.
                if (p->data == lastPacket) continue;
                lastPacket = p->data;
                set += p->data;
                ++packets;
                // A set answered in one packet carries its own size.
                if (!size && packets == 1 && p->data.size() >= 4 && qFromLittleEndian<quint32>(p->data.constData()) == quint32(p->data.size() - 4)) {
                    whole = true;
                    break;
                }
                if (size && set.size() > qint64(*size)) break;
                continue;
            }
            if (p->command == zk::AckOk) {
                whole = size && set.size() == qint64(*size);
                break;
            }
            if (p->command != zk::CmdData) {
                *why = QStringLiteral("考勤機 %1 沒有送出%2（回應：%3）").arg(m_config.where(), what, commandName(p->command));
                m_broken = true;
                return std::nullopt;
            }
        }
        if (!whole) continue;
        if (packets > 1 && previous != set) {
            previous = set;
            continue;
        }
        if (!sink(set)) {
            *why = QStringLiteral("無法保存考勤機 %1 的%2").arg(m_config.where(), what);
            return std::nullopt;
        }
        return finishDataSet(size.value_or(quint32(set.size())), set.size(), sink);
    }
    m_broken = true;
    *why = QStringLiteral("考勤機 %1 的%2讀了 %3 次仍不完整或前後不一致，這次沒有儲存任何記錄").arg(m_config.where(), what).arg(kUdpAttempts);
    return std::nullopt;
}

} // namespace att
