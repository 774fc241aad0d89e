// Where the console's commands come from: a terminal, edited with libedit
// (BSD editline) and remembered in an owner-only history file, or a script
// (--script FILE, or a standard input that is not a terminal), a line at a
// time. The console asks for one line, and for the next only when the
// command before it has ended.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;

class LineInput : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    // Asks for the next line: LineRead or InputEnded follows.
    virtual void Ask() = 0;
    // Where the last line came from, for messages ("script.txt:3").
    virtual QString Where() const = 0;
    // Keeps a line the user typed for later editing.
    virtual void Remember(const QByteArray &) {}
    // Ctrl-C while asking: drop what was typed and ask again.
    virtual void DropLine() {}
    // Output is about to appear while a prompt may be showing, and is done.
    virtual void BeforeOutput() {}
    virtual void AfterOutput() {}
    // The commands not yet read that would run (not blank, not comments).
    virtual int LinesLeft() { return 0; }

signals:
    void LineRead(const QByteArray &line);
    void InputEnded();
};

// A script: a file, or standard input when it is not a terminal.
class ScriptInput : public LineInput
{
    Q_OBJECT

public:
    // `fd` stays open for the console's life; `name` names it in messages.
    ScriptInput(int fd, const QString &name, QObject *parent = nullptr);
    void Ask() override;
    QString Where() const override;
    int LinesLeft() override;

private:
    void ReadMore();
    void Deliver();

    int fd;
    QString name;
    int lineNumber = 0;
    QByteArray buffer;
    bool asked = false;
    bool atEnd = false;
    QSocketNotifier *notifier = nullptr;
};

// The terminal on standard input, through libedit.
class TerminalInput : public LineInput
{
    Q_OBJECT

public:
    explicit TerminalInput(const QString &historyPath, QObject *parent = nullptr);
    ~TerminalInput() override;
    void Ask() override;
    QString Where() const override;
    void Remember(const QByteArray &line) override;
    void DropLine() override;
    void BeforeOutput() override;
    void AfterOutput() override;
    // The words Tab completes: commands first, then later words.
    void SetCompletions(const QStringList &commands, const QStringList &names);

private:
    static void LineDone(char *line);
    void Finish(char *line);
    void StopAsking();

    QString historyPath;
    QSocketNotifier *notifier = nullptr;
    bool asking = false;
};

// The owner-only history file under the user's XDG state directory.
QString DefaultHistoryPath();

// Asks `question` on the terminal and reads one line: true for "y" or
// "yes"; anything else, the end of input and Ctrl-C are no.
bool ConfirmOnTerminal(const QString &question);
