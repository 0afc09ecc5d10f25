/*
 * Starts a program with posix_spawn and returns its pid or an error text. PosixSpawner encodes the
 * path and arguments, while a SpawnSetup made for that one call holds the attributes and file
 * actions that shape the child. prepare() has to succeed before spawn(), and the first error
 * number met becomes the result's text. instance() chooses between this spawner and a fake at each
 * call.
 */
#include "processspawner.h"

#include <QFile>

#include <vector>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

ProcessSpawner* fakeInstance = nullptr;

// Owns what posix_spawn needs and releases it on every road out.
class SpawnSetup
{
public:
    SpawnSetup()
    {
        m_ready = ::posix_spawnattr_init(&m_attributes) == 0;
        // The second init stands before the && so that it runs even if the first failed: the
        // destructor destroys both.
        m_ready = ::posix_spawn_file_actions_init(&m_actions) == 0 && m_ready;
    }
    ~SpawnSetup()
    {
        ::posix_spawn_file_actions_destroy(&m_actions);
        ::posix_spawnattr_destroy(&m_attributes);
    }
    // A copy would destroy the same attributes and actions twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0 or the error number of the first step that failed.
    int prepare()
    {
        // The constructor keeps only whether both inits worked, so one error number stands for
        // either failure.
        if (!m_ready)
            return ENOMEM;
        // The launcher blocks or handles signals of its own (its shut-down
        // signals among them); the client starts with none blocked and every
        // one at its default action.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // The action of these two signals cannot be changed, so they are left out of the set.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        // The mask and the default set below take effect only with their flags set here.
        const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        // These calls return their error number instead of setting errno, so each later step runs
        // only while error is 0.
        int error = ::posix_spawnattr_setflags(&m_attributes, flags);
        if (!error)
            error = ::posix_spawnattr_setsigmask(&m_attributes, &none);
        if (!error)
            error = ::posix_spawnattr_setsigdefault(&m_attributes, &all);
        if (!error)
            error = ::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (!error)
            error = ::posix_spawn_file_actions_addopen(&m_actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // File actions run in the order they were added: standard output already points at
        // /dev/null when standard error is copied from it.
        if (!error)
            error = ::posix_spawn_file_actions_adddup2(&m_actions, STDOUT_FILENO, STDERR_FILENO);
        // Descriptors the launcher opened without close-on-exec (sockets,
        // process descriptors of other clients) stay with the launcher.
        if (!error)
            error = ::posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
        return error;
    }

    int spawn(pid_t* pid, const QByteArray& program, std::vector<char*>& argv)
    {
        return ::posix_spawn(pid, program.constData(), &m_actions, &m_attributes, argv.data(), environ);
    }

private:
    posix_spawnattr_t m_attributes;
    posix_spawn_file_actions_t m_actions;
    bool m_ready = false;
};

class PosixSpawner : public ProcessSpawner
{
public:
    Result spawn(const QString& program, const QStringList& arguments) override
    {
        const QByteArray path = QFile::encodeName(program);
        QList<QByteArray> encoded{path};
        for (const QString& argument : arguments)
            encoded.append(argument.toUtf8());
        std::vector<char*> argv;
        argv.reserve(size_t(encoded.size()) + 1);
        // argv holds pointers into the byte arrays of encoded, which must stay unchanged until the
        // spawn returns. The loop variable is a reference, as a copy would leave dangling
        // pointers.
        for (QByteArray& argument : encoded)
            argv.push_back(argument.data());
        // The null pointer ends the vector, hence the extra place reserved: two arguments make
        // path, two pointers and null, 4 in all.
        argv.push_back(nullptr);

        Result result;
        SpawnSetup setup;
        int error = setup.prepare();
        pid_t pid = 0;
        if (!error)
            error = setup.spawn(&pid, path, argv);
        if (error)
            result.error = QString::fromLocal8Bit(std::strerror(error));
        else
            result.pid = pid;
        return result;
    }
};

} // namespace

ProcessSpawner::~ProcessSpawner() = default;

ProcessSpawner& ProcessSpawner::instance()
{
    static PosixSpawner builtIn;
    return fakeInstance ? *fakeInstance : builtIn;
}

void ProcessSpawner::setInstanceForTests(ProcessSpawner* fake)
{
    fakeInstance = fake;
}
