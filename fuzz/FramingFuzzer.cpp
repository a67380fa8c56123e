// Line framing against a plain model of the rules: arbitrary bytes in arbitrary chunks, lines and body
// pieces taken in any order, then the end of input.

#include "protocol/LineBuffer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

using tolvane::LineBuffer;

namespace {

// Aborting makes libFuzzer record the current input as a crash, and unlike assert it still works
// in a build with NDEBUG.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

// Every operation is applied to both the buffer and a plain string, and the two must agree after
// each one. Both start empty on each call, so a failing input replays by itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    LineBuffer buffer;
    std::string model; // what the buffer should hold
    // Choosing the operation uses up at least one byte of input, so the loop ends.
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            const std::string chunk = input.ConsumeRandomLengthString(40000);
            buffer.append(chunk.data(), qsizetype(chunk.size()));
            model += chunk;
            break;
        }
        case 1: {
            // Repeat short chunks so over-long lines are reached cheaply.
            const std::string piece = input.ConsumeRandomLengthString(16);
            const int times = input.ConsumeIntegralInRange<int>(1, 3000);
            for (int i = 0; i < times; ++i) {
                buffer.append(piece.data(), qsizetype(piece.size()));
                model += piece;
            }
            break;
        }
        case 2: {
            // The LF may sit at index MaxLineLength at the latest, which leaves exactly
            // MaxLineLength bytes before it, a CR included. One byte further on, the line is too
            // long even though its LF is there.
            const size_t window = std::min<size_t>(model.size(), LineBuffer::MaxLineLength + 1);
            const size_t lf = model.find('\n');
            const bool hasLine = lf != std::string::npos && lf < window;
            // An over-long line counts as a line here too, so that a caller goes on to takeLine
            // and gets TooLong.
            check(buffer.hasLine() == (hasLine || model.size() > size_t(LineBuffer::MaxLineLength)));
            QByteArray line;
            const LineBuffer::Result result = buffer.takeLine(line);
            if (hasLine) {
                check(result == LineBuffer::Result::Line);
                std::string expected = model.substr(0, lf);
                // Only one CR belongs to the line end: "a\r\r\n" gives "a\r".
                if (!expected.empty() && expected.back() == '\r')
                    expected.pop_back();
                check(line.toStdString() == expected);
                check(line.size() <= LineBuffer::MaxLineLength);
                model.erase(0, lf + 1);
            } else if (model.size() > size_t(LineBuffer::MaxLineLength)) {
                check(result == LineBuffer::Result::TooLong);
                // A reader gives up here; the bytes stay.
                return 0;
            } else {
                check(result == LineBuffer::Result::NeedMore);
            }
            break;
        }
        case 3: {
            // The request may be zero or exceed what is held; take then hands over just what there
            // is.
            const qsizetype want = input.ConsumeIntegralInRange<qsizetype>(0, 70000);
            std::string got(size_t(want), '\0');
            const qsizetype n = buffer.take(got.data(), want);
            check(size_t(n) == std::min<size_t>(size_t(want), model.size()));
            check(got.compare(0, size_t(n), model, 0, size_t(n)) == 0);
            model.erase(0, size_t(n));
            break;
        }
        }
        // This also catches a NeedMore that consumed bytes.
        check(size_t(buffer.size()) == model.size());
    }
    return 0;
}
