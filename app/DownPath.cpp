/*
 * Picks the download folder by trying to write: the one beside the program if that works, else one
 * in the user's application data.
 */
#include "app/DownPath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace tolvane {

namespace {

QString withSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// Permission bits don't tell everything (read-only mounts, root on a read-only file system), so try it.
bool usable(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return false;
    // The folder has to end in a slash, or the probe would land beside it. The probe file is
    // removed when this function returns.
    QTemporaryFile probe(folder + QStringLiteral(".probe-XXXXXX"));
    return probe.open();
}

} // namespace

QString chooseDownPath(const QString &preferred, const QString &fallback)
{
    if (usable(withSlash(preferred)))
        return withSlash(preferred);
    // The fallback isn't probed; its path is returned even when mkpath() fails.
    QDir().mkpath(withSlash(fallback));
    return withSlash(fallback);
}

QString defaultDownPath()
{
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/Down/");
    const QString perUser =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Down/");
    return chooseDownPath(beside, perUser);
}

} // namespace tolvane
