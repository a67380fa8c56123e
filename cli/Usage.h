#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QString>

namespace tolvane::cli {

// Every command and option of Marlet, written once: the parsers are built from it, and so are --help and
// the manual page.
struct OptionText
{
    QStringList names;
    QString valueName; // empty for a switch
    QString description;
    bool repeatable = false;

    QCommandLineOption option() const;
    // "--port N", "-h, --help", "--allow ADDR[/BITS]..."
    QString synopsis() const;
};

struct CommandText
{
    QString name;      // "serve"; empty for the options that stand alone
    QString arguments; // "HOST[:PORT]"
    QString summary;
    QStringList paragraphs;
    QList<OptionText> options;
    // Lines typed on standard input and what they do: pairs of (form, meaning).
    QList<QPair<QString, QString>> input;
};

namespace exitcode {
inline constexpr int Ok = 0;
inline constexpr int Failed = 1;
inline constexpr int Usage = 2;
// Ended by a signal, as shells report it: 128 + the signal's number.
inline constexpr int Interrupted = 128;
} // namespace exitcode

QString programName();
QString versionText();
QList<CommandText> commands();
const CommandText &command(const QString &name);
QList<OptionText> generalOptions();
QList<QPair<QString, QString>> exitStatuses();

// An engine's error text (which may hold several lines) as one line.
QString oneLine(const QString &text);
// Why a chat line can't go, as the command line says it; empty when it can.
QString chatLineFaultText(const QString &line);
// Why a file named to be sent can't go: there is no file under that path.
QString noSuchFile(const QString &path);

// The text of --help.
QString helpText();
// The same text as a manual page (roff, section 1).
QString manPage();

} // namespace tolvane::cli
