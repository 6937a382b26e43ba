#include "paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace att {

QString dataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/attendance");
}

QString sourceRecordSetPath()
{
    const QString override = qEnvironmentVariable("ATTENDANCE_SOURCE_DIR");
    if (!override.isEmpty()) return QDir(override).filePath(QStringLiteral("SourceRecordSet.txt"));
    // An installed program shares its folder with other programs: its Source
    // lives in the user's data folder. A program run from a folder of its
    // own keeps Source beside that folder.
    const QString binDir = QCoreApplication::applicationDirPath();
    const bool installed = binDir == QLatin1String(ATTENDANCE_INSTALL_BINDIR) || binDir.startsWith(QLatin1String("/usr/")) ||
                           binDir.startsWith(QLatin1String("/opt/")) || binDir == QLatin1String("/bin") || binDir == QLatin1String("/sbin");
    QDir appDir(binDir);
    if (!installed && appDir.cdUp()) {
        const QString source = appDir.filePath(QStringLiteral("Source"));
        if (QDir().mkpath(source)) {
            QTemporaryFile probe(source + QStringLiteral("/.probe-XXXXXX"));
            if (probe.open()) return source + QStringLiteral("/SourceRecordSet.txt");
        }
    }
    return dataDir() + QStringLiteral("/Source/SourceRecordSet.txt");
}

} // namespace att
