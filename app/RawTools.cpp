#include "app/RawTools.h"

#include "app/BoxAccessible.h"
#include "app/RulesPanel.h"
#include "app/SavedMessagesPanel.h"
#include "app/Settings.h"
#include "app/TrafficView.h"
#include "raw/Answerer.h"
#include "raw/Capture.h"
#include "raw/Scheduler.h"
#include "raw/Sending.h"
#include "raw/TrafficBatcher.h"
#include "raw/TrafficDump.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>

#include <future>
#include <mutex>
#include <unordered_map>

namespace tolvane {

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

const char *endingKey(raw::LineEnding ending)
{
    switch (ending) {
    case raw::LineEnding::Lf:
        return "lf";
    case raw::LineEnding::CrLf:
        return "crlf";
    case raw::LineEnding::None:
        break;
    }
    return "none";
}

} // namespace

// The fan-out of one tab's raw traffic, shared with the engine's threads (the sink holds it). This mutex
// synchronizes every member; the pieces are called outside it, except a capture's opened, so that a
// capture started midway sees each stream opened before its bytes.
struct RawTools::Tap
{
    std::mutex mutex;
    std::shared_ptr<raw::TrafficBatcher> batcher = std::make_shared<raw::TrafficBatcher>();
    std::shared_ptr<raw::Capture> capture;
    std::shared_ptr<raw::Scheduler> scheduler = std::make_shared<raw::Scheduler>();
    std::shared_ptr<raw::Answerer> answerer;
    std::unordered_map<quint64, traffic::Stream> streams;

    traffic::Sink sink(const std::shared_ptr<Tap> &self)
    {
        traffic::Sink sink;
        sink.opened = [self](const traffic::Stream &stream) {
            std::lock_guard lock(self->mutex);
            self->streams[stream.id] = stream;
            if (self->capture)
                self->capture->opened(stream);
        };
        sink.bytes = [self](quint64 id, traffic::Direction direction, QByteArrayView bytes,
                            traffic::Origin origin) {
            std::shared_ptr<raw::TrafficBatcher> batcher;
            std::shared_ptr<raw::Capture> capture;
            std::shared_ptr<raw::Answerer> answerer;
            QString address;
            {
                std::lock_guard lock(self->mutex);
                batcher = self->batcher;
                capture = self->capture;
                if (direction == traffic::Direction::In)
                    answerer = self->answerer;
                if (const auto it = self->streams.find(id); it != self->streams.end())
                    address = it->second.address;
            }
            if (capture)
                capture->bytes(id, direction, bytes);
            // May wait for the view to catch up: the peer is slowed, nothing is dropped.
            batcher->add(id, address, direction, origin, bytes, nowMs());
            if (answerer)
                answerer->received(id, bytes);
        };
        sink.closed = [self](quint64 id) {
            std::shared_ptr<raw::Capture> capture;
            std::shared_ptr<raw::Answerer> answerer;
            {
                std::lock_guard lock(self->mutex);
                self->streams.erase(id);
                capture = self->capture;
                answerer = self->answerer;
            }
            if (capture)
                capture->closed(id);
            if (answerer)
                answerer->closed(id);
        };
        return sink;
    }
};

QString RawTools::captureFilter()
{
    return QStringLiteral("캡처 파일 (*.pcap)");
}

QString RawTools::dumpFilter()
{
    return QStringLiteral("텍스트 기록 (*.txt)");
}

RawTools::RawTools(QWidget *page, const QString &group, QWidget *log, Hooks hooks)
    : m_page(page), m_group(group), m_log(log), m_logArea(log->geometry()), m_hooks(std::move(hooks)),
      m_tap(std::make_shared<Tap>())
{
    saveDialog = [](QWidget *parent, QString *filter) {
        return QFileDialog::getSaveFileName(parent, QStringLiteral("기록 저장"), QString(),
                                            captureFilter() + QStringLiteral(";;") + dumpFilter(), filter);
    };
    placeControls(page);
    const QString side =
        group == QLatin1String("server") ? QStringLiteral("Server") : QStringLiteral("Client");
    Messages = new SavedMessagesPanel(QStringLiteral("저장된 메시지 · %1").arg(side), page);
    Messages->check = [this](const raw::SavedMessage &message) {
        const raw::Parsed parsed = raw::bytesOf(message, encoding());
        return parsed.ok ? QString() : parsed.error;
    };
    Rules = new RulesPanel(QStringLiteral("자동 응답 · %1").arg(side), page);
    m_sending = makeSending();
    m_take.setInterval(TakeMs);
    connect(&m_take, &QTimer::timeout, this, [this] { takeEntries(); });

    restore();
    showMode();

    connect(RawCheckBox, &QCheckBox::toggled, this, [this](bool raw) {
        Settings().setFlag(m_group + QStringLiteral("/raw"), raw);
        showMode();
        Q_EMIT rawChanged(raw);
    });
    connect(EncodingBox, &QComboBox::currentIndexChanged, this, [this] {
        View->setEncoding(encoding());
        Settings().setText(m_group + QStringLiteral("/encoding"), raw::encodingName(encoding()));
    });
    connect(HexViewCheckBox, &QCheckBox::toggled, View, &TrafficView::setHex);
    connect(View, &TrafficView::hexChanged, this, [this](bool hex) {
        HexViewCheckBox->setChecked(hex);
        Settings().setFlag(m_group + QStringLiteral("/hexView"), hex);
    });
    connect(HexInputCheckBox, &QCheckBox::toggled, this,
            [this](bool hex) { Settings().setFlag(m_group + QStringLiteral("/hexInput"), hex); });
    connect(LineEndingBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        Settings().setText(m_group + QStringLiteral("/lineEnding"),
                           QLatin1String(endingKey(raw::LineEnding(index))));
    });
    connect(MessagesButton, &QPushButton::clicked, this, [this] {
        Messages->show();
        Messages->raise();
    });
    connect(RulesButton, &QPushButton::clicked, this, [this] {
        // Beside the saved messages, not over them, the first time.
        if (!Rules->isVisible() && Rules->pos() == QPoint(0, 0) && Messages->isVisible())
            Rules->move(Messages->frameGeometry().topRight() + QPoint(8, 0));
        Rules->show();
        Rules->raise();
    });
    connect(RecordButton, &QPushButton::clicked, this, &RawTools::recordClicked);
    connect(Messages, &SavedMessagesPanel::messagesChanged, this, &RawTools::saveMessages);
    connect(Messages, &SavedMessagesPanel::sendRequested, this, &RawTools::sendSaved);
    connect(Messages, &SavedMessagesPanel::repeatRequested, this,
            [this](int index, int intervalMs, int times) {
                const raw::Parsed parsed = raw::bytesOf(Messages->messages().at(size_t(index)), encoding());
                if (!parsed.ok) {
                    m_hooks.status(parsed.error);
                    return;
                }
                ++*m_sendTurn;
                Messages->setRunning(true);
                Messages->progress(0, times);
                m_sending->repeat(parsed.bytes, intervalMs, times);
            });
    connect(Messages, &SavedMessagesPanel::sequenceRequested, this, [this] {
        std::vector<std::pair<QByteArray, int>> items;
        for (const raw::SavedMessage &message : Messages->messages()) {
            const raw::Parsed parsed = raw::bytesOf(message, encoding());
            if (!parsed.ok) {
                // Nothing of the list goes when one of it can't.
                m_hooks.status(parsed.error);
                return;
            }
            items.emplace_back(parsed.bytes, message.delayMs);
        }
        if (items.empty())
            return;
        ++*m_sendTurn;
        Messages->setRunning(true);
        Messages->progress(0, int(items.size()));
        m_sending->sequence(std::move(items));
    });
    connect(Messages, &SavedMessagesPanel::stopRequested, this, [this] {
        m_sending->stop();
        ++*m_sendTurn;
    });
    connect(Rules, &RulesPanel::rulesChanged, this, &RawTools::saveRules);
    // The first nine saved messages on the tab's keys too.
    for (int i = 0; i < 9; ++i) {
        auto *key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i)), page);
        key->setContext(Qt::WidgetWithChildrenShortcut);
        connect(key, &QShortcut::activated, this, [this, i] {
            if (isRaw() && i < int(Messages->messages().size()))
                sendSaved(i);
        });
    }
}

RawTools::~RawTools()
{
    m_sending.reset();
    stopRecording();
    std::shared_ptr<raw::Answerer> answerer;
    {
        std::lock_guard lock(m_tap->mutex);
        answerer = std::exchange(m_tap->answerer, nullptr);
        m_tap->batcher->stop();
    }
}

void RawTools::placeControls(QWidget *page)
{
    const auto make = [page](QWidget *w, const char *name, int left, int top, int width, int height) {
        w->setObjectName(QLatin1String(name));
        w->setGeometry(left, top, width, height);
        return w;
    };
    RawCheckBox = new QCheckBox(QStringLiteral("원시 모드"), page);
    RawCheckBox->setObjectName(m_group == QLatin1String("server") ? QStringLiteral("ServerRawCheckBox")
                                                                  : QStringLiteral("ClientRawCheckBox"));
    RawCheckBox->setToolTip(QStringLiteral("프로토콜 없이 바이트 그대로 주고받습니다 (다음 시작부터)"));

    const int top = m_logArea.bottom() + 1 - 22;
    const int left = m_logArea.left();
    View = new TrafficView(page);
    make(View, "TrafficView", left, m_logArea.top(), m_logArea.width(), m_logArea.height() - 26);
    View->setAccessibleName(QStringLiteral("통신 기록"));
    EncodingLabel = new QLabel(QStringLiteral("인코딩"), page);
    make(EncodingLabel, "EncodingLabel", left, top + 3, 38, 17);
    EncodingBox = new ChoiceBox(page);
    make(EncodingBox, "EncodingBox", left + 38, top, 72, 22);
    for (raw::Encoding e : {raw::Encoding::Utf8, raw::Encoding::Cp949, raw::Encoding::Latin1})
        EncodingBox->addItem(raw::encodingName(e));
    EncodingLabel->setBuddy(EncodingBox);
    EncodingBox->setAccessibleName(EncodingLabel->text());
    EncodingBox->setToolTip(QStringLiteral("받은 바이트를 글자로 보일 때의 인코딩"));
    HexViewCheckBox = new QCheckBox(QStringLiteral("16진수 보기"), page);
    make(HexViewCheckBox, "HexViewCheckBox", left + 116, top + 3, 88, 17);
    HexInputCheckBox = new QCheckBox(QStringLiteral("16진수 입력"), page);
    make(HexInputCheckBox, "HexInputCheckBox", left + 206, top + 3, 88, 17);
    HexInputCheckBox->setToolTip(QStringLiteral("메시지 칸을 16진수 바이트로 읽습니다 (48 65 6c)"));
    LineEndingLabel = new QLabel(QStringLiteral("줄 끝"), page);
    make(LineEndingLabel, "LineEndingLabel", left + 298, top + 3, 30, 17);
    LineEndingBox = new ChoiceBox(page);
    make(LineEndingBox, "LineEndingBox", left + 328, top, 66, 22);
    LineEndingBox->addItems({QStringLiteral("없음"), QStringLiteral("LF"), QStringLiteral("CR LF")});
    LineEndingLabel->setBuddy(LineEndingBox);
    LineEndingBox->setAccessibleName(LineEndingLabel->text());
    LineEndingBox->setToolTip(QStringLiteral("보낼 때 끝에 붙이는 줄바꿈"));
    MessagesButton = new QPushButton(QStringLiteral("저장된 메시지"), page);
    make(MessagesButton, "MessagesButton", left + 398, top - 1, 86, 24);
    RulesButton = new QPushButton(QStringLiteral("자동 응답"), page);
    make(RulesButton, "RulesButton", left + 486, top - 1, 64, 24);
    RecordButton = new QPushButton(QStringLiteral("기록 저장"), page);
    make(RecordButton, "RecordButton", left + 552, top - 1, m_logArea.width() - 552, 24);
    RecordButton->setToolTip(QStringLiteral("주고받는 바이트를 캡처 파일(pcap)이나 텍스트로 기록합니다"));
}

void RawTools::showMode()
{
    const bool raw = isRaw();
    m_log->setVisible(!raw);
    for (QWidget *w : std::initializer_list<QWidget *>{View, EncodingLabel, EncodingBox, HexViewCheckBox,
                                                       HexInputCheckBox, LineEndingLabel, LineEndingBox,
                                                       MessagesButton, RulesButton, RecordButton})
        w->setVisible(raw);
}

void RawTools::restore()
{
    Settings settings;
    const QString g = m_group + QLatin1Char('/');
    if (const auto raw = settings.flag(g + QStringLiteral("raw")))
        RawCheckBox->setChecked(*raw);
    if (const auto name = settings.text(g + QStringLiteral("encoding")))
        if (const auto e = raw::encodingFromName(*name))
            EncodingBox->setCurrentIndex(int(*e));
    View->setEncoding(encoding());
    if (const auto hex = settings.flag(g + QStringLiteral("hexView"))) {
        HexViewCheckBox->setChecked(*hex);
        View->setHex(*hex);
    }
    if (const auto hex = settings.flag(g + QStringLiteral("hexInput")))
        HexInputCheckBox->setChecked(*hex);
    if (const auto ending = settings.text(g + QStringLiteral("lineEnding")))
        for (raw::LineEnding e : {raw::LineEnding::None, raw::LineEnding::Lf, raw::LineEnding::CrLf})
            if (*ending == QLatin1String(endingKey(e)))
                LineEndingBox->setCurrentIndex(int(e));
    if (const auto text = settings.text(g + QStringLiteral("messages"))) {
        raw::MessagesParse parsed = raw::parseMessages(*text);
        if (parsed.error.isEmpty())
            Messages->setMessages(std::move(parsed.messages));
        else
            m_hooks.status(parsed.error);
    }
    if (const auto text = settings.text(g + QStringLiteral("rules")))
        Rules->apply(*text);
    if (const auto on = settings.flag(g + QStringLiteral("rulesOn")))
        Rules->setOn(*on);
    applyRules();
}

void RawTools::saveMessages()
{
    Settings().setText(m_group + QStringLiteral("/messages"), raw::formatMessages(Messages->messages()));
}

void RawTools::saveRules()
{
    Settings settings;
    settings.setText(m_group + QStringLiteral("/rules"), Rules->rulesText());
    settings.setFlag(m_group + QStringLiteral("/rulesOn"), Rules->isOn());
    applyRules();
}

void RawTools::applyRules()
{
    std::shared_ptr<raw::Answerer> answerer;
    if (Rules->isOn() && !Rules->rules().empty()) {
        const std::shared_ptr<raw::Scheduler> scheduler = m_tap->scheduler;
        // The answerer keeps the scheduler it schedules on for as long as it lives.
        answerer =
            std::shared_ptr<raw::Answerer>(new raw::Answerer(Rules->rules(), *scheduler, m_hooks.answer),
                                           [scheduler](raw::Answerer *a) { delete a; });
    }
    std::lock_guard lock(m_tap->mutex);
    std::swap(m_tap->answerer, answerer);
}

std::unique_ptr<raw::Sending> RawTools::makeSending()
{
    // The sends go through the window's thread, in order, as typed ones do.
    const std::shared_ptr<std::atomic<bool>> live = m_live;
    const std::shared_ptr<std::atomic<quint64>> turn = m_sendTurn;
    return std::make_unique<raw::Sending>(
        *m_tap->scheduler,
        [this, live, turn](const QByteArray &bytes) {
            if (!live->load())
                return false;
            // A stop ends the sends already on their way to the window too.
            QMetaObject::invokeMethod(
                this,
                [this, bytes, asked = turn->load()] {
                    if (asked == m_sendTurn->load())
                        m_hooks.send(bytes);
                },
                Qt::QueuedConnection);
            return true;
        },
        [this](int sent, int total) {
            QMetaObject::invokeMethod(
                this, [this, sent, total] { Messages->progress(sent, total); }, Qt::QueuedConnection);
        },
        [this](bool stopped) {
            QMetaObject::invokeMethod(
                this, [this, stopped] { Messages->finished(stopped); }, Qt::QueuedConnection);
        });
}

bool RawTools::isRaw() const
{
    return RawCheckBox->isChecked();
}

raw::Encoding RawTools::encoding() const
{
    return raw::Encoding(std::max(0, EncodingBox->currentIndex()));
}

traffic::Sink RawTools::sink() const
{
    return m_tap->sink(m_tap);
}

std::optional<QByteArray> RawTools::typedBytes(const QString &text)
{
    raw::Parsed parsed =
        HexInputCheckBox->isChecked() ? raw::parseHex(text) : raw::parseEscaped(text, encoding());
    if (!parsed.ok) {
        m_hooks.status(parsed.error);
        return std::nullopt;
    }
    return parsed.bytes + raw::lineEndingBytes(raw::LineEnding(std::max(0, LineEndingBox->currentIndex())));
}

void RawTools::sendSaved(int index)
{
    if (index < 0 || index >= int(Messages->messages().size()))
        return;
    const raw::Parsed parsed = raw::bytesOf(Messages->messages()[size_t(index)], encoding());
    if (!parsed.ok) {
        m_hooks.status(parsed.error);
        return;
    }
    if (!parsed.bytes.isEmpty())
        m_hooks.send(parsed.bytes);
}

void RawTools::begin()
{
    m_running = true;
    RawCheckBox->setEnabled(false);
    {
        std::lock_guard lock(m_tap->mutex);
        m_tap->batcher = std::make_shared<raw::TrafficBatcher>();
    }
    m_live->store(isRaw());
    if (isRaw())
        m_take.start();
}

void RawTools::releaseWaits()
{
    std::lock_guard lock(m_tap->mutex);
    m_tap->batcher->stop();
}

void RawTools::end()
{
    m_live->store(false);
    m_sending->stop();
    ++*m_sendTurn;
    releaseWaits();
    takeEntries(true);
    m_take.stop();
    m_running = false;
    RawCheckBox->setEnabled(true);
}

void RawTools::takeEntries(bool all)
{
    std::shared_ptr<raw::TrafficBatcher> batcher;
    {
        std::lock_guard lock(m_tap->mutex);
        batcher = m_tap->batcher;
    }
    // A text dump behind by more than its bound leaves the entries in the batcher: the connections wait
    // for the disk, as they wait for the view, and nothing grows.
    if (!all && m_dump && m_dumpBacklog->load() > MaxDumpBacklog)
        return;
    auto entries =
        std::make_shared<std::vector<raw::Entry>>(all ? batcher->takeAll() : batcher->take(nowMs()));
    if (entries->empty())
        return;
    View->append(*entries);
    if (m_dump) {
        qint64 bytes = 0;
        for (const raw::Entry &entry : *entries)
            bytes += entry.bytes.size();
        m_dumpBacklog->fetch_add(bytes);
        // Written on a thread of its own, in order: a hex dump of a burst is several times its bytes.
        m_dumpThread->after(std::chrono::milliseconds(0),
                            [dump = m_dump, entries, backlog = m_dumpBacklog, bytes] {
                                for (const raw::Entry &entry : *entries)
                                    dump->write(entry);
                                backlog->fetch_sub(bytes);
                            });
    }
}

bool RawTools::isRecording() const
{
    return !m_recordPath.isEmpty();
}

void RawTools::recordClicked()
{
    if (isRecording()) {
        stopRecording();
        return;
    }
    QString filter = captureFilter();
    const QString path = saveDialog(m_page, &filter);
    if (path.isEmpty())
        return;
    startRecording(path,
                   filter != dumpFilter() && !path.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive));
}

void RawTools::startRecording(const QString &path, bool capture)
{
    stopRecording();
    QString error;
    if (capture) {
        std::shared_ptr<raw::Capture> opened = raw::Capture::open(path, &error);
        if (!opened) {
            m_hooks.status(error);
            return;
        }
        // A server's connections are opened by its peers, a client's by itself.
        opened->setOpener(m_group == QLatin1String("server") ? raw::Capture::Opener::Peer
                                                             : raw::Capture::Opener::Local);
        std::lock_guard lock(m_tap->mutex);
        // The connections open now go in from here on.
        for (const auto &[id, stream] : m_tap->streams)
            opened->opened(stream);
        m_tap->capture = std::move(opened);
    } else {
        m_dump = raw::TrafficDump::open(path, View->isHex(), encoding(), &error);
        if (!m_dump) {
            m_hooks.status(error);
            return;
        }
        m_dumpThread = std::make_unique<raw::Scheduler>();
    }
    m_recordPath = path;
    RecordButton->setText(QStringLiteral("기록 중지"));
    m_hooks.status(QStringLiteral("기록 저장: %1").arg(path));
}

void RawTools::stopRecording()
{
    if (!isRecording())
        return;
    std::shared_ptr<raw::Capture> capture;
    {
        std::lock_guard lock(m_tap->mutex);
        capture = std::exchange(m_tap->capture, nullptr);
    }
    if (capture)
        capture->close();
    if (m_dump) {
        takeEntries();
        // What was taken is written before the file is closed.
        std::promise<void> written;
        m_dumpThread->after(std::chrono::milliseconds(0), [&written] { written.set_value(); });
        // A disk that hangs doesn't hold the window for ever: what is left then goes with the writer.
        written.get_future().wait_for(std::chrono::seconds(30));
        m_dumpThread.reset();
        m_dump.reset();
    }
    m_hooks.status(QStringLiteral("기록 끝: %1").arg(m_recordPath));
    m_recordPath.clear();
    RecordButton->setText(QStringLiteral("기록 저장"));
}

} // namespace tolvane
