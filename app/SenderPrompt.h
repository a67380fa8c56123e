#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;

namespace tolvane {

// The questions about senders whose key is not known (the server's Ask policy): a dialog that does not
// hold the window, with the sender's address and fingerprint and "받기" / "거절" / "항상 받기". Questions
// that come while one is open wait in turn; one that the server ends (answered elsewhere, its time ran
// out, its peer left) closes, or leaves the line, without an answer.
class SenderPrompt : public QDialog
{
    Q_OBJECT

public:
    enum class Answer { Take, Refuse, AlwaysTake };

    // answer is called once for each question answered here.
    using Answered = std::function<void(quint64 question, const QString &fingerprint, Answer answer)>;
    SenderPrompt(Answered answer, QWidget *parent = nullptr);

    void ask(quint64 question, const QString &peer, const QString &fingerprint);
    void end(quint64 question);
    // The question shown, 0 for none; those waiting after it.
    quint64 shown() const { return m_shown.question; }
    int waiting() const { return int(m_waiting.size()); }

    QLabel *TextLabel;
    QPushButton *TakeButton;
    QPushButton *RefuseButton;
    QPushButton *AlwaysButton;

    static QString text(const QString &peer, const QString &fingerprint);

protected:
    void reject() override;

private:
    struct Question
    {
        quint64 question = 0;
        QString peer;
        QString fingerprint;
    };
    void answer(Answer answer);
    void showNext();

    Answered m_answer;
    Question m_shown;
    QList<Question> m_waiting;
};

} // namespace tolvane
