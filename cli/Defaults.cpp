/*
 * Makes a folder path absolute, closes it with a slash (the root already has one) and creates it
 * on disk.
 */
#include "cli/Defaults.h"

#include <QDir>

namespace tolvane::cli {

namespace {

QString withSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

} // namespace

QString preparedDownPath(const QString &folder)
{
    const QString absolute = withSlash(QDir(folder).absolutePath());
    return QDir().mkpath(absolute) ? absolute : QString();
}

} // namespace tolvane::cli
