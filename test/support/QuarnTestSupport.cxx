/*
 * Runs child programs for the tests with both output streams captured, and supplies the stream,
 * directory, file and gzip helpers around them. RunProgram does the spawning, polling and reaping;
 * the file-limit and Python runners build an argument list and pass it on, so both run under its
 * default timeout. Objects that change process-wide state, the stream buffers and the working
 * directory, keep the old value as a member and put it back at the end.
 */
#include "QuarnTestSupport.h"

#include "itk_zlib.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char ** environ;

namespace quarntest
{

RunResult
RunProgram(const std::string & exe, const std::vector<std::string> & args, double timeoutSeconds)
{
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these descriptors out of the started program; the copies that dup2 makes
  // as 1 and 2 do not carry the flag and stay open there.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
  {
    throw std::runtime_error("pipe failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> argvStrings;
  argvStrings.push_back(exe);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers lead into argvStrings, which must not change from here until the spawn.
  for (auto & a : argvStrings)
  {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  pid_t     pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the reads below would never meet end of file and each run
  // would last until its deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0)
  {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
  }

  RunResult  result;
  const auto deadline =
    std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
  struct pollfd fds[2] = { { outPipe[0], POLLIN, 0 }, { errPipe[0], POLLIN, 0 } };
  int           open = 2;
  char          buffer[65536];
  // Runs until both pipes reach end of file, which a descendant still holding them can put off
  // past the program's own exit.
  while (open > 0)
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
    {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    for (int i = 0; i < 2; ++i)
    {
      // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and ends that
      // stream.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
      {
        const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
        if (got > 0)
        {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
        }
        else if (got == 0 || errno != EINTR)
        {
          close(fds[i].fd);
          // poll passes over negative descriptors, so the entry can stay and index 0 remains out,
          // 1 err.
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  for (auto & f : fds)
  {
    if (f.fd >= 0)
    {
      close(f.fd);
    }
  }
  int wstatus = 0;
  // Also reaps a program killed at the deadline, which then shows signal 9, status -1 and timedOut
  // set.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR)
  {
  }
  if (WIFEXITED(wstatus))
  {
    result.status = WEXITSTATUS(wstatus);
  }
  else if (WIFSIGNALED(wstatus))
  {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

RunResult
RunProgramWithFileLimit(const std::string & exe, const std::vector<std::string> & args, int kib)
{
  // Bash takes exe as $0 and the rest as $@, so no argument is parsed as shell text. The limit and
  // the ignored signal both outlive exec.
  std::vector<std::string> shellArgs{ "-c", "ulimit -f " + std::to_string(kib) + "; trap '' XFSZ; exec \"$0\" \"$@\"",
                                      exe };
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return RunProgram("/bin/bash", shellArgs);
}

RunResult
RunPython(const std::string & script, const std::vector<std::string> & args)
{
  std::vector<std::string> all = { "-c", script };
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(QUARN_PYTHON, all);
}

// The string streams are declared before the saved pointers, so they exist by the time their
// buffers are installed here.
CaptureStdStreams::CaptureStdStreams()
  : m_OldOut(std::cout.rdbuf(m_Out.rdbuf()))
  , m_OldErr(std::cerr.rdbuf(m_Err.rdbuf()))
{}

CaptureStdStreams::~CaptureStdStreams()
{
  std::cout.rdbuf(m_OldOut);
  std::cerr.rdbuf(m_OldErr);
}

TempDir::TempDir()
{
  // mkdtemp overwrites the six X's in place, which leaves the real name in pattern.
  std::string pattern = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
  {
    throw std::runtime_error("mkdtemp failed");
  }
  m_Path = pattern;
}

TempDir::~TempDir()
{
  // With an error code, remove_all reports a failed removal there instead of throwing out of a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_Path, ec);
}

void
InTempDir::SetUp()
{
  m_Previous = std::filesystem::current_path();
  std::filesystem::current_path(m_Dir.Path());
}

void
InTempDir::TearDown()
{
  // Runs before m_Dir is destroyed, so the directory being removed is no longer the current one.
  std::filesystem::current_path(m_Previous);
}

std::string
DataFile(const std::string & relative)
{
  return std::string(QUARN_TEST_DATA_DIR) + "/" + relative;
}

bool
FileExists(const std::string & path)
{
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string
ReadFile(const std::string & path)
{
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream      in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void
WriteFile(const std::string & path, const std::string & bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string
Gzipped(const std::string & bytes)
{
  z_stream stream{};
  // 15 is the largest window; adding 16 asks zlib for a gzip wrapper in place of its own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
  {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound leaves room for the whole result, so one Z_FINISH call can end the stream;
  // total_out then trims the excess.
  std::string zipped(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef *>(&zipped[0]);
  stream.avail_out = static_cast<uInt>(zipped.size());
  const int status = deflate(&stream, Z_FINISH);
  zipped.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END)
  {
    throw std::runtime_error("deflate did not finish");
  }
  return zipped;
}

} // namespace quarntest
