#include "link.h"

#include "common/core/dburl.h"
#include "common/core/paths.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace att {

QString terminalsSettingsPath()
{
    // A file named for this process (a service's credential), else the
    // user's file, else the machine's; the user's place when neither is.
    if (const QString named = qEnvironmentVariable("ATTENDANCE_TERMINALS_INI"); !named.isEmpty()) return named;
    const QString found = locateSettingsFile(QStringLiteral("terminals.ini"));
    return !found.isEmpty() ? found : QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/attendance/terminals.ini");
}

std::optional<QString> terminalsSettingsProblem()
{
    const QString path = terminalsSettingsPath();
    const QByteArray name = QFile::encodeName(path);
    // Looked at, never opened first: a FIFO or a device there would hang
    // the reader, a directory would be taken for a missing file.
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return QStringLiteral("無法讀取考勤機設定檔 %1：%2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        const QString kind = S_ISDIR(st.st_mode)                          ? QStringLiteral("資料夾")
                             : S_ISFIFO(st.st_mode)                       ? QStringLiteral("具名管道（FIFO）")
                             : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? QStringLiteral("裝置檔")
                             : S_ISSOCK(st.st_mode)                       ? QStringLiteral("socket")
                                                                          : QStringLiteral("特殊檔案");
        return QStringLiteral("考勤機設定檔 %1 是%2，不是一般檔案：未讀取").arg(path, kind);
    }
    if (::access(name.constData(), R_OK) != 0)
        return QStringLiteral("無法讀取考勤機設定檔 %1：%2（執行的使用者須能讀取它）").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
}

QString writeFailureText(const QFile &f, int error)
{
    QString cause;
    if (error == ENOSPC || error == EDQUOT)
        cause = QStringLiteral("磁碟已滿（%1）").arg(QString::fromLocal8Bit(std::strerror(error)));
    else if (error == EFBIG)
        cause = QStringLiteral("檔案超過允許的大小（%1）").arg(QString::fromLocal8Bit(std::strerror(error)));
    else if (f.error() != QFileDevice::NoError)
        cause = f.errorString();
    else
        cause = QString::fromLocal8Bit(std::strerror(error));
    return QStringLiteral("無法寫入 %1：%2").arg(f.fileName(), cause);
}

QString unknownBackendText(const QString &backend)
{
    return QStringLiteral("%1 的 backend「%2」不正確，應為 simulator、external 或 network").arg(terminalsSettingsPath(), backend);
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

int removeStaleParts(const QString &out)
{
    // Only the names partFileFor gives, of a process that is no more.
    const QFileInfo target(out);
    const QRegularExpression own(QStringLiteral("^%1(?:\\.raw)?\\.part-(\\d+)-\\d+-[0-9a-f]{8}$").arg(QRegularExpression::escape(target.fileName())));
    const QDir dir = target.absoluteDir();
    int removed = 0;
    for (const QString &name : dir.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
        const QRegularExpressionMatch m = own.match(name);
        if (!m.hasMatch()) continue;
        const qint64 pid = m.captured(1).toLongLong();
        if (pid == QCoreApplication::applicationPid() || pid <= 0 || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        if (QFile::remove(dir.filePath(name))) ++removed;
    }
    return removed;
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
