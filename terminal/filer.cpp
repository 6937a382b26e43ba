/*
 * Turns each record read from a terminal into a line of the record file, or gives the reason and
 * the kind of obstacle that keeps it out. The constructor settles the card rule and the latest
 * acceptable time once; line() then tests the time before it asks cardOf() for the six characters
 * that name the user. Answers are remembered per user, refusals included, so whatever influences a
 * user's answer must be in place before the first lookup.
 */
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

// --- filing records ---------------------------------------------------------

namespace {

bool allDigits(const QString &s)
{
    for (const QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return !s.isEmpty();
}

// A card or ID as the record line's six characters: a shorter number
// zero-filled; anything else that does not fit is named.
std::optional<QString> sixCharacters(QString value, const QString &what, QString *why)
{
    if (value.size() > 6) {
        *why = QStringLiteral("%1「%2」超過記錄行的六個字元").arg(what, oneLine(value));
        return std::nullopt;
    }
    // An empty value ends here too: allDigits() is false for it, so it is refused and never
    // becomes 000000. 1234 becomes 001234, while AB12 is refused.
    if (value.size() < 6) {
        if (!allDigits(value)) {
            *why = QStringLiteral("%1「%2」不足記錄行的六個字元，也不是可補零的數字").arg(what, oneLine(value));
            return std::nullopt;
        }
        value = value.rightJustified(6, QLatin1Char('0'));
    }
    for (const QChar c : value)
        if (c.unicode() < 0x21 || c.unicode() > 0x7e) {
            *why = QStringLiteral("%1「%2」含有不能放進記錄行的字元").arg(what, oneLine(value));
            return std::nullopt;
        }
    return value;
}

} // namespace

RecordFiler::RecordFiler(int addr, const QList<zk::DeviceUser> &users, NetTerminalConfig::CardRule rule, const QDateTime &now)
    : m_addr(addr), m_rule(rule), m_users(users)
{
    // The map points into m_users, so that list must not change while the map is in use.
    for (const zk::DeviceUser &u : std::as_const(m_users))
        m_userOf.insert(u.userId, &u);
    // One user with a card number is enough to choose Number for the whole terminal; users with
    // card 0 are then refused. An empty user table gives UserId.
    if (m_rule == NetTerminalConfig::CardRule::Auto) {
        const bool cards = std::any_of(m_users.cbegin(), m_users.cend(), [](const zk::DeviceUser &u) { return u.card != 0; });
        m_rule = cards ? NetTerminalConfig::CardRule::Number : NetTerminalConfig::CardRule::UserId;
    }
    m_latest = now.addDays(1);
}

std::optional<QString> RecordFiler::cardOf(const QString &userId)
{
    auto card = m_cardOf.constFind(userId);
    if (card == m_cardOf.constEnd()) {
        QString why;
        std::optional<QString> value;
        const zk::DeviceUser *u = m_userOf.value(userId);
        if (m_rule == NetTerminalConfig::CardRule::Number) {
            if (!u)
                why = QStringLiteral("不在考勤機的用戶表中，無法得知卡號");
            else if (u->card == 0)
                why = QStringLiteral("在考勤機上沒有卡號");
            else
                value = sixCharacters(QString::number(u->card), QStringLiteral("卡號"), &why);
        } else if (!u && m_snOnly.contains(userId)) {
            // An 8-byte entry whose serial number the user table does not hold.
            why = QStringLiteral("不在考勤機的用戶表中，無法得知用戶 ID");
        } else {
            value = sixCharacters(userId, QStringLiteral("用戶 ID"), &why);
        }
        // A refusal is stored as an empty optional, with its reason in m_whyNot for the user's
        // later records.
        card = m_cardOf.insert(userId, value);
        m_whyNot.insert(userId, why);
    }
    return *card;
}

std::optional<QString> RecordFiler::line(const zk::DeviceRecord &r, QString *reason, HeldBackRecord::Kind *kind)
{
    HeldBackRecord::Kind ignored;
    if (!kind) kind = &ignored;
    *kind = HeldBackRecord::Kind::Time;
    // The time first: a record of erased memory names no user worth naming.
    if (r.raw && *r.raw == 0xffffffffu) {
        *reason = QStringLiteral("時間為空白記憶體（0xFFFFFFFF）");
        return std::nullopt;
    }
    if (!r.time.isValid()) {
        *reason = QStringLiteral("時間 %1 不是有效的日期").arg(r.raw.value_or(0));
        return std::nullopt;
    }
    // Tested before the clock, so a time in 2100 is of kind Time and not Clock:
    // planHeldBackFiling() will not try to shift it.
    if (r.time.date().year() < 2000 || r.time.date().year() > 2099) {
        *reason = QStringLiteral("時間 %1 超出記錄行可寫的 2000 至 2099 年").arg(r.time.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        return std::nullopt;
    }
    if (r.time > m_latest) {
        *reason = QStringLiteral("時間比電腦的時鐘晚一天以上"); // one reason for all: the times are in the list
        *kind = HeldBackRecord::Kind::Clock;
        return std::nullopt;
    }
    *kind = HeldBackRecord::Kind::User;
    // Must precede cardOf(), which reads m_snOnly and keeps its first answer. With sn 17 and user
    // ID "17" absent from the table, the ID is only the serial number repeated and must not pass
    // for a real one.
    if (!m_userOf.contains(r.userId) && r.sn != 0 && r.userId == QString::number(r.sn)) m_snOnly.insert(r.userId);
    const auto card = cardOf(r.userId);
    if (!card) {
        *reason = m_whyNot.value(r.userId);
        return std::nullopt;
    }
    // The record line has minutes: the terminal's seconds are dropped.
    return recordLine(m_addr, *card, r.time);
}

} // namespace att
