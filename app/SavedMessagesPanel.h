#pragma once

#include "raw/SavedMessages.h"

#include <QDialog>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace tolvane {

// A tab's saved messages, in a window of their own beside it: the list (name, form, delay, content),
// add / edit / remove, send one with a click (or Ctrl+1..9 for the first nine), repeat the chosen one
// every N ms M times (0: until stopped) with the count shown, or send the whole list in order as a
// sequence, each after its delay; "정지" ends a repeat or a sequence at once.
//
// The panel only keeps the list and asks: the tab sends, and tells progress() what went.
class SavedMessagesPanel : public QDialog
{
    Q_OBJECT

public:
    explicit SavedMessagesPanel(const QString &title, QWidget *parent = nullptr);

    QTableWidget *List;
    QPushButton *AddButton;
    QPushButton *EditButton;
    QPushButton *RemoveButton;
    QPushButton *SendButton;
    QPushButton *SequenceButton;
    QPushButton *RepeatButton;
    QPushButton *StopButton;
    QSpinBox *IntervalBox;
    QSpinBox *TimesBox;
    QLabel *ProgressLabel;

    const std::vector<raw::SavedMessage> &messages() const { return m_messages; }
    void setMessages(std::vector<raw::SavedMessage> messages);
    void addMessage(const raw::SavedMessage &message);
    int currentIndex() const;
    void setCurrentIndex(int index);
    // Shows how far a repeat or a sequence has gone (total 0: until stopped), or that it ended.
    void progress(int sent, int total);
    void finished(bool stopped);
    void setRunning(bool running);

    // Asks for a message to add or the changes to one; nothing when the user cancels. check says why a
    // message can't be kept (empty when it can). Tests put their answer here.
    std::function<std::optional<raw::SavedMessage>(
        QWidget *parent, const raw::SavedMessage &start,
        const std::function<QString(const raw::SavedMessage &)> &check)>
        editDialog;
    // Why a message can't be kept (malformed text or hex); empty when it can.
    std::function<QString(const raw::SavedMessage &)> check;

Q_SIGNALS:
    void sendRequested(int index);
    void repeatRequested(int index, int intervalMs, int times);
    void sequenceRequested();
    void stopRequested();
    void messagesChanged();

private:
    void fill();
    void add();
    void edit();
    void remove();

    std::vector<raw::SavedMessage> m_messages;
};

} // namespace tolvane
