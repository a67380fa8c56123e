#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace tolvane {

// What a protocol of its own puts around a file body, for the code that writes bodies (server/BodyPump.h),
// which knows nothing of what it says: where in the file the body begins, bytes that go before it, a
// look at each piece of the file as it is read to be sent, and bytes that go after it. Made where the
// body is decided on and handed to the writer with it; its work (a hash, say) begins only with before().
class BodyFrame
{
public:
    virtual ~BodyFrame() = default;
    // Where the body's bytes begin in the file.
    virtual qint64 from() const = 0;
    // Once, before the body's first byte.
    virtual QByteArray before() = 0;
    // Each piece of the file, in order, as it is read to be sent.
    virtual void passed(const char *data, qsizetype size) = 0;
    // Once, when the last piece was read.
    virtual QByteArray after() = 0;
};

} // namespace tolvane
