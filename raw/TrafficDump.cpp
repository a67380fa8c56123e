#include "raw/TrafficDump.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace tolvane::raw {

TrafficDump::TrafficDump(std::FILE *out, bool hex, Encoding encoding)
    : m_out(out), m_hex(hex), m_encoding(encoding)
{
}

TrafficDump::~TrafficDump()
{
    if (m_owned && m_out)
        std::fclose(m_out);
}

std::unique_ptr<TrafficDump> TrafficDump::open(const QString &path, bool hex, Encoding encoding,
                                               QString *error)
{
    std::FILE *file = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!file) {
        if (error)
            *error = QStringLiteral("기록 파일을 열 수 없습니다: %1 (%2)")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    auto dump = std::make_unique<TrafficDump>(file, hex, encoding);
    dump->m_owned = true;
    return dump;
}

void TrafficDump::write(const Entry &entry)
{
    // The text is made before the lock: only the writing is one at a time.
    QString text = entryHead(entry);
    text += QLatin1Char('\n');
    for (const QString &line : entryBody(entry, m_hex, m_encoding)) {
        text += line;
        text += QLatin1Char('\n');
    }
    text += QLatin1Char('\n');
    const QByteArray bytes = text.toUtf8();
    std::lock_guard lock(m_mutex);
    if (m_failed || !m_out)
        return;
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_out) != size_t(bytes.size()) ||
        std::fflush(m_out) != 0)
        m_failed = true;
}

bool TrafficDump::failed() const
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

} // namespace tolvane::raw
