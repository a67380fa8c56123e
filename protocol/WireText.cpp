#include "protocol/WireText.h"

#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/TextFormat.h"

#include <cerrno>
#include <cstring>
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

constexpr char16_t Replacement = 0xFFFD;

// Every two-byte character of CP949, looked up by its bytes, so that decoding costs one look-up per
// character. The table is filled once, from the system's converter.
class Cp949Table
{
public:
    static const Cp949Table &instance()
    {
        static const Cp949Table table;
        return table;
    }

    // The character of lead and trail, or 0 when they are not one.
    char16_t pair(unsigned char lead, unsigned char trail) const
    {
        if (lead < FirstLead || trail < FirstTrail || lead == 0xFF || trail == 0xFF)
            return 0;
        return m_pairs[lead - FirstLead][trail - FirstTrail];
    }

private:
    static constexpr unsigned FirstLead = 0x81;
    static constexpr unsigned FirstTrail = 0x41;
    static constexpr unsigned Leads = 0xFF - FirstLead;
    static constexpr unsigned Trails = 0xFF - FirstTrail;

    Cp949Table()
    {
        const iconv_t cd = iconv_open("UTF-16LE", "CP949");
        if (cd == reinterpret_cast<iconv_t>(-1))
            return; // every byte above 0x7F decodes as U+FFFD
        for (unsigned lead = 0; lead < Leads; ++lead) {
            for (unsigned trail = 0; trail < Trails; ++trail) {
                char in[2] = {char(FirstLead + lead), char(FirstTrail + trail)};
                unsigned char out[8];
                char *src = in;
                char *dst = reinterpret_cast<char *>(out);
                size_t srcLeft = 2;
                size_t dstLeft = sizeof out;
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                // A pair is a character when it converts whole into one UTF-16 unit.
                if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != size_t(-1) && srcLeft == 0 &&
                    sizeof out - dstLeft == 2)
                    m_pairs[lead][trail] = char16_t(out[0] | (out[1] << 8));
            }
        }
        iconv_close(cd);
    }

    char16_t m_pairs[Leads][Trails] = {};
};

// Hands each character of CP949 bytes to emit, in order: a byte that starts no character is one U+FFFD,
// and the next byte starts afresh. Every character of CP949 is in the Basic Multilingual Plane.
template <typename Emit> void forEachCharacter(const char *bytes, qsizetype size, Emit emit)
{
    const Cp949Table &table = Cp949Table::instance();
    const auto *at = reinterpret_cast<const unsigned char *>(bytes);
    const auto *const end = at + size;
    while (at < end) {
        const unsigned char lead = *at;
        if (lead < 0x80) {
            emit(char16_t(lead));
            ++at;
            continue;
        }
        const char16_t pair = end - at >= 2 ? table.pair(lead, at[1]) : 0;
        if (pair != 0) {
            emit(pair);
            at += 2;
        } else {
            emit(Replacement);
            ++at;
        }
    }
}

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
    QString text(bytes.size(), Qt::Uninitialized);
    char16_t *const first = reinterpret_cast<char16_t *>(text.data());
    char16_t *out = first;
    forEachCharacter(bytes.constData(), bytes.size(), [&out](char16_t c) { *out++ = c; });
    text.truncate(out - first);
    return text;
}

QString chatLine(const QString &speaker, const QString &message)
{
    static const QString separator = decode(ChatSeparator);
    return speaker + separator + message;
}

void appendUtf8(const char *bytes, qsizetype size, QByteArray &out)
{
    // At most three bytes of UTF-8 for each byte read (a lone byte shown as U+FFFD).
    const qsizetype start = out.size();
    out.resize(start + 3 * size);
    char *const first = out.data() + start;
    char *at = first;
    // Runs of ASCII, the most of a chat line, go eight bytes at a time.
    qsizetype ascii = 0;
    for (quint64 word; ascii + 8 <= size; ascii += 8) {
        std::memcpy(&word, bytes + ascii, 8);
        if (word & 0x8080808080808080ULL)
            break;
        std::memcpy(at, &word, 8);
        at += 8;
    }
    forEachCharacter(bytes + ascii, size - ascii, [&at](char16_t c) {
        if (c < 0x80) {
            *at++ = char(c);
        } else if (c < 0x800) {
            *at++ = char(0xC0 | (c >> 6));
            *at++ = char(0x80 | (c & 0x3F));
        } else {
            *at++ = char(0xE0 | (c >> 12));
            *at++ = char(0x80 | ((c >> 6) & 0x3F));
            *at++ = char(0x80 | (c & 0x3F));
        }
    });
    out.truncate(start + (at - first));
}

qint64 parseSize(QByteArrayView line, qint64 max)
{
    if (line.isEmpty())
        return -1;
    qint64 value = 0;
    for (const char c : line) {
        if (c < '0' || c > '9')
            return -1;
        const int digit = c - '0';
        if (value > (max - digit) / 10)
            return -1;
        value = value * 10 + digit;
    }
    return value;
}

bool isOneLine(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\r' || u == u'\n' || u == u'\0')
            return false;
    }
    return true;
}

void checkOneLine(const QString &text, const QString &what)
{
    if (!isOneLine(text))
        throw ProtocolError(
            QStringLiteral("The %1 \"%2\" holds a line break or NUL, which a line of the wire "
                           "can't carry.")
                .arg(what, visibleLine(text))
                .toStdString());
}

void checkSendable(const QString &path, qint64 size, qint64 max)
{
    if (size > max)
        throw ProtocolError(logtext::tooLargeToSend(path, size).toStdString());
    checkOneLine(namePart(path), QStringLiteral("file name"));
}

char16_t cp949Pair(unsigned char lead, unsigned char trail)
{
    return Cp949Table::instance().pair(lead, trail);
}

} // namespace tolvane::wire
