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
    QDir appDir(QCoreApplication::applicationDirPath());
    if (appDir.cdUp()) {
        const QString source = appDir.filePath(QStringLiteral("Source"));
        if (QDir().mkpath(source)) {
            QTemporaryFile probe(source + QStringLiteral("/.probe-XXXXXX"));
            if (probe.open()) return source + QStringLiteral("/SourceRecordSet.txt");
        }
    }
    return dataDir() + QStringLiteral("/Source/SourceRecordSet.txt");
}

} // namespace att
