#include "raw/Escapes.h"

#include "protocol/WireText.h"

#include "protocol/TextFormat.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace tolvane::raw {

namespace {

constexpr char16_t HexDigits[] = u"0123456789abcdef";

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Position i as the status lines count characters: from 1.
QString where(qsizetype i)
{
    return QStringLiteral("%1번째 글자").arg(i + 1);
}

// The character at i as a status line may quote it: only when it prints.
QString quoted(const QString &text, qsizetype i, qsizetype length)
{
    const QString part = text.mid(i, length);
    for (const char32_t c : part.toUcs4())
        if ((c >= 0xD800 && c <= 0xDFFF) || shownAsSymbol(c) || c == U' ')
            return QString();
    return QLatin1Char(' ') + part;
}

Parsed failure(qsizetype at, QString error)
{
    Parsed parsed;
    parsed.ok = false;
    parsed.errorAt = int(at);
    parsed.error = std::move(error);
    return parsed;
}

// Text to CP949 through the system's converter, one per thread (iconv_t keeps shift state). The text
// goes in as UTF-16, so the place where a conversion stops is a place in the text.
class Cp949Encoder
{
public:
    Cp949Encoder() : m_cd(iconv_open("CP949", "UTF-16LE")) {}
    ~Cp949Encoder()
    {
        if (m_cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(m_cd);
    }
    Cp949Encoder(const Cp949Encoder &) = delete;
    Cp949Encoder &operator=(const Cp949Encoder &) = delete;

    // Appends the CP949 bytes of run to out; the index in run of the first character CP949 can't hold,
    // or -1.
    qsizetype append(QStringView run, QByteArray &out)
    {
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            return 0;
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        char *src = reinterpret_cast<char *>(const_cast<QChar *>(run.data()));
        char *const first = src;
        size_t srcLeft = size_t(run.size()) * 2;
        const qsizetype start = out.size();
        out.resize(start + run.size() * 2 + 8);
        qsizetype used = start;
        while (srcLeft > 0) {
            char *dst = out.data() + used;
            size_t dstLeft = size_t(out.size() - used);
            const size_t r = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
            used = dst - out.data();
            if (r != size_t(-1))
                continue;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            out.truncate(used);
            return (src - first) / 2;
        }
        out.truncate(used);
        return -1;
    }

private:
    iconv_t m_cd;
};

// Appends the bytes of run in encoding to out; the index in run of the first character the encoding
// can't hold, or -1.
qsizetype appendEncoded(QStringView run, Encoding encoding, QByteArray &out)
{
    bool ascii = true;
    for (const QChar c : run)
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        for (const QChar c : run)
            out.append(char(c.unicode()));
        return -1;
    }
    switch (encoding) {
    case Encoding::Latin1:
        for (qsizetype i = 0; i < run.size(); ++i) {
            if (run[i].unicode() > 0xFF)
                return i;
            out.append(char(run[i].unicode()));
        }
        return -1;
    case Encoding::Utf8:
        // A lone surrogate has no UTF-8; everything else has.
        for (qsizetype i = 0; i < run.size(); ++i) {
            if (run[i].isHighSurrogate() && i + 1 < run.size() && run[i + 1].isLowSurrogate()) {
                ++i;
                continue;
            }
            if (run[i].isSurrogate())
                return i;
        }
        out.append(run.toUtf8());
        return -1;
    case Encoding::Cp949: {
        thread_local Cp949Encoder encoder;
        return encoder.append(run, out);
    }
    }
    return -1;
}

QString unencodable(Encoding encoding, const QString &text, qsizetype at)
{
    const qsizetype length = text[at].isHighSurrogate() && at + 1 < text.size() ? 2 : 1;
    return QStringLiteral("%1에 없는 글자: %2%3")
        .arg(encodingName(encoding), where(at), quoted(text, at, length));
}

// "\\xHH" of every byte, copied whole.
struct HexEscapeTable
{
    char16_t of[256][4];
    constexpr HexEscapeTable() : of()
    {
        for (int b = 0; b < 256; ++b) {
            of[b][0] = u'\\';
            of[b][1] = u'x';
            of[b][2] = HexDigits[b >> 4];
            of[b][3] = HexDigits[b & 0xF];
        }
    }
};
constexpr HexEscapeTable HexEscapes;

// Writes escaped text into one QString, growing it in steps, never a QString per byte.
class Writer
{
public:
    explicit Writer(qsizetype expected) : m_text(expected + 64, Qt::Uninitialized)
    {
        m_at = begin();
        m_end = m_at + m_text.size();
    }

    // Room for at least n more characters; when it grows, it grows for the rest of the input
    // (remaining bytes) as long as the part shown so far (of consumed bytes) came out.
    void reserve(qsizetype n, qsizetype consumed, qsizetype remaining)
    {
        if (m_end - m_at >= n)
            return;
        const qsizetype used = m_at - begin();
        const double perByte = consumed > 0 ? double(used) / double(consumed) : 1.0;
        const qsizetype rest = qsizetype(double(remaining) * perByte * 1.125);
        m_text.resize(std::max(used + n, used + rest + 64));
        m_at = begin() + used;
        m_end = begin() + m_text.size();
    }

    void put(char16_t c) { *m_at++ = c; }
    void hex(unsigned char b)
    {
        std::memcpy(m_at, HexEscapes.of[b], sizeof HexEscapes.of[b]);
        m_at += 4;
    }
    void escape(char16_t c)
    {
        m_at[0] = u'\\';
        m_at[1] = c;
        m_at += 2;
    }

    QString finish()
    {
        m_text.truncate(m_at - begin());
        if (m_text.capacity() > 2 * m_text.size() + 4096)
            m_text.squeeze();
        return std::move(m_text);
    }

private:
    char16_t *begin() { return reinterpret_cast<char16_t *>(m_text.data()); }

    QString m_text;
    char16_t *m_at;
    char16_t *m_end;
};

// How one ASCII byte shows: itself, a two-character escape, or \xHH.
enum class Ascii : unsigned char { Self, Escape, Hex };

struct AsciiTable
{
    Ascii kind[128];
    char16_t escape[128];
    constexpr AsciiTable() : kind(), escape()
    {
        for (int b = 0; b < 128; ++b) {
            kind[b] = b >= 0x20 && b < 0x7F ? Ascii::Self : Ascii::Hex;
            escape[b] = 0;
        }
        const char pairs[][2] = {{'\r', 'r'}, {'\n', 'n'}, {'\t', 't'}, {'\\', '\\'}, {'\0', '0'}};
        for (const auto &pair : pairs) {
            kind[int(pair[0])] = Ascii::Escape;
            escape[int(pair[0])] = char16_t(pair[1]);
        }
    }
};
constexpr AsciiTable Asciis;

// One ASCII byte into w (room for 5 characters made by the caller).
inline void putAscii(Writer &w, unsigned char b, bool breakLines)
{
    switch (Asciis.kind[b]) {
    case Ascii::Self:
        w.put(b);
        break;
    case Ascii::Escape:
        w.escape(Asciis.escape[b]);
        if (b == '\n' && breakLines)
            w.put(u'\n');
        break;
    case Ascii::Hex:
        w.hex(b);
        break;
    }
}

// The length of the UTF-8 sequence at at (before end) and its code point, or 0 when no valid
// sequence starts there (a stray or cut-off byte, an overlong form, a surrogate, past U+10FFFF).
inline int utf8Sequence(const unsigned char *at, const unsigned char *end, char32_t &code)
{
    const unsigned char lead = at[0];
    int length;
    char32_t min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (end - at < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((at[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (at[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Input is shown a block at a time, with room made once for the most a block can show as.
constexpr qsizetype Block = 4096;
constexpr qsizetype MostPerByte = 5; // "\n" with its line break is 3, \xHH 4, a character 1 or 2

} // namespace

QString encodingName(Encoding encoding)
{
    switch (encoding) {
    case Encoding::Utf8:
        return QStringLiteral("UTF-8");
    case Encoding::Cp949:
        return QStringLiteral("CP949");
    case Encoding::Latin1:
        return QStringLiteral("Latin-1");
    }
    return QString();
}

std::optional<Encoding> encodingFromName(const QString &name)
{
    const QString n = name.trimmed().toLower();
    if (n == u"utf-8" || n == u"utf8")
        return Encoding::Utf8;
    if (n == u"cp949" || n == u"euc-kr" || n == u"uhc")
        return Encoding::Cp949;
    if (n == u"latin-1" || n == u"latin1" || n == u"iso-8859-1")
        return Encoding::Latin1;
    return std::nullopt;
}

Parsed parseEscaped(const QString &text, Encoding encoding)
{
    Parsed parsed;
    parsed.bytes.reserve(text.size());
    qsizetype runStart = 0;
    // The plain characters before i go out in encoding, all at once.
    auto flush = [&](qsizetype i) {
        const qsizetype bad =
            appendEncoded(QStringView(text).sliced(runStart, i - runStart), encoding, parsed.bytes);
        return bad < 0 ? -1 : runStart + bad;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\')
            continue;
        if (const qsizetype bad = flush(i); bad >= 0)
            return failure(bad, unencodable(encoding, text, bad));
        if (i + 1 == text.size())
            return failure(i, QStringLiteral("끝에 홀로 있는 \\: %1").arg(where(i)));
        const char16_t c = text[i + 1].unicode();
        switch (c) {
        case u'r':
            parsed.bytes.append('\r');
            break;
        case u'n':
            parsed.bytes.append('\n');
            break;
        case u't':
            parsed.bytes.append('\t');
            break;
        case u'\\':
            parsed.bytes.append('\\');
            break;
        case u'0':
            parsed.bytes.append('\0');
            break;
        case u'x': {
            const int high = i + 2 < text.size() ? hexValue(text[i + 2].unicode()) : -1;
            const int low = i + 3 < text.size() ? hexValue(text[i + 3].unicode()) : -1;
            if (high < 0 || low < 0)
                return failure(i, QStringLiteral("\\x 뒤에 16진수 두 자리가 없습니다: %1").arg(where(i)));
            parsed.bytes.append(char(high << 4 | low));
            i += 2;
            break;
        }
        default:
            return failure(i, QStringLiteral("잘못된 이스케이프: %1%2").arg(where(i), quoted(text, i, 2)));
        }
        ++i;
        runStart = i + 1;
    }
    if (const qsizetype bad = flush(text.size()); bad >= 0)
        return failure(bad, unencodable(encoding, text, bad));
    return parsed;
}

Parsed parseHex(const QString &text)
{
    Parsed parsed;
    parsed.bytes.reserve(text.size() / 2);
    qsizetype highAt = -1;
    int high = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isSpace()) {
            if (highAt >= 0)
                return failure(highAt, QStringLiteral("16진수 자릿수가 홀수입니다: %1").arg(where(highAt)));
            continue;
        }
        const int value = hexValue(c.unicode());
        if (value < 0)
            return failure(i, QStringLiteral("16진수가 아닌 글자: %1%2").arg(where(i), quoted(text, i, 1)));
        if (highAt < 0) {
            highAt = i;
            high = value;
        } else {
            parsed.bytes.append(char(high << 4 | value));
            highAt = -1;
        }
    }
    if (highAt >= 0)
        return failure(highAt, QStringLiteral("16진수 자릿수가 홀수입니다: %1").arg(where(highAt)));
    return parsed;
}

QByteArray lineEndingBytes(LineEnding ending)
{
    switch (ending) {
    case LineEnding::None:
        return QByteArray();
    case LineEnding::Lf:
        return QByteArrayLiteral("\n");
    case LineEnding::CrLf:
        return QByteArrayLiteral("\r\n");
    }
    return QByteArray();
}

QString showEscaped(QByteArrayView bytes, Encoding encoding, bool breakLines)
{
    const auto *const first = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *at = first;
    const auto *const end = at + bytes.size();
    Writer w(bytes.size() + bytes.size() / 8);
    while (at < end) {
        const auto *const blockEnd = end - at > Block ? at + Block : end;
        // A character that starts in this block may end in the next: the block's last few bytes are
        // read past blockEnd, up to end.
        w.reserve((blockEnd - at) * MostPerByte + 16, at - first, end - at);
        while (at < blockEnd) {
            const unsigned char b = *at;
            if (b < 0x80) {
                putAscii(w, b, breakLines);
                ++at;
                continue;
            }
            switch (encoding) {
            case Encoding::Latin1:
                if (b >= 0xA0 && !shownAsSymbol(b))
                    w.put(b);
                else
                    w.hex(b);
                ++at;
                break;
            case Encoding::Cp949: {
                // A pair shows as its character when that prints.
                const char16_t c = end - at >= 2 ? wire::cp949Pair(b, at[1]) : 0;
                if (c != 0 && !shownAsSymbol(c)) {
                    w.put(c);
                    at += 2;
                } else {
                    w.hex(b);
                    ++at;
                }
                break;
            }
            case Encoding::Utf8: {
                char32_t code;
                const int length = utf8Sequence(at, end, code);
                if (length == 0) {
                    w.hex(b);
                    ++at;
                } else if (shownAsSymbol(code)) {
                    for (int i = 0; i < length; ++i)
                        w.hex(at[i]);
                    at += length;
                } else if (code < 0x10000) {
                    w.put(char16_t(code));
                    at += length;
                } else {
                    w.put(QChar::highSurrogate(code));
                    w.put(QChar::lowSurrogate(code));
                    at += length;
                }
                break;
            }
            }
        }
    }
    return w.finish();
}

QString toEscapedText(QByteArrayView bytes)
{
    Writer w(bytes.size() + bytes.size() / 8);
    const auto *const first = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *at = first;
    const auto *const end = at + bytes.size();
    while (at < end) {
        const auto *const blockEnd = end - at > Block ? at + Block : end;
        w.reserve((blockEnd - at) * 4, at - first, end - at);
        for (; at < blockEnd; ++at) {
            if (*at < 0x80)
                putAscii(w, *at, false);
            else
                w.hex(*at);
        }
    }
    return w.finish();
}

QStringList hexDumpLines(QByteArrayView bytes, qint64 firstOffset)
{
    // "00000010  48 65 6c 6c 6f 0a 00 01  02 03 04 05 06 07 08 09  |Hello...........|"
    constexpr qsizetype HexColumn = 10;  // after 8 offset digits and two spaces
    constexpr qsizetype TextColumn = 60; // 10 + 16 * 3 + 1 + 1
    QStringList lines;
    lines.reserve((bytes.size() + 15) / 16);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    for (qsizetype start = 0; start < bytes.size(); start += 16) {
        const qsizetype n = std::min<qsizetype>(16, bytes.size() - start);
        const quint64 offset = quint64(firstOffset + start);
        int digits = 8;
        while (digits < 16 && (offset >> (4 * digits)) != 0)
            ++digits;
        const qsizetype extra = digits - 8;
        QString line(TextColumn + extra + n + 2, Qt::Uninitialized);
        char16_t *const out = reinterpret_cast<char16_t *>(line.data());
        for (int d = 0; d < digits; ++d)
            out[d] = HexDigits[(offset >> (4 * (digits - 1 - d))) & 0xF];
        std::fill(out + digits, out + TextColumn + extra, u' ');
        char16_t *text = out + TextColumn + extra;
        *text++ = u'|';
        for (qsizetype i = 0; i < n; ++i) {
            const unsigned char b = data[start + i];
            char16_t *const h = out + HexColumn + extra + 3 * i + (i >= 8 ? 1 : 0);
            h[0] = HexDigits[b >> 4];
            h[1] = HexDigits[b & 0xF];
            *text++ = b >= 0x20 && b < 0x7F ? char16_t(b) : u'.';
        }
        *text = u'|';
        lines.append(std::move(line));
    }
    return lines;
}

QString hexBytes(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return QString();
    QString text(bytes.size() * 3 - 1, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (i > 0)
            *out++ = u' ';
        *out++ = HexDigits[b >> 4];
        *out++ = HexDigits[b & 0xF];
    }
    return text;
}

} // namespace tolvane::raw
