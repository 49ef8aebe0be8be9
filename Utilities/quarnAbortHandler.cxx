#include "quarnAbortHandler.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Quarn
{
namespace
{
// Filled before the signal can arrive, so the handlers only read them.
char                  programLabel[128];
char                  abortMessage[256];
std::size_t           abortMessageLength = 0;
char                  stagingFolder[4096];
volatile sig_atomic_t stagingFolderSet = 0;
// The message for a stop while an output is written, naming it.
char                  writeMessage[4096 + 256];
std::size_t           writeMessageLength = 0;

// Removes the staging folder with whatever the writer put in it, with
// async-signal-safe calls only: the directory is listed by the raw system call.
void
RemoveStagingFolder()
{
  if (!stagingFolderSet)
  {
    return;
  }
  const int folder = open(stagingFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0)
  {
    alignas(8) static char entries[8192];
    long                   got = 0;
    while ((got = syscall(SYS_getdents64, folder, entries, sizeof(entries))) > 0)
    {
      for (long at = 0; at < got;)
      {
        // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
        unsigned short length = 0;
        std::memcpy(&length, entries + at + 16, sizeof(length));
        const char * name = entries + at + 19;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
        {
          unlinkat(folder, name, 0);
        }
        at += length;
      }
    }
    close(folder);
  }
  rmdir(stagingFolder);
}

extern "C" void
OnAbort(int)
{
  const bool writing = stagingFolderSet && writeMessageLength > 0;
  // Asked before the folder goes, since its files take space; statfs is one system call.
  struct statfs space;
  const bool    full = writing && statfs(stagingFolder, &space) == 0 &&
                    static_cast<unsigned long long>(space.f_bavail) * space.f_bsize < (1ull << 20);
  RemoveStagingFolder();
  ssize_t ignored = 0;
  if (writing)
  {
    ignored = write(STDERR_FILENO, writeMessage, writeMessageLength);
    const char * cause = full ? ": No space left on device.\n" : ".\n";
    ignored = write(STDERR_FILENO, cause, std::strlen(cause));
  }
  else
  {
    ignored = write(STDERR_FILENO, abortMessage, abortMessageLength);
  }
  (void)ignored;
  _exit(1);
}

// The signals by which a user, a pipe or a limit stops a run.
constexpr int stoppingSignals[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2 };

// While a staged output is moved into place (or its folder made or removed), a
// stopping signal, on whichever thread it lands, waits for the step to finish.
std::atomic<int> holdDepth{ 0 };
std::atomic<int> deferredSignal{ 0 };

void
StopFor(int sig)
{
  RemoveStagingFolder();
  // The default action then ends the process, as if no handler had been there.
  signal(sig, SIG_DFL);
  sigset_t raised;
  sigemptyset(&raised);
  sigaddset(&raised, sig);
  pthread_sigmask(SIG_UNBLOCK, &raised, nullptr);
  raise(sig);
}

extern "C" void
OnStoppingSignal(int sig)
{
  deferredSignal.store(sig);
  if (holdDepth.load() == 0)
  {
    StopFor(sig);
  }
}
} // namespace

void
EndOrderlyOnAbort(const char * programName)
{
  const char *      text = ": the image library stopped on a damaged or unsupported file.\n";
  const std::size_t nameLength = std::strlen(programName);
  const std::size_t textLength = std::strlen(text);
  if (nameLength + textLength >= sizeof(abortMessage) || nameLength >= sizeof(programLabel))
  {
    return;
  }
  std::memcpy(abortMessage, programName, nameLength);
  std::memcpy(abortMessage + nameLength, text, textLength);
  abortMessageLength = nameLength + textLength;
  std::strcpy(programLabel, programName);

  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnAbort;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
}

void
RemoveOutputOnStoppingSignals()
{
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnStoppingSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int sig : stoppingSignals)
  {
    sigaddset(&action.sa_mask, sig);
  }
  // Past a file-size limit a write then fails with EFBIG and is reported as any failed write.
  signal(SIGXFSZ, SIG_IGN);
  for (const int sig : stoppingSignals)
  {
    struct sigaction previous;
    if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
    {
      sigaction(sig, &action, nullptr);
    }
  }
}

void
HoldStoppingSignals()
{
  holdDepth.fetch_add(1);
}

void
ReleaseStoppingSignals()
{
  if (holdDepth.fetch_sub(1) == 1)
  {
    const int sig = deferredSignal.exchange(0);
    if (sig != 0)
    {
      StopFor(sig);
    }
  }
}

void
SetStagingFolder(const char * folder, const char * outputName)
{
  // Some writers' libraries (libjpeg) end the process with exit() when a write fails.
  static const bool removedAtExit = (std::atexit([] { RemoveStagingFolder(); }) == 0);
  (void)removedAtExit;
  stagingFolderSet = 0;
  writeMessageLength = 0;
  if (folder != nullptr && std::strlen(folder) < sizeof(stagingFolder))
  {
    std::strcpy(stagingFolder, folder);
    const char * text = ": the image library stopped while writing the file ";
    if (outputName != nullptr &&
        std::strlen(programLabel) + std::strlen(text) + std::strlen(outputName) < sizeof(writeMessage))
    {
      std::strcpy(writeMessage, programLabel);
      std::strcat(writeMessage, text);
      std::strcat(writeMessage, outputName);
      writeMessageLength = std::strlen(writeMessage);
    }
    stagingFolderSet = 1;
  }
}
} // namespace Quarn
