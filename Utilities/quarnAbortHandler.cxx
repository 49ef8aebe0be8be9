#include "quarnAbortHandler.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace Quarn
{
namespace
{
// Filled before the signal can arrive, so the handler only reads them.
char         abortMessage[256];
std::size_t  abortMessageLength = 0;
char         pendingOutput[4096];
volatile int pendingOutputSet = 0;

extern "C" void
OnAbort(int)
{
  if (pendingOutputSet)
  {
    unlink(pendingOutput);
  }
  const ssize_t ignored = write(STDERR_FILENO, abortMessage, abortMessageLength);
  (void)ignored;
  _exit(1);
}
} // namespace

void
EndOrderlyOnAbort(const char * programName)
{
  const char * text = ": the image library stopped on a damaged or unsupported file.\n";
  const std::size_t nameLength = std::strlen(programName);
  const std::size_t textLength = std::strlen(text);
  if (nameLength + textLength >= sizeof(abortMessage))
  {
    return;
  }
  std::memcpy(abortMessage, programName, nameLength);
  std::memcpy(abortMessage + nameLength, text, textLength);
  abortMessageLength = nameLength + textLength;

  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnAbort;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
}

void
SetPendingOutputFile(const char * fileName)
{
  pendingOutputSet = 0;
  if (fileName != nullptr && std::strlen(fileName) < sizeof(pendingOutput))
  {
    std::strcpy(pendingOutput, fileName);
    pendingOutputSet = 1;
  }
}
} // namespace Quarn
