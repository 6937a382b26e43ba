#include "link.h"

#include "common/core/dburl.h"
#include "common/core/paths.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace att {

QString terminalsSettingsPath()
{
    // A file named for this process (a service's credential), else the
    // user's file, else the machine's; the user's place when neither is.
    if (const QString named = qEnvironmentVariable("ATTENDANCE_TERMINALS_INI"); !named.isEmpty()) return named;
    const QString found = locateSettingsFile(QStringLiteral("terminals.ini"));
    return !found.isEmpty() ? found : QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/attendance/terminals.ini");
}

QString partFileFor(const QString &out)
{
    static QAtomicInt counter;
    return QStringLiteral("%1.part-%2-%3-%4")
        .arg(out)
        .arg(QCoreApplication::applicationPid())
        .arg(counter.fetchAndAddRelaxed(1))
        .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
}

bool createNewFile(QFile &f, const QString &path, QString *why)
{
    // O_EXCL: never through a link planted under the name, never over a
    // file someone else made; readable by the owner alone.
    f.setFileName(path);
    if (f.open(QIODevice::ReadWrite | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) return true;
    *why = QStringLiteral("無法建立 %1：%2").arg(path, f.errorString());
    return false;
}

bool createPartFile(QFile &f, const QString &out, QString *why)
{
    QDir().mkpath(QFileInfo(out).absolutePath());
    // A name taken (by a file or a link) is passed over for another.
    for (int attempt = 0;; ++attempt) {
        const QString name = partFileFor(out);
        if (createNewFile(f, name, why)) return true;
        if (attempt == 7 || (!QFileInfo(name).isSymLink() && !QFileInfo::exists(name))) return false;
    }
}

bool putInPlace(const QString &part, const QString &out, QString *why)
{
    if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(out).constData()) == 0) return true;
    *why = QStringLiteral("無法把 %1 改名為 %2：%3").arg(part, out, QString::fromLocal8Bit(std::strerror(errno)));
    QFile::remove(part);
    return false;
}

} // namespace att
