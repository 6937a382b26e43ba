#pragma once
// The terminal link: what a collection asks of every backend (terminals on
// serial ports, their simulator or a site's download tool, and networked
// terminals). A download writes the terminal's records as record lines to
// SourceRecordSet.txt; the collection stores them and then lets the link end
// its session with the terminal (clearing it when the settings say so).
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

class QFile;

namespace att {

// A terminal's record a collection did not store because it cannot be filed
// exactly. Known by its terminal, user ID and clock count: one held back
// (or filed since) is never stored again as it stands on the terminal.
struct HeldBackRecord {
    enum class Kind { Clock, User, Time }; // the terminal's clock ahead; no card for the user; no usable moment
    int addr = 0;
    QString userId;
    quint32 raw = 0; // the terminal's clock count
    QDateTime time;  // invalid when the count names no moment
    QString reason;
    Kind kind = Kind::User;
    QString card;     // empty when none could be named
    QDateTime heldAt; // when a collection held it back
    // Once filed: the moment it was stored at, by whom and the audit entry.
    QDateTime filedAt;
    QString filedBy;
    qint64 filedLog = 0;
    bool filed = false;

    QString key() const { return heldBackKey(userId, raw); }
    // A numeric user ID is one number however a record entry writes it
    // (older entries drop the leading zeros the user table keeps).
    static QString heldBackKey(const QString &userId, quint32 raw)
    {
        qsizetype zeros = 0;
        bool digits = !userId.isEmpty();
        for (const QChar c : userId)
            digits = digits && c.isDigit() && c.unicode() < 128;
        if (digits)
            while (zeros + 1 < userId.size() && userId[zeros] == QLatin1Char('0'))
                ++zeros;
        return userId.mid(zeros) + QLatin1Char('\t') + QString::number(raw);
    }
};

// The held-back records of a terminal a collection must not store as they
// stand: by key, whether filed already and why held.
struct HeldBackMark {
    bool filed = false;
    HeldBackRecord::Kind kind = HeldBackRecord::Kind::User;
};
using HeldBackIndex = QHash<QString, HeldBackMark>;

// What a collection found beside the records it stored.
struct CollectNotes {
    qint64 heldBack = 0;               // records not stored because they cannot be filed exactly (new ones)
    qint64 heldBackKnown = 0;          // held back by an earlier collection and still not filed
    qint64 alreadyFiled = 0;           // held back once and filed since: not stored again
    QList<HeldBackRecord> held;        // the new ones, to be kept in the database
    QList<HeldBackRecord> nowFiled;    // held back before for a reason now gone: stored by this collection
    QString heldBackText;              // who and what, for the operator
    QString heldBackFile;              // where they are kept
    std::optional<qint64> clockOffset; // terminal minus PC, seconds; unknown when unset
    QString clockText;                 // the offset told to the operator when beyond tolerance, or the clock set
    bool leftDisabled = false;         // the terminal may still refuse punches: it could not be enabled again
    bool zoneMismatch = false;         // the offset looks like a time-zone difference, left as it was
};

// What one download gave.
struct Download {
    // The terminal's records are in SourceRecordSet.txt (no file there: it
    // holds none).
    bool ok = false;
    bool portFailed = false; // the port could not be opened
    QString error;           // why the download failed, for the operator
    // The failure is told in a box of its own (a networked terminal's host
    // and port, a missing setting); a port's or a download tool's failure is
    // told by the status alone.
    bool errorNeedsBox = false;
    CollectNotes notes;

    static Download failed(QString why, bool needsBox = false)
    {
        Download d;
        d.error = std::move(why);
        d.errorNeedsBox = needsBox;
        return d;
    }
    static Download done()
    {
        Download d;
        d.ok = true;
        return d;
    }
};

// What became of the terminal once its records were stored (or not).
struct Afterwards {
    QString notDone;           // what could not be done (the terminal not cleared); empty when all was
    bool leftDisabled = false; // the terminal could not be enabled again
};

class TerminalLink {
public:
    virtual ~TerminalLink() = default;
    // Downloads the records of the terminal at addr, on serial port port
    // where the backend has ports.
    [[nodiscard]] virtual Download download(int addr, int port) = 0;
    // Ends the collection the last download began; imported: its records are
    // stored, so the terminal may be cleared.
    virtual Afterwards finish(bool imported)
    {
        (void)imported;
        return {};
    }
    // Called now and then while the link waits (a window repaints in it).
    void setIdle(std::function<void()> idle) { m_idle = std::move(idle); }
    // The terminal's records held back or filed before: the next download
    // stores none of them as they stand.
    void setHeldBack(HeldBackIndex index) { m_heldBack = std::move(index); }

protected:
    void idle() const
    {
        if (m_idle) m_idle();
    }

    const HeldBackIndex &heldBack() const { return m_heldBack; }

private:
    std::function<void()> m_idle;
    HeldBackIndex m_heldBack;
};

// The terminals' settings: the file ATTENDANCE_TERMINALS_INI names (a
// service's credential), else attendance/terminals.ini of the user, else of
// the machine; the user's place when neither exists.
QString terminalsSettingsPath();
// Why the settings file cannot be read (not a regular file, not readable);
// nullopt when it can, or when there is none.
std::optional<QString> terminalsSettingsProblem();
// Why writing f failed, errno being error: a full disk named as such.
QString writeFailureText(const QFile &f, int error);
// The refusal of a backend= value that names no backend.
QString unknownBackendText(const QString &backend);

// A file of one download's own beside out (SourceRecordSet.txt): a link writes
// the records there, and they become out only when the download succeeded.
QString partFileFor(const QString &out);
// Creates path, or a new part file for out, for writing: never through a
// link, never over an existing file, readable by the owner alone.
bool createNewFile(QFile &f, const QString &path, QString *why);
bool createPartFile(QFile &f, const QString &out, QString *why);
// Removes the part files for out (and its raw download) that a process which
// no longer runs left behind; how many. Only while the folder's lock is held.
int removeStaleParts(const QString &out);
// Renames part to out; on failure the part is removed and why says so.
bool putInPlace(const QString &part, const QString &out, QString *why);

} // namespace att
