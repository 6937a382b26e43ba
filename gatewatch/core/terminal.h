#pragma once
// The terminal link: opens a serial port and downloads one terminal's records
// into SourceRecordSet.txt. Three backends, chosen in attendance/terminals.ini:
// a [terminal-ADDR] section with backend=network for a networked terminal
// (netlink.h), and for the others:
//
//   [link]
//   backend=simulator          (default) terminals/COM<port>/<address>.txt in the data folder
//   backend=external           a site's download tool:
//   command=/opt/vendor/download   run without a shell as: command PORT ADDRESS OUTPUT
//                              in a process group of its own; exit status 0: the
//                              records are in OUTPUT (none written: no records),
//                              3: the port could not be opened, other: failure
//   timeout=120                seconds before the tool and its children are stopped
//   lock_wait=30               seconds a collection waits for another one on the
//                              same Source folder before it gives up
#include "common/core/db.h"
#include "common/core/site.h"

#include <QFile>
#include <QVariant>
#include <functional>
#include <memory>

namespace att {

// What a collection found beside the records it stored.
struct CollectNotes {
    qint64 heldBack = 0;    // records not stored because they cannot be filed exactly (new ones)
    qint64 heldBackKnown = 0; // held back by an earlier collection and kept in its file
    QString heldBackText;   // who and what, for the operator
    QString heldBackFile;   // where they are kept
    std::optional<qint64> clockOffset; // terminal minus PC, seconds; unknown when unset
    QString clockText;      // the offset told to the operator when beyond tolerance, or the clock set
    bool leftDisabled = false; // the terminal may still refuse punches: it could not be enabled again
    bool zoneMismatch = false; // the offset looks like a time-zone difference, left as it was
};

class TerminalLink {
public:
    virtual ~TerminalLink() = default;
    // False when the port cannot be opened.
    virtual bool SetPort(int comX) = 0;
    // True when the terminal's records are in SourceRecordSet.txt (no file:
    // the terminal holds none). The two texts are the link's own notes.
    virtual QVariant GatherData(int addr, QString &note1, QString &note2) = 0;
    // What went wrong in the last call, for the operator.
    virtual QString lastError() const { return {}; }
    // After a failed GatherData: the port turned out not to open (a link that
    // opens the port only while it downloads).
    virtual bool portFailed() const { return false; }
    // Called first in each collection with the terminal's address.
    virtual void selectTerminal(int) {}
    // Called last in each collection; imported: its records are stored. A
    // text that is not empty tells the operator what could not be done
    // afterwards (the terminal was not cleared).
    virtual QString finishCollection(bool) { return {}; }
    // What the last collection found beside its records.
    virtual CollectNotes notes() const { return {}; }
    // Whether the last failed download is told in a box of its own (a network
    // terminal's host and port, a missing setting); a port's or an external
    // tool's failure is told by the status alone.
    virtual bool failureNeedsBox() const { return false; }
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
std::unique_ptr<TerminalLink> createTerminalLink(Error *err);

// A terminal's memory as the simulator keeps it.
QString simulatorDir();

class SimulatorLink : public TerminalLink {
public:
    explicit SimulatorLink(QString dir = simulatorDir());
    bool SetPort(int comX) override;
    QVariant GatherData(int addr, QString &, QString &) override;
    QString lastError() const override { return m_error; }

private:
    QString m_dir, m_error;
    int m_port = -1;
};

class ExternalLink : public TerminalLink {
public:
    ExternalLink(QString command, int timeoutSeconds);
    bool SetPort(int comX) override;
    QVariant GatherData(int addr, QString &, QString &) override;
    QString lastError() const override { return m_error; }
    bool portFailed() const override { return m_portFailed; }
    // The tool's exit status that means "the port could not be opened".
    static constexpr int kPortFailedStatus = 3;

private:
    QString m_command, m_error;
    int m_timeout;
    int m_port = -1;
    bool m_portFailed = false;
};

// The texts and boxes of one collection, shown by whoever drives it.
struct CollectHooks {
    std::function<void(const QString &)> status;
    // kind 0: port failure (OK, no icon, program title); 1: no data (OK, information, "系統提示");
    // 2: another collection is running (OK, information, "系統提示")
    std::function<void(int kind, const QString &text)> message;
    // Called now and then while waiting for another collection to end.
    std::function<void()> idle;
    // Called once when such a wait begins, with a sentence that says so.
    std::function<void(const QString &)> waiting;
    // Called while the collected records are stored, every thousand lines
    // and at least every 50 ms, with the number of lines read so far.
    std::function<void(qint64 linesRead)> importProgress;
};

struct CollectOutcome {
    enum Stage { PortFailed, GatherFailed, NoData, Collected, ImportFailed, Busy };
    Stage stage = PortFailed;
    bool collected = false; // records were imported
    QString finalStatus;
    Error error; // the link's or the import's failure, naming its cause
    qint64 unknownCards = 0; // records added whose card belongs to no employee
    QString afterwards; // what failed after the records were stored (clearing the terminal)
    CollectNotes notes; // records held back, the terminal's clock
    // A failure for a scheduled job: the collection failed, or its records
    // are stored but something needs the operator (still on the terminal,
    // new records held back, the terminal left disabled, its clock in
    // another time zone).
    bool jobFailed() const;
};
// The code the collection history keeps beside the outcome text.
QString resultCode(const CollectOutcome &out);

// Collects one terminal: port, download, import of SourceRecordSet.txt. One
// collection at a time uses a Source folder: a second one waits up to
// collectLockWaitMs() for the first, then gives up with stage Busy.
int collectLockWaitMs();
CollectOutcome GatherReco(Connection &cn, TerminalLink &link, int varAddr, int varComX, const CollectHooks &hooks);

struct TerminalRow {
    int addr;
    int comX;
};
// The in/out terminals of MachineInfo, by address then port.
std::optional<QList<TerminalRow>> inOutTerminals(Connection &cn, Error *err);

// Each in/out terminal with its newest collection and its newest successful
// one (either missing when there is none), for status and monitoring.
struct TerminalState {
    TerminalRow terminal;
    std::optional<CollectRecord> last, lastSuccess;
};
std::optional<QList<TerminalState>> inOutTerminalStates(Connection &cn, Error *err);

} // namespace att
