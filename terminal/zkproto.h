#pragma once
// The binary protocol of networked attendance terminals (TCP or UDP, port
// 4370 by default): packets, the checksum, the terminal's time encoding, the
// communication-key answer, and the data sets of users and attendance records
// in the layouts terminals use.
//
// A packet's payload is command, checksum, session and reply number (16 bits
// each, little endian) followed by the command's data. Over TCP each payload
// goes in a frame: 50 50 82 7d, the payload's size (16 bits), two zero bytes.
// Over UDP a datagram is one payload.
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace att::zk {

enum Command : quint16 {
    CmdConnect = 1000,
    CmdExit = 1001,
    CmdEnableDevice = 1002,
    CmdDisableDevice = 1003,
    CmdRefreshData = 1013,
    CmdAuth = 1102,
    CmdPrepareData = 1500,
    CmdData = 1501,
    CmdFreeData = 1502,
    CmdDataWrrq = 1503,
    CmdDataRdy = 1504,
    CmdUserTempRrq = 9, // the older read of the user table
    CmdOptionsRrq = 11,
    CmdOptionsWrq = 12,
    CmdAttLogRrq = 13, // the older read of the attendance records
    CmdClearAttLog = 15,
    CmdGetFreeSizes = 50,
    CmdStateRrq = 64,
    CmdGetPinWidth = 69,
    CmdGetTime = 201,
    CmdSetTime = 202,
    CmdGetVersion = 1100,
    CmdRegEvent = 500,
    AckOk = 2000,
    AckError = 2001,
    AckData = 2002,
    AckRetry = 2003,
    AckRepeat = 2004,
    AckUnauth = 2005,
    AckUnknown = 0xffff,
};

constexpr quint16 kDefaultPort = 4370;
constexpr int kFrameHeader = 8;
constexpr int kPayloadHeader = 8;

// The checksum of a payload whose checksum field is zero: its 16-bit little
// endian words summed, the carries folded back in, complemented.
quint16 checksum(const QByteArray &payload);

struct Packet {
    quint16 command = 0;
    quint16 checksum = 0;
    quint16 session = 0;
    quint16 reply = 0;
    QByteArray data;
};

QByteArray payload(quint16 command, quint16 session, quint16 reply, const QByteArray &data = {});
QByteArray tcpFrame(const QByteArray &payload);
// The payload size a TCP frame header announces; nullopt when the eight bytes
// are not a frame header.
std::optional<quint32> frameSize(const QByteArray &header);
std::optional<Packet> parsePayload(const QByteArray &payload);

// The terminal's clock: seconds counted in months of 31 days and years of
// twelve such months from the start of 2000.
quint32 encodeTime(const QDateTime &t);
// Invalid when the count names no real day (a 31 February, say).
QDateTime decodeTime(quint32 t);

// The answer to a terminal that asks for its communication key: four bytes
// derived from the key and the session. ticks travels in clear as the third
// byte.
QByteArray commKeyAnswer(quint32 key, quint16 session, quint8 ticks = 50);

// What a client sends with CmdDataWrrq to read each data set.
QByteArray readRecordsRequest();
QByteArray readUsersRequest();

struct DeviceUser {
    quint16 sn = 0;
    QString userId;   // the device user ID (digits on terminals of the older layout)
    quint32 card = 0; // the card number; 0: none
    QString name;
};

struct DeviceRecord {
    quint16 sn = 0;
    QString userId;
    QDateTime time; // invalid when the count names no real moment
    quint8 verify = 1;
    quint8 state = 0;
    // The clock count as stored; when set, written in place of time (erased
    // memory, say, is 0xffffffff).
    std::optional<quint32> raw;
};

// Real-time events: a client registers with CmdRegEvent and these flags; the
// terminal then sends each event unasked as a CmdRegEvent packet whose
// session field holds the event's flag and whose reply number is 0, and the
// client acknowledges it (AckOk, reply number 0).
constexpr quint32 kEventAttendance = 1;
// An attendance event as the public description gives it: the user ID as
// text in 24 bytes, two bytes (verification and state), the moment as six
// bytes year-2000, month, day, hour, minute, second.
QByteArray attendanceEvent(const QString &userId, const QDateTime &moment, quint8 verify = 1, quint8 state = 0);
// The short form older firmware sends over UDP: the user's serial number
// (16 bits), verification and state, the moment as above; 10 bytes.
QByteArray shortAttendanceEvent(quint16 sn, const QDateTime &moment, quint8 verify = 1, quint8 state = 0);
// An attendance event read back. Older firmware names the user by number in
// shorter events (10, 12 or 14 bytes): userId is then that number and, for
// the 10- and 14-byte forms, bySn says it is the user's serial number.
struct LiveEvent {
    QString userId;
    bool bySn = false;
    QDateTime time; // invalid when the bytes name no moment
};
std::optional<LiveEvent> parseAttendanceEvent(const QByteArray &data);

// Entry sizes in use: records of 40 bytes (newer firmware), 16 or 8 (older:
// the 8-byte entry names the user by serial number only); users of 72 or 28.
constexpr int kRecord40 = 40, kRecord16 = 16, kRecord8 = 8, kUser72 = 72, kUser28 = 28;

// A data set: the entries' size in bytes (32 bits), then the entries.
QByteArray recordsDataSet(const QList<DeviceRecord> &records, int entrySize);
QByteArray usersDataSet(const QList<DeviceUser> &users, int entrySize);
// count: the number of entries the terminal said it holds (0: unknown), which
// tells the layout when the size alone does not.
// users names the owners of 8-byte entries (by serial number); without it, or
// for a serial number it does not hold, the user ID is the serial number.
std::optional<QList<DeviceRecord>> parseRecords(const QByteArray &dataSet, int count, QString *why, const QList<DeviceUser> &users = {});
std::optional<QList<DeviceUser>> parseUsers(const QByteArray &dataSet, int count, QString *why);

// Reading a record set entry by entry, without holding it whole.
// The entry sizes a record set of total bytes may have, most likely first:
// the one the terminal's count gives, else (no count, or one that fits no
// layout) every layout that divides the size. Empty, with why, when none fits.
QList<int> recordEntrySizes(quint32 total, int count, QString *why);
// One entry of the given size; idOfSn names the owners of 8-byte entries.
DeviceRecord parseRecordEntry(const char *entry, int size, const QHash<quint16, QString> &idOfSn);
// How well entries read in a layout make sense: -1 when an entry cannot be one
// of that layout (a user ID that is not text), else the entries whose time
// is no real moment.
int implausibleEntry(const DeviceRecord &r);

// Options as CmdOptionsRrq asks for them ("~SerialNumber\0") and answers
// ("~SerialNumber=X\0").
QString optionName(const QByteArray &request);
QByteArray optionAnswer(const QString &name, const QString &value);

// The 92-byte answer to CmdGetFreeSizes, and the counts read from one.
QByteArray freeSizes(int users, int records);
struct Counts {
    int users = 0;
    int records = 0;
};
std::optional<Counts> parseFreeSizes(const QByteArray &data);

} // namespace att::zk
