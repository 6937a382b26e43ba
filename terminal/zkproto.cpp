/*
 * Turns values into the byte layouts exchanged with an attendance terminal and back: packets, TCP
 * frames, packed times, live events, and sets of records and users. Multi-byte integers are
 * little-endian throughout. A data set begins with four bytes giving the size of what follows;
 * builders fill them in last, and parsers check them before cutting the rest into entries. Nothing
 * in a set names its entry layout, so parsers derive the possible sizes from the total and the
 * terminal's count, then let the decoded contents decide. The functions keep no state between
 * calls and report failure as an empty optional, some with a text in why.
 */
#include "zkproto.h"

#include <cstring>

#include "common/core/errors.h"

#include <QStringDecoder>
#include <QtEndian>

namespace att::zk {

namespace {

const char kMagic[4] = {'\x50', '\x50', '\x82', '\x7d'};

// Overwrites bytes in place and does not grow the array, so the buffer must already reach at + 2.
// Callers create it zero-filled at full size first.
void putU16(QByteArray &b, int at, quint16 v)
{
    qToLittleEndian<quint16>(v, b.data() + at);
}
void putU32(QByteArray &b, int at, quint32 v)
{
    qToLittleEndian<quint32>(v, b.data() + at);
}
// There is no range check: the caller has to have established that the field lies inside the
// array.
quint16 u16(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}
quint32 u32(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

// A NUL-padded text field of IDs: Latin-1, filling the field when as long.
void putText(QByteArray &b, int at, int size, const QString &text)
{
    const QByteArray t = text.toLatin1().left(size);
    // Bytes after the text keep the zeros the entry was created with; they are what ends an ID
    // shorter than its field.
    std::copy(t.begin(), t.end(), b.begin() + at);
}

// A name as terminals store it: UTF-8, cut at a character's end so that it
// leaves room for its NUL.
void putName(QByteArray &b, int at, int size, const QString &name)
{
    QByteArray t = name.toUtf8();
    if (t.size() > size - 1) {
        qsizetype end = size - 1;
        // A UTF-8 continuation byte has the top bits 10. With size 8 and three characters of three
        // bytes each, end starts at 7, inside the third character, and steps back to 6, so two
        // whole characters remain.
        while (end > 0 && (quint8(t[end]) & 0xc0) == 0x80)
            --end; // not inside a character
        t.truncate(end);
    }
    std::copy(t.begin(), t.end(), b.begin() + at);
}

// Stops at the first NUL; a field filled to its last byte has none and is taken whole.
QString text(const QByteArray &b, int at, int size)
{
    QByteArray t = b.mid(at, size);
    const int nul = t.indexOf('\0');
    if (nul >= 0) t.truncate(nul);
    // UTF-8 as newer terminals write names; other bytes as they are.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // A stateless decoder also reports an error for a character cut off at the end of the field,
    // so such a name falls back to Latin-1 as a whole.
    const QString s = utf8.decode(t);
    return utf8.hasError() ? QString::fromLatin1(t) : s;
}

// The entry sizes a data set may have, most likely first: the one the
// terminal's count gives, else those of the two that divide its size (both
// when the size fits either: the entries' contents then decide).
QList<int> entrySizesOf(quint32 total, int count, int large, int small, QString *why)
{
    // Zero is a multiple of both sizes; one candidate is enough to make the caller return an empty
    // list.
    if (total == 0) return {large};
    if (count > 0 && total % quint32(count) == 0) {
        const quint32 each = total / quint32(count);
        if (each == quint32(large) || each == quint32(small)) return {int(each)};
    }
    // With sizes 72 and 28, a total of 504 fits both, as 7 or 18 entries, and both are returned. A
    // count of 18 would have settled it above as 28.
    QList<int> out;
    if (total % quint32(large) == 0) out << large;
    if (total % quint32(small) == 0) out << small;
    if (out.isEmpty())
        *why = QStringLiteral("資料長度 %1 位元組不是 %2 或 %3 位元組一筆的整數倍（終端說有 %4 筆）").arg(total).arg(large).arg(small).arg(count);
    return out;
}

// An empty string passes, so callers test for emptiness themselves.
bool printable(const QString &s)
{
    for (const QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) return false;
    return true;
}

// The entries of a data set, after checking that the size it announces is
// the size it has.
std::optional<QByteArray> entries(const QByteArray &dataSet, QString *why)
{
    if (dataSet.size() < 4) {
        *why = QStringLiteral("資料只有 %1 位元組，不完整").arg(dataSet.size());
        return std::nullopt;
    }
    const quint32 total = u32(dataSet, 0);
    // The announced size leaves out its own four bytes: two records of 40 bytes make a set of 84
    // that announces 80.
    if (total != quint32(dataSet.size() - 4)) {
        *why = QStringLiteral("資料應有 %1 位元組，收到 %2 位元組").arg(total).arg(dataSet.size() - 4);
        return std::nullopt;
    }
    return dataSet.mid(4);
}

} // namespace

// Ones' complement sum of little-endian 16-bit words, inverted; an odd last byte counts as a low
// byte. Folding repeats because adding the carry can carry again. For the bytes 01 00 ff ff the
// sum is 0x10000, folds to 1 and gives 0xfffe.
quint16 checksum(const QByteArray &payload)
{
    quint32 sum = 0;
    const int n = int(payload.size());
    for (int i = 0; i + 1 < n; i += 2)
        sum += quint8(payload[i]) | (quint32(quint8(payload[i + 1])) << 8);
    if (n % 2) sum += quint8(payload[n - 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum & 0xffff);
}

QByteArray payload(quint16 command, quint16 session, quint16 reply, const QByteArray &data)
{
    QByteArray p(kPayloadHeader, '\0');
    putU16(p, 0, command);
    putU16(p, 4, session);
    putU16(p, 6, reply);
    p += data;
    // Has to come last: the sum covers the header and data with the checksum's own two bytes still
    // zero.
    putU16(p, 2, checksum(p));
    return p;
}

QByteArray tcpFrame(const QByteArray &payload)
{
    QByteArray f(kMagic, 4);
    f += QByteArray(4, '\0');
    // The size counts the payload without the frame header. The field has 16 bits, so the payload
    // must not exceed 65535 bytes; the two bytes after it stay zero, which lets frameSize() read
    // all four as one number.
    putU16(f, 4, quint16(payload.size()));
    return f + payload;
}

// An empty result means either too few bytes or a different start, so a caller should have
// kFrameHeader bytes in hand before asking.
std::optional<quint32> frameSize(const QByteArray &header)
{
    if (header.size() < kFrameHeader || !header.startsWith(QByteArray(kMagic, 4))) return std::nullopt;
    // The size field is 16 bits; the two bytes after it are zero on every
    // terminal seen, and read as its high half they allow larger frames.
    return u32(header, 4);
}

std::optional<Packet> parsePayload(const QByteArray &payload)
{
    // A payload that is just a header is valid and gives empty data.
    if (payload.size() < kPayloadHeader) return std::nullopt;
    return Packet{u16(payload, 0), u16(payload, 2), u16(payload, 4), u16(payload, 6), payload.mid(kPayloadHeader)};
}

// Counts every month as 31 days, so values keep the order of time but their differences are not
// elapsed seconds across months. 2024-03-05 06:07:08 gives (24 * 372 + 2 * 31 + 4) * 86400 + 22028
// = 777103628. The century is dropped, and decodeTime() puts it back as 2000.
quint32 encodeTime(const QDateTime &t)
{
    const QDate d = t.date();
    const QTime h = t.time();
    return ((quint32(d.year() % 100) * 12 * 31 + quint32(d.month() - 1) * 31 + quint32(d.day() - 1)) * 86400) +
           quint32(h.hour() * 3600 + h.minute() * 60 + h.second());
}

// Takes the units off from the smallest up, the reverse of encodeTime(); each division must follow
// its remainder.
QDateTime decodeTime(quint32 t)
{
    const int second = int(t % 60);
    t /= 60;
    const int minute = int(t % 60);
    t /= 60;
    const int hour = int(t % 24);
    t /= 24;
    const int day = int(t % 31) + 1;
    t /= 31;
    const int month = int(t % 12) + 1;
    t /= 12;
    const QDate d(2000 + int(t), month, day);
    // With 31 days to every month, some values name days that do not exist, such as 31 April. They
    // give an invalid QDateTime, which parseRecords() counts against a layout. Zero is a valid
    // time, 2000-01-01 00:00:00.
    if (!d.isValid()) return {};
    return QDateTime(d, QTime(hour, minute, second));
}

// Key 1 reverses to 0x80000000; with session 0x1234 the sum is 0x80001234, stored as 34 12 00 80.
// The letters turn that into 6e 59 53 cf, the swap into 53 cf 6e 59, and ticks 0x32 give the
// answer 61 fd 32 6b.
QByteArray commKeyAnswer(quint32 key, quint16 session, quint8 ticks)
{
    // The key's 32 bits in reverse order, plus the session.
    quint32 k = 0;
    for (int i = 0; i < 32; ++i)
        k = (k << 1) | ((key >> i) & 1u);
    k += session;
    quint8 b[4];
    qToLittleEndian<quint32>(k, b);
    b[0] ^= 'Z';
    b[1] ^= 'K';
    b[2] ^= 'S';
    b[3] ^= 'O';
    // The two 16-bit halves change places, then the ticks are mixed in.
    const quint8 c[4] = {b[2], b[3], b[0], b[1]};
    QByteArray out(4, '\0');
    out[0] = char(c[0] ^ ticks);
    out[1] = char(c[1] ^ ticks);
    // The ticks replace this byte instead of being mixed into it, so the answer itself shows what
    // was mixed into the other three.
    out[2] = char(ticks);
    out[3] = char(c[3] ^ ticks);
    return out;
}

namespace {
// An event's moment: six bytes year-2000, month, day, hour, minute, second.
void putEventTime(char *at, const QDateTime &moment)
{
    const QDate d = moment.date();
    const QTime t = moment.time();
    // Month and day count from one here, unlike in encodeTime(). The year has one byte, which
    // covers 2000 to 2255.
    const int parts[6] = {d.year() - 2000, d.month(), d.day(), t.hour(), t.minute(), t.second()};
    for (int i = 0; i < 6; ++i)
        at[i] = char(parts[i]);
}
} // namespace

QByteArray attendanceEvent(const QString &userId, const QDateTime &moment, quint8 verify, quint8 state)
{
    QByteArray out(32, '\0');
    // One byte less than the 24-byte field, so a NUL always follows the ID, where
    // parseAttendanceEvent() stops reading.
    const QByteArray id = userId.toLatin1().left(23);
    std::memcpy(out.data(), id.constData(), size_t(id.size()));
    out[24] = char(verify);
    out[25] = char(state);
    putEventTime(out.data() + 26, moment);
    return out;
}

QByteArray shortAttendanceEvent(quint16 sn, const QDateTime &moment, quint8 verify, quint8 state)
{
    QByteArray out(10, '\0');
    qToLittleEndian<quint16>(sn, out.data());
    out[2] = char(verify);
    out[3] = char(state);
    putEventTime(out.data() + 4, moment);
    return out;
}

namespace {
QDateTime eventTime(const char *b)
{
    // The cast to quint8 keeps bytes from 0x80 up from turning negative where char is signed.
    const auto u = [b](int i) { return int(quint8(b[i])); };
    const QDate d(2000 + u(0), u(1), u(2));
    const QTime t(u(3), u(4), u(5));
    return d.isValid() && t.isValid() ? QDateTime(d, t) : QDateTime();
}
} // namespace

// The length alone selects the layout, and each branch's time ends within the shortest length it
// accepts: 26 + 6 = 32, 4 + 6 = 10, 6 + 6 = 12. An impossible date or hour does not reject the
// event; it comes back with an invalid time, which the caller has to check.
std::optional<LiveEvent> parseAttendanceEvent(const QByteArray &data)
{
    LiveEvent e;
    const char *b = data.constData();
    if (data.size() >= 32) {
        const QByteArray id(b, 24);
        const qsizetype end = id.indexOf('\0');
        e.userId = QString::fromLatin1(end < 0 ? id : id.left(end));
        e.time = eventTime(b + 26);
    } else if (data.size() == 10 || data.size() == 14) {
        e.userId = QString::number(qFromLittleEndian<quint16>(b));
        // Tells the caller that userId holds a decimal sn here, not the user's own ID.
        e.bySn = true;
        e.time = eventTime(b + 4);
    } else if (data.size() == 12) {
        e.userId = QString::number(qFromLittleEndian<quint32>(b));
        e.time = eventTime(b + 6);
    } else {
        return std::nullopt;
    }
    return e;
}

QByteArray readRecordsRequest()
{
    return QByteArray::fromHex("010d000000000000000000");
}
QByteArray readUsersRequest()
{
    return QByteArray::fromHex("0109000500000000000000");
}

// An entrySize other than kRecord40 or kRecord16 is written in the 8-byte layout. The offsets
// mirror those in parseRecordEntry(), so both must change together.
QByteArray recordsDataSet(const QList<DeviceRecord> &records, int entrySize)
{
    QByteArray out(4, '\0');
    out.reserve(4 + records.size() * entrySize);
    for (const DeviceRecord &r : records) {
        QByteArray e(entrySize, '\0');
        // The raw value wins over the time, so a record whose packed time decoded to no valid date
        // is written back unchanged.
        const quint32 t = r.raw ? *r.raw : encodeTime(r.time);
        if (entrySize == kRecord40) {
            putU16(e, 0, r.sn);
            putText(e, 2, 9, r.userId);
            e[26] = char(r.verify);
            putU32(e, 27, t);
            e[31] = char(r.state);
            e[36] = char(0xff);
        } else if (entrySize == kRecord16) {
            // This layout holds numeric IDs: toUInt() gives 0 for text such as A12, and leading
            // zeros are lost.
            putU32(e, 0, r.userId.toUInt());
            putU32(e, 4, t);
            e[8] = char(r.state);
            e[9] = char(r.verify);
        } else {
            putU16(e, 0, r.sn);
            e[2] = char(r.state);
            putU32(e, 3, t);
            e[7] = char(r.verify);
        }
        out += e;
    }
    putU32(out, 0, quint32(out.size() - 4));
    return out;
}

// The offsets mirror those in parseUsers(). In the large layout the name fills bytes 11 to 34 and
// the card follows directly at 35, so a longer name field would overwrite it.
QByteArray usersDataSet(const QList<DeviceUser> &users, int entrySize)
{
    QByteArray out(4, '\0');
    for (const DeviceUser &u : users) {
        QByteArray e(entrySize, '\0');
        putU16(e, 0, u.sn);
        if (entrySize == kUser72) {
            putName(e, 11, 24, u.name);
            putU32(e, 35, u.card);
            e[39] = 1;
            putText(e, 48, 9, u.userId);
        } else {
            putName(e, 8, 8, u.name);
            putU32(e, 16, u.card);
            putU32(e, 24, u.userId.toUInt());
        }
        out += e;
    }
    putU32(out, 0, quint32(out.size() - 4));
    return out;
}

namespace {

// One entry with an unusable ID rejects the whole layout, while an invalid time is let through for
// parseRecords() to weigh.
std::optional<QList<DeviceRecord>> recordsOfSize(const QByteArray &body, int size, const QHash<quint16, QString> &idOfSn, QString *why)
{
    QList<DeviceRecord> out;
    out.reserve(body.size() / size);
    for (int at = 0; at + size <= body.size(); at += size) {
        DeviceRecord r = parseRecordEntry(body.constData() + at, size, idOfSn);
        if (implausibleEntry(r) < 0) {
            *why = QStringLiteral("第 %1 筆記錄的用戶 ID「%2」不是文字").arg(at / size + 1).arg(oneLine(r.userId));
            return std::nullopt;
        }
        out << r;
    }
    return out;
}

} // namespace

// For 80 bytes, a count of 2 gives 40 and a count of 5 gives 16; a count of 0 or 3 leaves 40, 16
// and 8 all open. The order matters, since parseRecords() settles ties in favour of the earlier
// size.
QList<int> recordEntrySizes(quint32 total, int count, QString *why)
{
    if (total == 0) return {kRecord40};
    if (count > 0) {
        const quint32 each = total % quint32(count) == 0 ? total / quint32(count) : 0;
        if (each == quint32(kRecord40) || each == quint32(kRecord16) || each == quint32(kRecord8)) return {int(each)};
        // A count that fits no layout (some firmware counts what it does not
        // send): the contents decide, as without a count.
    }
    QList<int> out;
    for (const int size : {kRecord40, kRecord16, kRecord8})
        if (total % quint32(size) == 0) out << size;
    if (out.isEmpty()) *why = QStringLiteral("資料長度 %1 位元組不是 40、16 或 8 位元組一筆的整數倍").arg(total);
    return out;
}

DeviceRecord parseRecordEntry(const char *entry, int size, const QHash<quint16, QString> &idOfSn)
{
    // Wraps the caller's bytes without copying, so they must stay in place during the call; the
    // record returned holds its own copies.
    const QByteArray e = QByteArray::fromRawData(entry, size);
    DeviceRecord r;
    quint32 t;
    if (size == kRecord40) {
        r.sn = u16(e, 0);
        r.userId = text(e, 2, 9);
        r.verify = quint8(e[26]);
        t = u32(e, 27);
        r.state = quint8(e[31]);
    } else if (size == kRecord16) {
        r.userId = QString::number(u32(e, 0));
        t = u32(e, 4);
        r.state = quint8(e[8]);
        r.verify = quint8(e[9]);
    } else {
        r.sn = u16(e, 0);
        // This layout carries no user ID. An sn missing from the user list stands in as its own
        // decimal number, so the record is kept.
        r.userId = idOfSn.value(r.sn, QString::number(r.sn));
        r.state = quint8(e[2]);
        t = u32(e, 3);
        r.verify = quint8(e[7]);
    }
    r.raw = t;
    r.time = decodeTime(t);
    return r;
}

// Negative means the ID is unusable, 1 that just the time is invalid, 0 that both are plausible.
int implausibleEntry(const DeviceRecord &r)
{
    if (r.userId.isEmpty() || !printable(r.userId)) return -1;
    return r.time.isValid() ? 0 : 1;
}

std::optional<QList<DeviceRecord>> parseRecords(const QByteArray &dataSet, int count, QString *why, const QList<DeviceUser> &users)
{
    const auto body = entries(dataSet, why);
    if (!body) return std::nullopt;
    QHash<quint16, QString> idOfSn;
    // If two users share an sn, the later one wins.
    for (const DeviceUser &u : users)
        idOfSn.insert(u.sn, u.userId);
    const QList<int> sizes = recordEntrySizes(quint32(body->size()), count, why);
    // Of the layouts the size allows, the one whose entries make most sense.
    std::optional<QList<DeviceRecord>> best;
    qsizetype bestBad = 0;
    QString first;
    for (const int size : sizes) {
        auto out = recordsOfSize(*body, size, idOfSn, why);
        if (!out) {
            if (first.isEmpty()) first = *why;
            continue;
        }
        const qsizetype bad = std::count_if(out->cbegin(), out->cend(), [](const DeviceRecord &r) { return !r.time.isValid(); });
        // The strict comparison keeps the earlier, larger layout when two have equally many
        // invalid times.
        if (!best || bad < bestBad) {
            best = std::move(out);
            bestBad = bad;
        }
    }
    // A rejected layout leaves its text in why even when another succeeds, so why means something
    // only on an empty result. When all fail, the likeliest layout's reason is reported; when no
    // size fitted, the text from recordEntrySizes() stands.
    if (!best && !first.isEmpty()) *why = first;
    return best;
}

std::optional<QList<DeviceUser>> parseUsers(const QByteArray &dataSet, int count, QString *why)
{
    const auto body = entries(dataSet, why);
    if (!body) return std::nullopt;
    const QList<int> sizes = entrySizesOf(quint32(body->size()), count, kUser72, kUser28, why);
    for (const int size : sizes) {
        QList<DeviceUser> out;
        bool plausible = true;
        for (int at = 0; at + size <= body->size(); at += size) {
            const QByteArray e = body->mid(at, size);
            DeviceUser u;
            u.sn = u16(e, 0);
            if (size == kUser72) {
                u.name = text(e, 11, 24);
                u.card = u32(e, 35);
                u.userId = text(e, 48, 9);
            } else {
                u.name = text(e, 8, 8);
                u.card = u32(e, 16);
                u.userId = QString::number(u32(e, 24));
            }
            // Read in the other layout, IDs come out as stray bytes.
            plausible = plausible && !u.userId.isEmpty() && printable(u.userId);
            out << u;
        }
        // The last candidate is returned even with implausible IDs, so odd IDs alone do not fail
        // the read. An empty result here means that no entry size fitted.
        if (plausible || size == sizes.last()) return out;
    }
    return std::nullopt;
}

QString optionName(const QByteArray &request)
{
    QByteArray n = request;
    const int nul = n.indexOf('\0');
    if (nul >= 0) n.truncate(nul);
    return QString::fromLatin1(n);
}

QByteArray optionAnswer(const QString &name, const QString &value)
{
    // The closing NUL is part of the answer and counts in its size.
    return (name + QLatin1Char('=') + value).toLatin1() + '\0';
}

QByteArray freeSizes(int users, int records)
{
    QByteArray out(92, '\0');
    putU32(out, 16, quint32(users));
    putU32(out, 32, quint32(records));
    putU32(out, 60, 10000);  // user capacity
    putU32(out, 64, 100000); // record capacity
    // Clamped at zero because a negative number would be stored as a huge unsigned one; 120 users
    // leave 9880 places.
    putU32(out, 72, quint32(std::max(0, 10000 - users)));
    putU32(out, 76, quint32(std::max(0, 100000 - records)));
    return out;
}

std::optional<Counts> parseFreeSizes(const QByteArray &data)
{
    // The last field read ends at 32 + 4 = 36, so answers shorter than the 92 bytes of freeSizes()
    // are accepted too.
    if (data.size() < 36) return std::nullopt;
    return Counts{int(u32(data, 16)), int(u32(data, 32))};
}

} // namespace att::zk
