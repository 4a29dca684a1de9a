// corvane-headless: Corvane's engine without a window, for machines with no screen. See
// packaging/linux/corvane-headless.1 and docs/headless.md.
#include "Runner.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{
    /** libjack prints every failed attempt to reach a server on standard error; a runner that
        waits for its server would fill the journal with them. JUCE opens libjack itself and
        silences it the same way once a client has opened; this does it from the start. */
    void silenceLibjack()
    {
        void* jack = ::dlopen ("libjack.so.0", RTLD_LAZY);

        if (jack == nullptr)
            return;

        using SetFunction = void (*) (void (*) (const char*));

        for (const char* name : { "jack_set_error_function", "jack_set_info_function" })
            if (auto set = reinterpret_cast<SetFunction> (::dlsym (jack, name)))
                set ([] (const char*) {});
    }
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::CharPointer_UTF8 (argv[i]));

    const auto commandLine = headless::parseCommandLine (args);

    switch (commandLine.action)
    {
        case headless::CommandLine::Action::help:
            std::fputs (headless::usageText(), stdout);
            return headless::exitStopped;
        case headless::CommandLine::Action::version:
            std::puts ("corvane-headless " JUCE_APPLICATION_VERSION_STRING);
            return headless::exitStopped;
        case headless::CommandLine::Action::usageError:
            std::fprintf (stderr, "corvane-headless: %s\n%s", commandLine.problem.toRawUTF8(), headless::usageText());
            return headless::exitUsage;
        case headless::CommandLine::Action::run:
            break;
    }

    const auto& options = commandLine.options;

    // The file first: nothing is opened or bound for a file that cannot be run.
    auto loaded = headless::load (options.file, options.preset);

    if (loaded.problem.isNotEmpty())
    {
        std::fprintf (stderr, "corvane-headless: cannot run %s: %s\n", options.file.getFullPathName().toRawUTF8(), loaded.problem.toRawUTF8());
        return loaded.unreadable ? headless::exitNoInput : headless::exitDataError;
    }

    // The signals are taken from a descriptor on the message thread; blocked here, before any
    // thread exists, so that every thread started later (JUCE's, libjack's, the receivers)
    // leaves them to it. A closed standard output must not end the process either.
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    sigaddset (&signals, SIGHUP);
    std::signal (SIGPIPE, SIG_IGN);

    if (::pthread_sigmask (SIG_BLOCK, &signals, nullptr) != 0)
    {
        std::fputs ("corvane-headless: cannot take over the signals\n", stderr);
        return headless::exitRuntime;
    }

    const int signalFd = ::signalfd (-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    if (signalFd < 0)
    {
        std::perror ("corvane-headless: signalfd");
        return headless::exitRuntime;
    }

    silenceLibjack();

    {
        juce::ScopedJuceInitialiser_GUI juce;
        auto* messageManager = juce::MessageManager::getInstance();
        headless::Runner runner (options, std::move (loaded));

        juce::LinuxEventLoop::registerFdCallback (signalFd, [&] (int fd) {
            signalfd_siginfo info {};

            while (::read (fd, &info, sizeof (info)) == static_cast<ssize_t> (sizeof (info)))
            {
                if (info.ssi_signo == SIGHUP)
                {
                    runner.reload();
                }
                else
                {
                    runner.stop (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
                    messageManager->stopDispatchLoop();
                }
            }
        });

        messageManager->runDispatchLoop();
        juce::LinuxEventLoop::unregisterFdCallback (signalFd);
    }

    ::close (signalFd);
    return headless::exitStopped;
}
