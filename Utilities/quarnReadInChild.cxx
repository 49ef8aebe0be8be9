/*
 * Runs a read in a forked child, so that a crash, a hang or a hunger for memory in the image
 * library ends that child and not the program. The child sends framed records through a pipe:
 * printed text, progress, and last its result or failure. RunInChild replays the text, then
 * returns the result or raises a read failure. Budgets reckoned from the file's size limit the
 * child's address space and the parent's waiting. The rest packs metadata dictionaries into bytes
 * and unpacks them, and both directions must keep the same field order and the same EntryKinds
 * list.
 */
#include "quarnReadInChild.h"
#include "quarnAbortHandler.h"
#include "quarnReadChecks.h"

#include "itkArray.h"
#include "itkMatrix.h"
#include "itkMetaDataObject.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <poll.h>
#include <sstream>
#include <streambuf>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#  define QUARN_SANITIZED 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define QUARN_SANITIZED 1
#  endif
#endif
#if QUARN_SANITIZED
#  include <sanitizer/common_interface_defs.h>
#endif

namespace Quarn
{
namespace
{
// What a child sends, each as a kind byte, a length and that many bytes.
constexpr char kStandardError = 'E';
constexpr char kStandardOutput = 'O';
// A child's stream ends with one of R, X, M, S or U. E, O and P may come before it in any number,
// and a record after the final one makes the parent reject the whole answer.
constexpr char kResult = 'R';
constexpr char kLibraryException = 'X';
constexpr char kMemory = 'M';
constexpr char kStandardException = 'S';
constexpr char kOtherException = 'U';
constexpr char kProgress = 'P';

constexpr std::uint64_t kMB = 1u << 20;

// Gives 0 for a path that cannot be examined or is not a regular file, which leaves the budgets
// with their fixed parts.
std::uint64_t
FileBytes(const std::string & path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
}

/** A tenth of the slowest honest read of each format, in bytes of file and image
 * data a second: whole runs on 8 to 16 MB images on a loaded 15-core machine gave
 * JPEG 2000 21.6 MB/s, ASCII VTK 22.3, uncompressed NIfTI (read in slabs) 36.5,
 * every other format more. */
double
ReadRate(const std::string & ioClass)
{
  // 40 million bytes are thus given 20 s at the lower rate and about 11.4 s at the other.
  return ioClass == "JPEG2000ImageIO" || ioClass == "VTKImageIO" ? 2e6 : 3.5e6;
}

// A child writes only whole records; a short write means the parent is gone.
void
SendRecord(int fd, char kind, const char * bytes, std::uint64_t size)
{
  // Nine bytes in the machine's own byte order: both ends are the same program on the same
  // machine, so nothing needs converting.
  char header[1 + sizeof(std::uint64_t)];
  header[0] = kind;
  std::memcpy(header + 1, &size, sizeof(size));
  const auto writeAll = [fd](const char * data, std::uint64_t left) {
    while (left > 0)
    {
      // A pipe may take just part of a large record, so the loop goes on from where the last write
      // stopped.
      const ssize_t wrote = write(fd, data, left);
      if (wrote < 0 && errno == EINTR)
      {
        continue;
      }
      if (wrote <= 0)
      {
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent. With SIGPIPE at its default, writing to a closed pipe normally ends the child
        // before this point.
        _exit(3);
      }
      data += wrote;
      left -= static_cast<std::uint64_t>(wrote);
    }
  };
  writeAll(header, sizeof(header));
  writeAll(bytes, size);
}

void
SendRecord(int fd, char kind, const std::string & bytes)
{
  SendRecord(fd, kind, bytes.data(), bytes.size());
}

/** Passes what is written to a stream on to the parent as it comes. */
class RecordStreamBuffer : public std::streambuf
{
public:
  // No put area is set up, so nothing is held back: each character or block becomes a record at
  // once, and text printed just before a crash still reaches the parent.
  RecordStreamBuffer(int fd, char kind)
    : m_Fd(fd)
    , m_Kind(kind)
  {}

protected:
  int_type
  overflow(int_type c) override
  {
    // An end-of-file argument carries no character to send; not_eof below still reports success,
    // as returning eof would put the stream in a failed state.
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
      const char character = traits_type::to_char_type(c);
      SendRecord(m_Fd, m_Kind, &character, 1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize
  xsputn(const char * s, std::streamsize n) override
  {
    SendRecord(m_Fd, m_Kind, s, static_cast<std::uint64_t>(n));
    return n;
  }

private:
  int  m_Fd;
  char m_Kind;
};

// What a child of RunInChild knows of itself: where its records go, and the address
// space it began with, to which each budget is added.
int           childRecords = -1;
std::uint64_t childStartBytes = 0;

/** Limits the child's address space to what it began with, the budget's memory and
 * extraBytes. */
void
LimitAddressSpace(const ChildBudget & budget, std::uint64_t extraBytes)
{
#if QUARN_SANITIZED
  // AddressSanitizer reserves more address space than any such limit.
  (void)budget;
  (void)extraBytes;
#else
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0)
  {
    // The limit counts all mapped address space, including what the fork inherited, hence the
    // starting size: a child that began with 500 MB and has a budget of 336 MB is held at 836 MB.
    const std::uint64_t wanted = childStartBytes + budget.memoryBytes + extraBytes;
    if (limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max)
    {
      // Just the soft limit moves. Lowering the hard one could not be undone by an unprivileged
      // process, and ReportProgress may need to raise the limit later.
      limit.rlim_cur = static_cast<rlim_t>(wanted);
      setrlimit(RLIMIT_AS, &limit);
    }
  }
#endif
}

std::string
CurrentExceptionTypeName()
{
  // Yields a type only while an exception is being handled, so this function must be called from
  // within a catch block.
  const std::type_info * type = abi::__cxa_current_exception_type();
  if (type == nullptr)
  {
    return "unknown";
  }
  int                                    status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter. If demangling
  // fails, the raw type name is returned.
  std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type->name();
}

[[noreturn]] void
RunAsChild(int fd, const std::function<std::string()> & body, const ChildBudget & budget)
{
  // The parent's handlers would remove its staged output or speak for it, and a
  // sanitizer's or fuzzer's would record the library's crash as the parent's: the
  // child dies as the signal says, whatever the build.
  for (const int sig : { SIGABRT, SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL })
  {
    signal(sig, SIG_DFL);
  }
#if QUARN_SANITIZED
  __sanitizer_set_death_callback(nullptr);
#endif
  sigset_t all;
  sigemptyset(&all);
  // The signal mask survives a fork; a signal blocked in the parent would otherwise stay pending
  // here instead of ending the child.
  sigprocmask(SIG_SETMASK, &all, nullptr);
  // A shared pixel buffer sized past ulimit -f fails rather than ending the child.
  signal(SIGXFSZ, SIG_IGN);
  SetStagingFolder(nullptr);
  // A child left behind by a killed parent would read on for nobody.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Objects the readers make here start no thread pool of their own.
  itk::MultiThreaderBase::SetGlobalDefaultThreader(itk::MultiThreaderBase::ThreaderEnum::Platform);

  // These buffers live on this function's stack, yet the streams may point at them to the end,
  // because the function leaves through _exit and never returns.
  RecordStreamBuffer errors(fd, kStandardError);
  RecordStreamBuffer output(fd, kStandardOutput);
  std::cerr.rdbuf(&errors);
  std::cout.rdbuf(&output);

  childRecords = fd;
  {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    // The first field of statm is the total size in pages: 100,000 pages of 4096 bytes make 409.6
    // million bytes.
    childStartBytes = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
  }
  LimitAddressSpace(budget, 0);
  // The order of the handlers matters: the library's allocation error is also an ExceptionObject,
  // and both that and bad_alloc are std::exceptions, so the memory cases must be caught before the
  // general ones.
  try
  {
    const std::string result = body();
    std::cout.flush();
    // Text printed through C stdio does not become records but goes to the inherited descriptors,
    // and _exit would drop whatever is still buffered.
    std::fflush(nullptr);
    SendRecord(fd, kResult, result);
  }
  catch (const itk::MemoryAllocationError &)
  {
    // An empty record takes no heap memory, which may be the very thing that ran out.
    SendRecord(fd, kMemory, std::string());
  }
  catch (const std::bad_alloc &)
  {
    SendRecord(fd, kMemory, std::string());
  }
  catch (const itk::ExceptionObject & error)
  {
    // RunInChild reads these fields back in this order: name, file, line, location, description.
    // The ChildException constructor takes description before location, so keep the two apart when
    // changing either side.
    ByteWriter writer;
    writer.PutText(error.GetNameOfClass());
    writer.PutText(error.GetFile());
    writer.Put<std::uint64_t>(error.GetLine());
    writer.PutText(error.GetLocation());
    writer.PutText(error.GetDescription());
    SendRecord(fd, kLibraryException, writer.m_Bytes);
  }
  catch (const std::exception & error)
  {
    SendRecord(fd, kStandardException, CurrentExceptionTypeName() + ": " + error.what());
  }
  catch (...)
  {
    SendRecord(fd, kOtherException, CurrentExceptionTypeName());
  }
  std::fflush(nullptr);
  // The parent takes the answer at the end of the pipe, before this process has given
  // its memory back.
  close(fd);
  // The zero status is part of the answer: if the parent sees another status, it discards even a
  // complete result.
  _exit(0);
}

/** An exception of the image library raised again as the child raised it. */
class ChildException : public itk::ExceptionObject
{
public:
  // Only the class name survives the trip, not the C++ type: callers can catch this as
  // itk::ExceptionObject, but not as the derived class the child threw.
  ChildException(std::string name, const std::string & file, unsigned int line, const std::string & description,
                 const std::string & location)
    : itk::ExceptionObject(file, line, description, location)
    , m_Name(std::move(name))
  {}
  const char *
  GetNameOfClass() const override
  {
    return m_Name.c_str();
  }

private:
  std::string m_Name;
};

/** Children that had answered in whole but were still leaving when their answer was
 * taken; reaped later (AwaitLeavingChildren). */
std::vector<pid_t> &
LeavingChildren()
{
  static std::vector<pid_t> leaving;
  return leaving;
}

// Collects without blocking those that have gone and keeps the others. RunInChild calls it first,
// so finished children do not pile up as zombies over many reads.
void
ReapLeftChildren()
{
  auto & leaving = LeavingChildren();
  leaving.erase(std::remove_if(leaving.begin(), leaving.end(),
                               [](pid_t child) {
                                 int status = 0;
                                 const pid_t done = waitpid(child, &status, WNOHANG);
                                 // ECHILD means there is no such child left to wait for, so its
                                 // entry is dropped too; a return of 0 means it is still running.
                                 return done == child || (done < 0 && errno == ECHILD);
                               }),
                leaving.end());
}

std::string
SignalName(int sig)
{
  // The abbreviation comes without its prefix, SEGV for SIGSEGV, and is null for a number that has
  // no such name.
  const char * name = sigabbrev_np(sig);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
}
} // namespace

ChildBudget
HeaderBudget(const std::string & fileName)
{
  const std::uint64_t fileBytes = FileBytes(fileName);
  // Honest headers of every format took at most 40 MB of address space more.
  ChildBudget         budget;
  // A file of 10,000,000 bytes gets 268,435,456 + 80,000,000 = 348,435,456 bytes and 10 + 10 = 20
  // s.
  budget.memoryBytes = 256 * kMB + 8 * fileBytes;
  budget.seconds = 10.0 + static_cast<double>(fileBytes) / 1e6;
  return budget;
}

ChildBudget
PixelBudget(const std::string & fileName, const std::string & ioClass, std::uint64_t imageBytes,
            std::uint64_t fileDataBytes)
{
  const std::uint64_t fileBytes = FileBytes(fileName);
  ChildBudget         budget = HeaderBudget(fileName);
  // The image's own size enters the time but not the memory; address space for it has to come
  // through another route, such as the extraBytes of ReportProgress.
  budget.memoryBytes += 2 * fileDataBytes;
  // For that 10,000,000-byte file with 50,000,000 image bytes and 40,000,000 bytes of file data, a
  // format at the higher rate gets 60,000,000 / 3.5e6, about 17 s, on top of the 20.
  budget.seconds += static_cast<double>(fileBytes + std::max(imageBytes, fileDataBytes)) / ReadRate(ioClass);
  return budget;
}

void
ReportProgress(const std::string & progress, const ChildBudget & budget, std::uint64_t extraBytes)
{
  // The descriptor is set only in a child, so a body that also runs in the main process can call
  // this there without effect.
  if (childRecords < 0)
  {
    return;
  }
  std::cout.flush();
  std::cerr.flush();
  SendRecord(childRecords, kProgress, progress);
  // The new limit replaces the earlier one and does not add to it, so it can also shrink. The
  // parent does not learn this budget from the record; it works out its own with widen.
  LimitAddressSpace(budget, extraBytes);
}

void
AwaitLeavingChildren()
{
  // Blocks until each listed child has ended, retrying when a signal interrupts the wait; the list
  // is then emptied, so a second call returns at once.
  for (const pid_t child : LeavingChildren())
  {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
  }
  LeavingChildren().clear();
}

std::string
RunInChild(const itk::LightObject & source, const std::function<std::string()> & body,
           const ChildBudget & budget)
{
  // With an empty widen function, a progress record counts as nonsense and gets the child killed.
  return RunInChild(source, body, budget, BudgetForProgress());
}

std::string
RunInChild(const itk::LightObject & source, const std::function<std::string()> & body,
           const ChildBudget & budget, const BudgetForProgress & widen)
{
  ReapLeftChildren();
  // Text still buffered at the fork would exist in both processes and be printed twice, since the
  // child flushes its streams too.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  int ends[2];
  // Close-on-exec keeps a program started elsewhere from inheriting the write end and holding back
  // the end of the pipe.
  if (pipe2(ends, O_CLOEXEC) != 0)
  {
    RaiseReadFailure(source, "The file cannot be read", std::string("no pipe to a reading process: ") + std::strerror(errno));
  }
  const pid_t child = fork();
  if (child < 0)
  {
    // Saved first, because the close calls may overwrite errno.
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    RaiseReadFailure(source, "The file cannot be read", std::string("no reading process: ") + std::strerror(error));
  }
  if (child == 0)
  {
    // If the child kept its own read end open, its writes would not fail after the parent's death
    // and could block on a full pipe.
    close(ends[0]);
    RunAsChild(ends[1], body, budget);
  }
  // The end of the pipe is seen only when every write end is closed, so the parent must give up
  // its copy.
  close(ends[1]);

  using Clock = std::chrono::steady_clock;
  auto          start = Clock::now();
  ChildBudget   granted = budget;
  std::string   received;
  std::size_t   parsed = 0;
  char          finalKind = 0;
  std::string   finalBytes;
  bool          wellFormed = true;
  bool          timedOut = false;
  bool          refused = false;
  char          chunk[1 << 16];
  // Captures by reference, so a progress record that changes start and granted moves the deadline
  // at once.
  const auto    deadline = [&] { return start + std::chrono::duration<double>(granted.seconds); };
  for (;;)
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - Clock::now()).count();
    if (left <= 0)
    {
      timedOut = true;
      break;
    }
    pollfd wait{ ends[0], POLLIN, 0 };
    // Capping the wait at a second also keeps a long budget within the int that poll takes; the
    // loop then checks the deadline again.
    const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR)
    {
      break;
    }
    if (ready <= 0)
    {
      continue;
    }
    const ssize_t got = read(ends[0], chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR)
    {
      continue;
    }
    if (got <= 0)
    {
      break;
    }
    received.append(chunk, static_cast<std::size_t>(got));
    constexpr std::size_t headerBytes = 1 + sizeof(std::uint64_t);
    // Reads do not follow record borders: one may bring several records, while a result of 200,000
    // bytes needs at least four reads of 65,536 and stays in received until it is whole.
    while (received.size() - parsed >= headerBytes)
    {
      std::uint64_t size = 0;
      std::memcpy(&size, received.data() + parsed + 1, sizeof(size));
      // Subtracts from what is there instead of adding to size, as a huge declared length could
      // overflow the sum.
      if (received.size() - parsed - headerBytes < size)
      {
        break;
      }
      const char        kind = received[parsed];
      const std::string bytes = received.substr(parsed + headerBytes, size);
      parsed += headerBytes + size;
      if (finalKind != 0)
      {
        wellFormed = false; // nothing may follow the answer
      }
      else if (kind == kProgress)
      {
        try
        {
          if (!widen)
          {
            throw std::out_of_range("no progress expected");
          }
          granted = widen(bytes);
          // The new time allowance counts from this report, not from the fork.
          start = Clock::now();
        }
        catch (const std::out_of_range &)
        {
          // A child that reports nonsense reads on for nothing.
          refused = true;
          // The budget stays as it was, and the loop reads on until the kill brings the end of the
          // pipe.
          kill(child, SIGKILL);
        }
      }
      else if (kind == kStandardError)
      {
        // Printed through the parent's own stream, so a buffer installed on std::cerr here sees
        // the child's messages as well.
        std::cerr << bytes;
      }
      else if (kind == kStandardOutput)
      {
        std::cout << bytes;
      }
      else
      {
        finalKind = kind;
        finalBytes = bytes;
      }
    }
    // Removes the handled records in one go, so an unfinished one is moved once per read and not
    // once per record.
    received.erase(0, parsed);
    parsed = 0;
  }
  close(ends[0]);

  // A whole answer, then the end of the pipe, which the child closes just before it
  // leaves: taken at once, as giving back a large image's memory takes a while. Any
  // other end is waited for: a child that lingers is ended.
  int        status = 0;
  const bool answered = !timedOut && !refused && wellFormed && received.empty() && finalKind != 0;
  if (answered && waitpid(child, &status, WNOHANG) != child)
  {
    LeavingChildren().push_back(child);
    // Zero reads as a normal exit with code 0, so the checks below go by the answer alone.
    status = 0;
  }
  // Its end is waited for on a process descriptor: sleeping between polls would add
  // a scheduler's delay to every read.
  const int process = answered ? -1 : static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  // Waits in one of three ways: blocking once the child has been killed for time, asleep on the
  // process descriptor, or in steps of a millisecond where no descriptor could be opened. The
  // deadline still holds here, for a child that closed its pipe but lingers.
  for (; !answered;)
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - Clock::now()).count();
    if (!timedOut && left <= 0)
    {
      timedOut = true;
    }
    if (timedOut)
    {
      kill(child, SIGKILL);
    }
    else if (process >= 0)
    {
      pollfd wait{ process, POLLIN, 0 };
      poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
    const pid_t done = waitpid(child, &status, timedOut ? 0 : WNOHANG);
    if (done == child || (done < 0 && errno != EINTR))
    {
      break;
    }
    if (done == 0 && process < 0)
    {
      usleep(1000);
    }
  }
  if (process >= 0)
  {
    close(process);
  }

  std::ostringstream reason;
  // Refusal and timeout come before the signal test: the child was killed from here, and would
  // otherwise be reported as having failed with SIGKILL.
  if (refused)
  {
    reason << "the image library ended without reading it";
  }
  else if (timedOut)
  {
    reason << "the image library did not finish reading it within " << std::ceil(granted.seconds) << " s";
  }
  else if (WIFSIGNALED(status))
  {
    reason << "the image library failed on it (" << SignalName(WTERMSIG(status)) << ")";
  }
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !wellFormed || !received.empty() || finalKind == 0)
  {
    reason << "the image library ended without reading it";
  }
  else if (finalKind == kResult)
  {
    return finalBytes;
  }
  else if (finalKind == kMemory)
  {
    // Rounded up to whole megabytes, so 348,435,456 bytes are reported as 333 MB. Any extraBytes
    // the child was given are not in this figure.
    reason << "the image library needed more than " << (granted.memoryBytes + kMB - 1) / kMB << " MB";
  }
  else if (finalKind == kStandardException)
  {
    reason << "the image library failed on it (" << finalBytes << ")";
  }
  else if (finalKind == kOtherException)
  {
    reason << "the image library failed on it (an exception of type " << finalBytes << ")";
  }
  else if (finalKind == kLibraryException)
  {
    try
    {
      ByteReader        reader(finalBytes);
      const std::string name = reader.GetText();
      const std::string file = reader.GetText();
      const auto        line = reader.Get<std::uint64_t>();
      const std::string location = reader.GetText();
      const std::string description = reader.GetText();
      if (reader.AtEnd())
      {
        // Passes the handler below, which catches only out_of_range from a message that is too
        // short.
        throw ChildException(name, file, static_cast<unsigned int>(line), description, location);
      }
    }
    catch (const std::out_of_range &)
    {}
    reason << "the image library ended without reading it";
  }
  else
  {
    reason << "the image library ended without reading it";
  }
  // The reason is never empty here, so this call throws; the return after it only completes the
  // function.
  RaiseReadFailure(source, "The file is damaged", reason.str());
  return std::string();
}

const char *
ByteReader::Take(std::uint64_t bytes)
{
  // Compares with the bytes that remain, since m_At + bytes could wrap around: at position 8 of
  // 10, asking for 4 fails because 4 > 2. The position moves only after the check, so it never
  // passes the end.
  if (bytes > m_Bytes.size() - m_At)
  {
    throw std::out_of_range("message too short");
  }
  const char * at = m_Bytes.data() + m_At;
  m_At += static_cast<std::size_t>(bytes);
  return at;
}

namespace
{
template <typename T>
void
PutValue(ByteWriter & writer, const T & value)
{
  writer.Put(value);
}
void
PutValue(ByteWriter & writer, const std::string & value)
{
  writer.PutText(value);
}
// Numbers a sequence holds, after its length.
template <typename TSequence>
void
PutSequence(ByteWriter & writer, const TSequence & values);
template <typename T>
void
PutValue(ByteWriter & writer, const std::vector<T> & values)
{
  PutSequence(writer, values);
}
template <typename T>
void
PutValue(ByteWriter & writer, const itk::Array<T> & values)
{
  PutSequence(writer, values);
}
template <typename TSequence>
void
PutSequence(ByteWriter & writer, const TSequence & values)
{
  // Defined after the string, vector and array overloads so that each element can find its own.
  // The nested vector {{1, 2}, {3}} is written as 2, then 2, 1, 2, then 1, 3.
  writer.Put<std::uint64_t>(values.size());
  for (const auto & value : values)
  {
    PutValue(writer, value);
  }
}

template <typename T, unsigned int R, unsigned int C>
void
PutValue(ByteWriter & writer, const itk::Matrix<T, R, C> & matrix)
{
  // No length is written: the entry's kind already fixes the matrix size, and the reader fills it
  // in the same row-by-row order.
  for (unsigned int row = 0; row < R; ++row)
  {
    for (unsigned int column = 0; column < C; ++column)
    {
      writer.Put(matrix[row][column]);
    }
  }
}

// A struct rather than overloaded functions, because the choice depends on the returned type alone
// and function templates cannot be partially specialized.
template <typename T>
struct ValueOf
{
  static T
  Get(ByteReader & reader)
  {
    return reader.Get<T>();
  }
};
template <>
struct ValueOf<std::string>
{
  static std::string
  Get(ByteReader & reader)
  {
    return reader.GetText();
  }
};
template <typename T>
struct ValueOf<std::vector<T>>
{
  static std::vector<T>
  Get(ByteReader & reader)
  {
    const auto     size = reader.Get<std::uint64_t>();
    std::vector<T> values;
    // Grows value by value without reserving the declared length, so a nonsense length runs into
    // the end of the message and throws instead of asking for a huge block first.
    for (std::uint64_t i = 0; i < size; ++i)
    {
      values.push_back(ValueOf<T>::Get(reader));
    }
    return values;
  }
};
template <typename T>
struct ValueOf<itk::Array<T>>
{
  static itk::Array<T>
  Get(ByteReader & reader)
  {
    const auto    size = reader.Get<std::uint64_t>();
    itk::Array<T> values(static_cast<unsigned int>(size));
    for (std::uint64_t i = 0; i < size; ++i)
    {
      values[i] = ValueOf<T>::Get(reader);
    }
    return values;
  }
};

template <typename T, unsigned int R, unsigned int C>
struct ValueOf<itk::Matrix<T, R, C>>
{
  static itk::Matrix<T, R, C>
  Get(ByteReader & reader)
  {
    itk::Matrix<T, R, C> matrix;
    for (unsigned int row = 0; row < R; ++row)
    {
      for (unsigned int column = 0; column < C; ++column)
      {
        matrix[row][column] = reader.Get<T>();
      }
    }
    return matrix;
  }
};

// The kinds of entries the readers make, by their place in this list.
using EntryKinds = std::tuple<std::string, bool, char, signed char, unsigned char, short, unsigned short, int,
                              unsigned int, long, unsigned long, long long, unsigned long long, float, double,
                              std::vector<std::string>, std::vector<char>, std::vector<unsigned char>,
                              std::vector<short>, std::vector<unsigned short>, std::vector<int>,
                              std::vector<unsigned int>, std::vector<long>, std::vector<unsigned long>,
                              std::vector<float>, std::vector<double>, std::vector<std::vector<double>>,
                              itk::Array<char>, itk::Array<unsigned char>, itk::Array<short>,
                              itk::Array<unsigned short>, itk::Array<int>, itk::Array<unsigned int>,
                              itk::Array<long>, itk::Array<unsigned long>, itk::Array<long long>,
                              itk::Array<unsigned long long>, itk::Array<float>, itk::Array<double>,
                              itk::Matrix<double, 2, 2>, itk::Matrix<double, 3, 3>, itk::Matrix<double, 4, 4>>;

// Tries the listed types one after another through compile-time recursion. An entry of a type
// outside the list writes nothing and yields false, so it is left out of the dictionary the parent
// gets.
template <std::size_t I = 0>
bool
PutEntry(ByteWriter & writer, const std::string & key, const itk::MetaDataObjectBase * entry)
{
  if constexpr (I == std::tuple_size_v<EntryKinds>)
  {
    return false;
  }
  else
  {
    using T = std::tuple_element_t<I, EntryKinds>;
    if (const auto * value = dynamic_cast<const itk::MetaDataObject<T> *>(entry))
    {
      // The kind is the type's position in EntryKinds, counted from 0: std::string is 0, bool 1
      // and int 7.
      writer.Put<std::uint32_t>(I);
      writer.PutText(key);
      PutValue(writer, value->GetMetaDataObjectValue());
      return true;
    }
    return PutEntry<I + 1>(writer, key, entry);
  }
}

template <std::size_t I = 0>
void
GetEntry(ByteReader & reader, std::uint32_t kind, itk::MetaDataDictionary & dictionary)
{
  if constexpr (I == std::tuple_size_v<EntryKinds>)
  {
    throw std::out_of_range("unknown entry kind");
  }
  else
  {
    if (kind != I)
    {
      GetEntry<I + 1>(reader, kind, dictionary);
      return;
    }
    using T = std::tuple_element_t<I, EntryKinds>;
    // Read in a statement of its own: as call arguments, key and value could be evaluated in
    // either order, while the message holds the key first.
    const std::string key = reader.GetText();
    itk::EncapsulateMetaData<T>(dictionary, key, ValueOf<T>::Get(reader));
  }
}
} // namespace

void
PutDictionary(ByteWriter & writer, const itk::MetaDataDictionary & dictionary)
{
  // Entries are gathered apart because their count must stand before them and is known only once
  // each has been tried.
  ByteWriter entries;
  std::uint64_t count = 0;
  for (auto it = dictionary.Begin(); it != dictionary.End(); ++it)
  {
    count += PutEntry(entries, it->first, it->second.GetPointer()) ? 1 : 0;
  }
  writer.Put(count);
  writer.m_Bytes += entries.m_Bytes;
}

itk::MetaDataDictionary
GetDictionary(ByteReader & reader)
{
  itk::MetaDataDictionary dictionary;
  const auto              count = reader.Get<std::uint64_t>();
  for (std::uint64_t i = 0; i < count; ++i)
  {
    GetEntry(reader, reader.Get<std::uint32_t>(), dictionary);
  }
  return dictionary;
}

} // namespace Quarn
