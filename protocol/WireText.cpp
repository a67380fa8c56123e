#include "protocol/WireText.h"

#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"

#include <cerrno>
#include <iconv.h>

namespace tolvane::wire {

const QByteArray CmdSendFile = QByteArray::fromHex("3AC6C4C0CF20BAB8B3BBB1E2");
const QByteArray CmdRecvFile = QByteArray::fromHex("3AC6C4C0CF20B9DEB1E2");
const QByteArray ChatSeparator = QByteArray::fromHex("20A3BE20");

namespace {

// One converter per thread and direction: iconv_t keeps shift state and is not shareable.
class Converter
{
public:
    Converter(const char *to, const char *from) : m_cd(iconv_open(to, from)) {}
    ~Converter()
    {
        if (m_cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(m_cd);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    // Converts all of in; invalid input is handed to onInvalid, which says how many bytes to skip and
    // what to put out instead.
    template <typename OnInvalid> QByteArray run(const QByteArray &in, OnInvalid onInvalid)
    {
        QByteArray out;
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            return out;
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        out.resize(in.size() * 2 + 16);
        char *src = const_cast<char *>(in.constData());
        size_t srcLeft = size_t(in.size());
        size_t used = 0;
        while (srcLeft > 0) {
            char *dst = out.data() + used;
            size_t dstLeft = size_t(out.size()) - used;
            const size_t r = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
            used = size_t(dst - out.data());
            if (r != size_t(-1))
                break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ or EINVAL (a sequence cut at the end): replace and go on.
            const auto [skip, replacement] = onInvalid(reinterpret_cast<const unsigned char *>(src), srcLeft);
            src += skip;
            srcLeft -= skip;
            if (size_t(out.size()) - used < size_t(replacement.size()))
                out.resize(out.size() * 2 + replacement.size());
            memcpy(out.data() + used, replacement.constData(), size_t(replacement.size()));
            used += size_t(replacement.size());
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(qsizetype(used));
        return out;
    }

private:
    iconv_t m_cd;
};

bool isAscii(const QByteArray &bytes)
{
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

size_t utf8Length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

} // namespace

QByteArray encode(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    if (isAscii(utf8))
        return utf8;
    thread_local Converter converter("CP949", "UTF-8");
    return converter.run(utf8, [](const unsigned char *at, size_t left) {
        return std::pair<size_t, QByteArray>(std::min(utf8Length(*at), left), QByteArrayLiteral("?"));
    });
}

QString decode(const QByteArray &bytes)
{
    if (isAscii(bytes))
        return QString::fromLatin1(bytes);
    thread_local Converter converter("UTF-8", "CP949");
    const QByteArray utf8 = converter.run(bytes, [](const unsigned char *, size_t) {
        return std::pair<size_t, QByteArray>(1, QByteArrayLiteral("\xEF\xBF\xBD"));
    });
    return QString::fromUtf8(utf8);
}

qint64 parseSize(const QByteArray &line)
{
    if (line.isEmpty())
        return -1;
    qint64 value = 0;
    for (const char c : line) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        if (value > MaxBodySize)
            return -1;
    }
    return value <= MaxBodySize ? value : -1;
}

void checkSendable(const QString &path, qint64 size)
{
    if (size > MaxBodySize)
        throw ProtocolError(logtext::tooLargeToSend(path, size).toStdString());
}

} // namespace tolvane::wire
