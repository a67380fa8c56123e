#pragma once

#include "protocol/Traffic.h"
#include "raw/Escapes.h"
#include "raw/SavedMessages.h"

#include <QByteArray>
#include <QObject>
#include <QRect>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

namespace tolvane {

namespace raw {
class Scheduler;
class Sending;
class TrafficDump;
} // namespace raw

class RulesPanel;
class SavedMessagesPanel;
class TrafficView;

// What both tabs have for raw mode: the "원시 모드" box, the traffic view that takes the message log's
// place, the choices of how bytes are shown and typed, saved messages with repeats and sequences,
// automatic answers, and "기록 저장". It builds the fan-out of the engine's traffic: the bytes to a
// batcher that the view's timer empties every TakeMs on the window's thread, to the capture being
// written, and (what comes in) to the automatic answers.
//
// The tab sends; these only parse what is typed and ask. Every choice is kept in the settings under
// the tab's group ("server", "client") as it changes, and read back when the tab is made.
class RawTools : public QObject
{
    Q_OBJECT

public:
    static constexpr int TakeMs = 50;
    // Bytes of entries the text dump may be behind the view.
    static constexpr qint64 MaxDumpBacklog = 32 * 1024 * 1024;

    struct Hooks
    {
        // Bytes the user sends (the box, a saved message, a repeat): on the window's thread.
        std::function<void(const QByteArray &bytes)> send;
        // An automatic answer to one connection; any thread. False when it is gone.
        std::function<bool(quint64 stream, const QByteArray &bytes)> answer;
        // A line for the tab's status log.
        std::function<void(const QString &line)> status;
    };

    // The controls go on page: the view and the row of choices over the place of log, which they take
    // in raw mode.
    RawTools(QWidget *page, const QString &group, QWidget *log, Hooks hooks);
    ~RawTools() override;

    QCheckBox *RawCheckBox;
    QLabel *EncodingLabel;
    QComboBox *EncodingBox;
    QCheckBox *HexViewCheckBox;
    QCheckBox *HexInputCheckBox;
    QLabel *LineEndingLabel;
    QComboBox *LineEndingBox;
    QPushButton *MessagesButton;
    QPushButton *RulesButton;
    QPushButton *RecordButton;
    TrafficView *View;
    SavedMessagesPanel *Messages;
    RulesPanel *Rules;

    bool isRaw() const;
    raw::Encoding encoding() const;
    // What the engine tells of raw connections; set once, while stopped.
    traffic::Sink sink() const;

    // text as the box takes it: escapes (or hex with "16진수 입력"), then the line ending chosen. Nothing,
    // and the reason in the status log, when it is malformed.
    std::optional<QByteArray> typedBytes(const QString &text);
    // The saved message at index, sent; a malformed one is refused with its reason.
    void sendSaved(int index);

    // A start or a connect in the mode of the box: the box is fixed until end().
    void begin();
    // Before the engine stops: a connection waiting for the view to catch up goes on at once.
    void releaseWaits();
    // After it stopped: the rest of the traffic shown, repeats and sequences ended.
    void end();
    // Takes the entries the batcher has closed into the view and the text dump (the timer's work).
    void takeEntries(bool all = false);

    // "기록 저장": the file dialog (a file and the type chosen: a capture or a text dump); tests put their
    // answer here.
    std::function<QString(QWidget *parent, QString *selectedFilter)> saveDialog;
    static QString captureFilter();
    static QString dumpFilter();
    bool isRecording() const;
    void startRecording(const QString &path, bool capture);
    void stopRecording();

Q_SIGNALS:
    void rawChanged(bool raw);

private:
    struct Tap;
    void placeControls(QWidget *page);
    void showMode();
    void restore();
    void saveMessages();
    void applyRules();
    void saveRules();
    void recordClicked();
    std::unique_ptr<raw::Sending> makeSending();

    QWidget *m_page;
    QString m_group;
    QWidget *m_log;
    QRect m_logArea;
    Hooks m_hooks;
    std::shared_ptr<Tap> m_tap;
    std::unique_ptr<raw::Sending> m_sending;
    std::shared_ptr<raw::TrafficDump> m_dump;
    // The dump's writer, and the bytes of entries taken and not yet written.
    std::unique_ptr<raw::Scheduler> m_dumpThread;
    std::shared_ptr<std::atomic<qint64>> m_dumpBacklog = std::make_shared<std::atomic<qint64>>(0);
    QString m_recordPath;
    QTimer m_take;
    bool m_running = false;
    // Whether repeats may send: a run is on.
    std::shared_ptr<std::atomic<bool>> m_live = std::make_shared<std::atomic<bool>>(false);
    // Which repeat or sequence may send: a stop or a new one moves it on.
    std::shared_ptr<std::atomic<quint64>> m_sendTurn = std::make_shared<std::atomic<quint64>>(0);
};

} // namespace tolvane
