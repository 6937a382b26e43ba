#pragma once
// The terminal link: opens a serial port and downloads one terminal's records
// into SourceRecordSet.txt. Two backends, chosen in attendance/terminals.ini:
//
//   [link]
//   backend=simulator          (default) terminals/COM<port>/<address>.txt in the data folder
//   backend=external           a site's download tool:
//   command=/opt/vendor/download   run without a shell as: command PORT ADDRESS OUTPUT
//   timeout=120                seconds before the tool is stopped
#include "common/core/db.h"

#include <QVariant>
#include <functional>
#include <memory>

namespace att {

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
};

QString terminalsSettingsPath();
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

private:
    QString m_command, m_error;
    int m_timeout;
    int m_port = -1;
};

// The texts and boxes of one collection, shown by whoever drives it.
struct CollectHooks {
    std::function<void(const QString &)> status;
    // kind 0: port failure (OK, no icon, program title); 1: no data (OK, information, "系統提示")
    std::function<void(int kind, const QString &text)> message;
};

struct CollectOutcome {
    enum Stage { PortFailed, GatherFailed, NoData, Collected, ImportFailed };
    Stage stage = PortFailed;
    bool collected = false; // records were imported
    QString finalStatus;
    Error error; // the link's or the import's failure, naming its cause
};

// Collects one terminal: port, download, import of SourceRecordSet.txt.
CollectOutcome GatherReco(Connection &cn, TerminalLink &link, int varAddr, int varComX, const CollectHooks &hooks);

struct TerminalRow {
    int addr;
    int comX;
};
// The in/out terminals of MachineInfo, by address then port.
std::optional<QList<TerminalRow>> inOutTerminals(Connection &cn, Error *err);

} // namespace att
