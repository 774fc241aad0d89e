// The console on a pseudo-terminal that a test makes: it types keys and
// reads what the console shows, as a person at a terminal would.
#pragma once

#include "consolerun.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

// The console, started on the slave side of a new pseudo-terminal.
class Terminal
{
    static constexpr int kWaitMs = 20000;


public:
    Terminal(const ConsoleRun &run, const QStringList &arguments)
    {
        QByteArrayList argumentBytes = {QByteArray(KESTRID_CONSOLE)};
        for (const QString &argument : arguments)
            argumentBytes << argument.toUtf8();
        QProcessEnvironment environment = run.environment;
        environment.insert(QStringLiteral("TERM"), QStringLiteral("dumb"));
        QByteArrayList environmentBytes;
        for (const QString &entry : environment.toStringList())
            environmentBytes << entry.toUtf8();
        std::vector<char *> argv, envp;
        for (QByteArray &argument : argumentBytes)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (QByteArray &entry : environmentBytes)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const QByteArray dir = run.dir().toUtf8();

        winsize size {};
        size.ws_row = 40;
        size.ws_col = 160;
        pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            if (chdir(dir.constData()) == 0)
                execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    ~Terminal()
    {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            close(master);
    }

    void signal(int number) { kill(pid, number); }

    void type(const QByteArray &keys) { QCOMPARE(write(master, keys.constData(), size_t(keys.size())), keys.size()); }

    // Reads until `text` appears after what earlier waits found.
    bool waitFor(const QByteArray &text)
    {
        const QDeadlineTimer deadline(kWaitMs);
        for (;;) {
            const qsizetype at = output.indexOf(text, seen);
            if (at >= 0) {
                seen = at + text.size();
                return true;
            }
            if (deadline.hasExpired() || !readSome(100))
                return false;
        }
    }

    // The console's exit status; -1 when it did not end in time.
    int waitForExit()
    {
        const QDeadlineTimer deadline(kWaitMs);
        int status = 0;
        while (!deadline.hasExpired()) {
            readSome(50);
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                while (readSome(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }

    QByteArray output;

private:
    // False once the terminal has nothing more to give.
    bool readSome(int timeoutMs)
    {
        pollfd ready = {master, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) <= 0)
            return timeoutMs > 0;
        char bytes[4096];
        const ssize_t got = read(master, bytes, sizeof bytes);
        if (got <= 0)
            return false;
        output.append(bytes, got);
        return true;
    }

    int master = -1;
    pid_t pid = -1;
    bool ended = false;
    qsizetype seen = 0;
};
