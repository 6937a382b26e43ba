#pragma once
// The terminal link: what a collection asks of every backend (terminals on
// serial ports, their simulator or a site's download tool, and networked
// terminals). A download writes the terminal's records as record lines to
// SourceRecordSet.txt; the collection stores them and then lets the link end
// its session with the terminal (clearing it when the settings say so).
#include <QString>
#include <functional>
#include <optional>

class QFile;

namespace att {

// What a collection found beside the records it stored.
struct CollectNotes {
    qint64 heldBack = 0;               // records not stored because they cannot be filed exactly (new ones)
    qint64 heldBackKnown = 0;          // held back by an earlier collection and kept in its file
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

protected:
    void idle() const
    {
        if (m_idle) m_idle();
    }

private:
    std::function<void()> m_idle;
};

// The terminals' settings: the file ATTENDANCE_TERMINALS_INI names (a
// service's credential), else attendance/terminals.ini of the user, else of
// the machine; the user's place when neither exists.
QString terminalsSettingsPath();

// A file of one download's own beside out (SourceRecordSet.txt): a link writes
// the records there, and they become out only when the download succeeded.
QString partFileFor(const QString &out);
// Creates path, or a new part file for out, for writing: never through a
// link, never over an existing file, readable by the owner alone.
bool createNewFile(QFile &f, const QString &path, QString *why);
bool createPartFile(QFile &f, const QString &out, QString *why);
// Renames part to out; on failure the part is removed and why says so.
bool putInPlace(const QString &part, const QString &out, QString *why);

} // namespace att
