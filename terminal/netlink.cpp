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

// --- the backend ------------------------------------------------------------

NetworkLink::NetworkLink(int addr, NetTerminalConfig config) : m_addr(addr), m_config(std::move(config)) {}

NetworkLink::~NetworkLink()
{
    (void)finish(false);
}

Download NetworkLink::download(int addr, int)
{
    const bool ok = downloadInto(addr);
    Download d = ok ? Download::done() : Download::failed(m_error, true);
    d.notes = m_notes;
    d.notes.leftDisabled = m_leftDisabled;
    return d;
}

bool NetworkLink::downloadInto(int addr)
{
    m_error.clear();
    m_notes = {};
    (void)finish(false);
    m_leftDisabled = false;
    QFile::remove(sourceRecordSetPath()); // an earlier collection's file is never taken for this one's
    if (addr < 0 || addr > 0xff) {
        m_error = QStringLiteral("機器地址 %1 放不進記錄行的兩位十六進位").arg(addr);
        return false;
    }
    ZkClient *client = nullptr;
    auto owned = std::make_unique<ZkClient>(m_config, [this] { idle(); });
    client = owned.get();
    QString why;
    if (!client->open(&why)) {
        m_error = why;
        return false;
    }
    // From the disable command on, whatever fails (its own answer lost
    // included), the terminal is not left disabled.
    const auto failAndRestore = [&] {
        QString restoreWhy;
        if (!client->restore(&restoreWhy)) {
            m_leftDisabled = true;
            m_error += QStringLiteral("。%1").arg(leftDisabledText(restoreWhy));
        }
        return false;
    };
    if (!client->disable(&why)) {
        m_error = why;
        return failAndRestore();
    }
    if (!gather(addr, *client)) return failAndRestore();
    if (m_config.clearAfterImport && m_notes.heldBack == 0 && m_notes.heldBackKnown == 0 && QFileInfo::exists(sourceRecordSetPath())) {
        // Kept open and disabled: nothing is punched between the download and
        // the clearing, which waits for the records to be stored.
        m_open = std::move(owned);
        return true;
    }
    if (!client->enable(&why)) {
        // The records are read: not a failure of the download, unless the
        // terminal stays unable to take punches.
        QString restoreWhy;
        if (!client->restore(&restoreWhy)) {
            m_leftDisabled = true;
            m_notes.clockText += (m_notes.clockText.isEmpty() ? QString() : QStringLiteral("；")) + leftDisabledText(restoreWhy);
        }
    }
    client->close();
    return true;
}

QDateTime NetworkLink::terminalWallClock(const QDateTime &pc) const
{
    const QDateTime there = pc.toTimeZone(m_config.zone);
    return QDateTime(there.date(), there.time());
}

bool looksLikeZoneDifference(qint64 offsetS)
{
    // A whole number of quarter hours of an hour or more, give or take the
    // two minutes a clock may also have drifted.
    const qint64 a = std::abs(offsetS);
    const qint64 off = a % 900;
    return a >= 3600 - 120 && (off <= 120 || off >= 900 - 120);
}

QString NetworkLink::leftDisabledText(const QString &why) const
{
    return QStringLiteral("考勤機 %1 可能仍停在暫停打卡的狀態，員工可能無法在這台考勤機打卡（恢復打卡失敗：%2）。"
                          "請到考勤機上確認可以打卡（必要時重新開機），或網路恢復後再采集一次")
        .arg(m_config.where(), why);
}

bool NetworkLink::gather(int addr, ZkClient &client)
{
    QString why;
    const QString out = sourceRecordSetPath();
    // The clock first, while nothing else has been asked.
    QString clockWhy;
    bool zoneLike = false;
    if (const auto t = client.time(&clockWhy)) {
        // The terminal keeps wall-clock time of its zone. Both clocks to the
        // whole second, read as near together as can be.
        QDateTime pc = Clock::now();
        pc = pc.addMSecs(-pc.time().msec());
        const QDateTime terminalAt(t->date(), t->time(), m_config.zone);
        const qint64 offset = pc.secsTo(terminalAt);
        m_notes.clockOffset = offset;
        const QString both =
            QStringLiteral("考勤機 %1，電腦 %2")
                .arg(t->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), pc.toTimeZone(m_config.zone).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        zoneLike = looksLikeZoneDifference(offset);
        if (zoneLike) {
            m_notes.zoneMismatch = true;
            m_notes.clockText = QStringLiteral("考勤機的時鐘與電腦相差 %1%2 秒（約 %3 小時，%4；時區 %5），很可能是時區設定不同：請確認 terminals.ini 的 "
                                               "timezone= 是這台考勤機所在的時區，"
                                               "或考勤機的時鐘；clock=sync 不會套用這種相差")
                                    .arg(offset > 0 ? QStringLiteral("+") : QString())
                                    .arg(offset)
                                    .arg(double(offset) / 3600.0, 0, 'f', 2)
                                    .arg(both, QString::fromUtf8(m_config.zone.id()));
        } else if (std::abs(offset) > m_config.clockToleranceS) {
            m_notes.clockText = QStringLiteral("考勤機的時鐘與電腦相差 %1%2 秒（%3）").arg(offset > 0 ? QStringLiteral("+") : QString()).arg(offset).arg(both);
        }
    } else if (client.broken()) {
        m_error = clockWhy;
        return false;
    }
    const auto counts = client.counts(&why);
    if (!counts) {
        m_error = why;
        return false;
    }
    QByteArray userSet;
    if (!client.readDataSet(
            ZkClient::DataSet::Users, QStringLiteral("用戶資料"),
            [&](const QByteArray &b) {
                userSet += b;
                return userSet.size() <= kLargestDataSet;
            },
            &why)) {
        m_error = why;
        return false;
    }
    const auto users = zk::parseUsers(userSet, counts->users, &why);
    if (!users) {
        m_error = QStringLiteral("考勤機 %1 的用戶資料無法解讀：%2").arg(m_config.where(), why);
        return false;
    }
    userSet.clear();
    // The records go to disk as they arrive, never whole in memory.
    QDir().mkpath(QFileInfo(out).absolutePath());
    QFile rawFile;
    if (!createPartFile(rawFile, out + QStringLiteral(".raw"), &m_error)) return false;
    const QString raw = rawFile.fileName();
    // A write that fails is told by its own cause, not as the download's.
    int writeErrno = 0;
    const auto written = [&](bool ok) {
        if (!ok && writeErrno == 0) writeErrno = errno ? errno : EIO;
        return ok;
    };
    const auto total = client.readDataSet(
        ZkClient::DataSet::Records, QStringLiteral("打卡記錄"), [&](const QByteArray &b) { return written(rawFile.write(b) == b.size()); }, &why);
    if (!total || !written(rawFile.flush())) {
        m_error = writeErrno ? writeFailureText(rawFile, writeErrno) : why;
        rawFile.close();
        QFile::remove(raw);
        return false;
    }
    rawFile.close();
    const bool filed = fileRecords(addr, raw, *total, counts->records, *users, out);
    QFile::remove(raw);
    if (!filed) return false;
    if (m_config.syncClock && (!zoneLike || m_config.syncAcrossZones)) {
        if (client.setTime(terminalWallClock(Clock::now()), &why)) {
            m_notes.zoneMismatch = false;
            if (m_notes.clockOffset && *m_notes.clockOffset != 0)
                m_notes.clockText = QStringLiteral("考勤機的時鐘已依電腦設定（原本相差 %1%2 秒）")
                                        .arg(*m_notes.clockOffset > 0 ? QStringLiteral("+") : QString())
                                        .arg(*m_notes.clockOffset);
        } else {
            m_notes.clockText += (m_notes.clockText.isEmpty() ? QString() : QStringLiteral("；")) + QStringLiteral("無法設定考勤機的時鐘：%1").arg(why);
            if (client.broken()) {
                m_error = why;
                QFile::remove(out);
                return false;
            }
        }
    }
    return true;
}

namespace {

// Of the entry sizes a data set allows, the one whose entries make most
// sense; nullopt when under every one some user ID is no text.
std::optional<int> chooseEntrySize(QFile &in, const QList<int> &sizes, const QHash<quint16, QString> &idOfSn)
{
    if (sizes.size() == 1) return sizes.first();
    std::optional<int> size;
    qint64 best = -1;
    for (const int candidate : sizes) {
        in.seek(4);
        qint64 bad = 0;
        QByteArray block;
        while (!(block = in.read(qint64(candidate) * 4096)).isEmpty() && bad >= 0) {
            for (qsizetype at = 0; at + candidate <= block.size(); at += candidate) {
                const int b = zk::implausibleEntry(zk::parseRecordEntry(block.constData() + at, candidate, idOfSn));
                if (b < 0) {
                    bad = -1;
                    break;
                }
                bad += b;
            }
        }
        if (bad >= 0 && (best < 0 || bad < best)) {
            best = bad;
            size = candidate;
        }
    }
    return size;
}

// Records held back of one user for one reason.
struct Held {
    qint64 count = 0;
    QDateTime first;
    QString reason;
};
using HeldByUser = QMap<QString, Held>; // by user, then reason

// Tells of the records held back: counted, the first groups named, all of
// them kept in a file beside out.
void noteHeldBack(CollectNotes &notes, const QString &where, int addr, const QString &out, const HeldByUser &held, const QStringList &dump)
{
    if (!held.isEmpty()) {
        QStringList parts;
        constexpr int kNamed = 10; // the rest are in the file
        for (auto h = held.cbegin(); h != held.cend(); ++h) {
            notes.heldBack += h->count;
            if (parts.size() == kNamed) parts << QStringLiteral("另有 %1 組").arg(held.size() - kNamed);
            if (parts.size() > kNamed) continue;
            parts << QStringLiteral("用戶 %1（%2）%3 筆%4")
                         .arg(h.key().section(QLatin1Char('\t'), 0, 0), h->reason)
                         .arg(h->count)
                         .arg(h->first.isValid() ? QStringLiteral("，最早 %1").arg(h->first.toString(QStringLiteral("yyyy-MM-dd HH:mm"))) : QString());
        }
        // Kept beside the Source folder's records: nothing is only on the terminal.
        QString fileWhy;
        const auto file = writeHeldBackFile(
            QFileInfo(out).absolutePath(), addr, Clock::now(),
            QStringLiteral("# 考勤機 %1（機器 %2）未儲存的記錄：用戶 ID、序號、時鐘計數、時間、原因、卡號").arg(where).arg(addr), dump, &fileWhy);
        if (file) notes.heldBackFile = *file;
        // The records are kept in the database all the same; a report that
        // cannot be written is told with the rest.
        notes.heldBackText =
            QStringLiteral("考勤機 %1 有 %2 筆記錄無法準確歸檔，未儲存，考勤機也不清除：%3%4")
                .arg(where)
                .arg(notes.heldBack)
                .arg(parts.join(QStringLiteral("；")))
                .arg(file ? QStringLiteral("。明細在 %1").arg(notes.heldBackFile) : QStringLiteral("。明細檔無法寫入：%1").arg(oneLine(fileWhy)));
    }
    if (notes.heldBackKnown > 0) {
        notes.heldBackText += (notes.heldBackText.isEmpty() ? QString() : QStringLiteral("；")) +
                              QStringLiteral("另有 %1 筆先前已保留的記錄仍在考勤機上，未儲存（attendctl held-back list 可列出）").arg(notes.heldBackKnown);
    }
}

} // namespace

bool NetworkLink::fileRecords(int addr, const QString &raw, qint64 total, int count, const QList<zk::DeviceUser> &users, const QString &out)
{
    QFile in(raw);
    QString why;
    if (!in.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("無法讀取 %1：%2").arg(raw, in.errorString());
        return false;
    }
    QByteArray head = in.read(4);
    const quint32 announced = head.size() == 4 ? qFromLittleEndian<quint32>(head.constData()) : 0;
    if (head.size() < 4 || qint64(announced) != total - 4) {
        m_error = QStringLiteral("考勤機 %1 的打卡記錄無法解讀：資料應有 %2 位元組，收到 %3 位元組")
                      .arg(m_config.where())
                      .arg(announced)
                      .arg(std::max<qint64>(0, total - 4));
        return false;
    }
    QHash<quint16, QString> idOfSn;
    for (const zk::DeviceUser &u : users)
        idOfSn.insert(u.sn, u.userId);
    const QList<int> sizes = zk::recordEntrySizes(announced, count, &why);
    if (sizes.isEmpty()) {
        m_error = QStringLiteral("考勤機 %1 的打卡記錄無法解讀：%2").arg(m_config.where(), why);
        return false;
    }
    const auto chosen = chooseEntrySize(in, sizes, idOfSn);
    if (!chosen) {
        m_error = QStringLiteral("考勤機 %1 的打卡記錄無法解讀：用戶 ID 不是文字").arg(m_config.where());
        return false;
    }
    const int size = *chosen;
    m_downloaded = announced / quint32(size);
    in.seek(4);
    QFile lines;
    if (!createPartFile(lines, out, &m_error)) return false;
    const QString part = lines.fileName();
    const auto fail = [&](const QString &text) {
        m_error = text;
        lines.close();
        QFile::remove(part);
        return false;
    };
    HeldByUser held;
    QStringList dump;
    qint64 written = 0;
    RecordFiler filer(addr, users, m_config.card, terminalWallClock(Clock::now()));
    const HeldBackIndex &known = heldBack();
    const QDateTime heldAt = Clock::now();
    QByteArray block;
    QByteArray text;
    while (!(block = in.read(qint64(size) * 4096)).isEmpty()) {
        text.clear();
        for (qsizetype at = 0; at + size <= block.size(); at += size) {
            const zk::DeviceRecord r = zk::parseRecordEntry(block.constData() + at, size, idOfSn);
            if (zk::implausibleEntry(r) < 0)
                return fail(QStringLiteral("考勤機 %1 的打卡記錄無法解讀：用戶 ID「%2」不是文字").arg(m_config.where(), oneLine(r.userId)));
            const QString who = oneLine(r.userId);
            const quint32 raw = r.raw.value_or(r.time.isValid() ? zk::encodeTime(r.time) : 0);
            // Held back before: never stored as it stands once filed, nor
            // when its clock ran ahead (the time would be wrong once the
            // PC's clock passed it); a reason that is gone files it now.
            const auto mark = known.constFind(HeldBackRecord::heldBackKey(who, raw));
            if (mark != known.cend() && (mark->filed || mark->kind == HeldBackRecord::Kind::Clock)) {
                ++(mark->filed ? m_notes.alreadyFiled : m_notes.heldBackKnown);
                continue;
            }
            QString reason;
            HeldBackRecord::Kind kind;
            const auto line = filer.line(r, &reason, &kind);
            if (line) {
                text += line->toLatin1();
                text += "\r\n";
                ++written;
                if (mark != known.cend()) {
                    HeldBackRecord now{addr, who, raw, r.time, reason, kind, *filer.cardOf(r.userId), heldAt};
                    now.filedAt = QDateTime(r.time.date(), QTime(r.time.time().hour(), r.time.time().minute()));
                    m_notes.nowFiled << now;
                }
                continue;
            }
            if (mark != known.cend()) {
                ++m_notes.heldBackKnown; // told in one line, not as a new failure
                continue;
            }
            Held &h = held[who + QLatin1Char('\t') + reason];
            h.reason = reason;
            if (++h.count == 1 || (r.time.isValid() && (!h.first.isValid() || r.time < h.first))) h.first = r.time.isValid() ? r.time : h.first;
            const auto card = filer.cardOf(r.userId);
            m_notes.held << HeldBackRecord{addr, who, raw, r.time, reason, kind, card.value_or(QString()), heldAt};
            dump << QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6")
                        .arg(who)
                        .arg(r.sn)
                        .arg(raw)
                        .arg(r.time.isValid() ? r.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("-"), reason,
                             card ? *card : QStringLiteral("-"));
        }
        if (lines.write(text) != text.size()) return fail(writeFailureText(lines, errno));
    }
    if (!lines.flush()) return fail(writeFailureText(lines, errno));
    lines.close();
    noteHeldBack(m_notes, m_config.where(), addr, out, held, dump);
    if (written == 0) {
        QFile::remove(part);
        return true;
    }
    return putInPlace(part, out, &m_error);
}

namespace {
// The records are stored, the terminal still holds them: why, for the operator.
QString notCleared(const QString &cause)
{
    return QStringLiteral("記錄已儲存，但考勤機沒有清除：%1。記錄仍在考勤機上，下次采集不會重複儲存。").arg(cause);
}
} // namespace

Afterwards NetworkLink::finish(bool imported)
{
    if (!m_open) return {};
    QString why, warning;
    if (imported) {
        // Cleared only while it holds exactly what was downloaded: a punch
        // that came in meanwhile (another program enabled it) stays.
        if (m_open->broken()) {
            m_open->close();
            if (!m_open->open(&why) || !m_open->disable(&why)) warning = notCleared(why);
        }
        if (warning.isEmpty()) {
            const auto now = m_open->counts(&why);
            if (!now)
                warning = notCleared(why);
            else if (now->records != m_downloaded && now->records == 0 && now->users == 0)
                warning = notCleared(QStringLiteral("它沒有告知現有的記錄數，無法確認其間沒有新的打卡"));
            else if (now->records != m_downloaded)
                warning = notCleared(QStringLiteral("它現在有 %1 筆記錄，下載時是 %2 筆（其間有新的打卡）").arg(now->records).arg(m_downloaded));
            else if (!m_open->clearRecords(&why))
                warning = clearOutcome(why);
        }
    }
    QString restoreWhy;
    if ((m_open->broken() || !m_open->enable(&restoreWhy)) && !m_open->restore(&restoreWhy)) {
        m_leftDisabled = true;
        warning += (warning.isEmpty() ? QString() : QStringLiteral("；")) + leftDisabledText(restoreWhy);
    }
    m_open->close();
    m_open.reset();
    return {warning, m_leftDisabled};
}

QString NetworkLink::clearOutcome(const QString &why)
{
    // The clear was sent but no answer told how it went: the terminal's
    // count, on a new session, says whether the records are still there.
    if (!m_open->broken()) return notCleared(why); // it answered: refused
    m_open->close();
    QString checkWhy;
    std::optional<zk::Counts> now;
    if (m_open->open(&checkWhy)) now = m_open->counts(&checkWhy);
    if (now && now->records == 0 && (now->users > 0 || m_downloaded == 0)) return {};
    if (now && now->records > 0) return notCleared(QStringLiteral("清除的指令沒有得到回應，考勤機上仍有 %1 筆記錄").arg(now->records));
    return QStringLiteral("記錄已儲存；清除考勤機的指令已送出但沒有回應，之後也無法讀取考勤機的記錄數（%1），不知是否已清除。"
                          "記錄若仍在考勤機上，下次采集不會重複儲存。")
        .arg(checkWhy);
}

// --- choosing the backend per terminal ---------------------------------------

namespace {

class PerTerminalLink : public TerminalLink {
public:
    explicit PerTerminalLink(std::unique_ptr<TerminalLink> fallback) : m_fallback(std::move(fallback)) {}
    Download download(int addr, int port) override
    {
        m_network.reset();
        m_current = m_fallback.get();
        Error e;
        if (auto c = netTerminalConfig(addr, &e)) {
            m_network = std::make_unique<NetworkLink>(addr, *c);
            m_current = m_network.get();
        } else if (e) {
            m_current = nullptr;
            return Download::failed(e.text, true);
        } else if (!m_current) {
            return Download::failed(
                QStringLiteral("%1 沒有 [terminal-%2] 一節：請寫上這台考勤機的 host（與 port、transport）").arg(terminalsSettingsPath()).arg(addr), true);
        }
        // The backend that waits is the one whose waits the caller sees.
        m_current->setIdle([this] { idle(); });
        m_current->setHeldBack(heldBack());
        return m_current->download(addr, port);
    }
    Afterwards finish(bool imported) override { return m_current ? m_current->finish(imported) : Afterwards{}; }

private:
    std::unique_ptr<TerminalLink> m_fallback; // null: every address needs a section of its own
    std::unique_ptr<NetworkLink> m_network;
    TerminalLink *m_current = nullptr;
};

} // namespace

std::unique_ptr<TerminalLink> withNetworkTerminals(std::unique_ptr<TerminalLink> fallback)
{
    return std::make_unique<PerTerminalLink>(std::move(fallback));
}

} // namespace att
