#pragma once
// terminals.ini, read once: the file is looked at first (a FIFO, a device, a
// folder or an unreadable file is refused with its name, never taken for a
// missing file), then every value is read into memory, and each part of the
// suite asks the one snapshot: the link's backend, the collection lock's
// wait, each terminal's section.
#include "common/core/errors.h"
#include "common/core/result.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariant>
#include <optional>

namespace att {

struct NetTerminalConfig;

class TerminalsSettings {
public:
    // The file as it stands now; an absent file gives every default.
    static Result<TerminalsSettings> read();

    const QString &path() const { return m_path; }
    // [link]: the backend (lower case, simulator by default) and its values.
    QString backend() const;
    QString simulatorDir(const QString &byDefault) const;
    QString command() const;
    int commandTimeoutS() const;
    // How long a collection waits for another's lock (link/lock_wait, 30 s).
    int lockWaitMs() const;
    // [terminal-ADDR] checked, when its backend is network; nullopt when the
    // address has no such section or names another backend. A faulty
    // section sets err, naming the file, the section and the value.
    std::optional<NetTerminalConfig> terminal(int addr, Error *err) const;

private:
    QVariant value(const QString &key, const QVariant &byDefault = {}) const;
    QString m_path;
    QHash<QString, QVariant> m_values; // "group/key" as QSettings names it
    QSet<QString> m_groups;
};

} // namespace att
