// Writes that are all or nothing, tried as a user would: a failed write onto the
// input itself, outputs that are symbolic links, stopping signals in the middle
// of a write and two runs writing one output at once. Whatever happens, the final
// name holds either what was there before or a whole new file, and no staged
// files stay behind.
#include "QuarnTestSupport.h"
#include "ReadWriteData.h"
#include "quarnParallelGzip.h"

#include "itkImageRegionIterator.h"
#include "itkImageIOFactory.h"
#include "gtest/gtest.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

extern char ** environ;

namespace
{
namespace fs = std::filesystem;
using quarntest::ReadFile;

const std::string Rotated2D = quarntest::DataFile("real/BrainT1SliceBorder20DirectionPlus30.mhd");

/** Names in a folder that a write stages its files under. */
std::vector<std::string>
StagedEntries(const std::string & folder)
{
  std::vector<std::string> names;
  for (const auto & entry : fs::directory_iterator(folder))
  {
    const std::string name = entry.path().filename().string();
    if (name.find(".quarn-") != std::string::npos)
    {
      names.push_back(name);
    }
  }
  return names;
}

/** A float volume of noise, written with the image library's own writer. */
void
WriteNoiseVolume(const std::string & path, unsigned int side)
{
  using ImageType = itk::Image<float, 3>;
  auto                image = ImageType::New();
  ImageType::SizeType size;
  size.Fill(side);
  image->SetRegions(size);
  image->Allocate();
  unsigned int state = 7;
  for (itk::ImageRegionIterator<ImageType> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    state = state * 1103515245u + 12345u;
    it.Set(static_cast<float>(state >> 16));
  }
  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->Update();
}

/** True when a gzip file inflates to its end with its check sums right and
 * nothing after its streams, by a reader of its own (Python's). */
bool
InflatesWhole(const std::string & path)
{
  return quarntest::RunProgram(QUARN_PYTHON, { "-c", "import gzip, sys; gzip.decompress(open(sys.argv[1], 'rb').read())",
                                               path })
           .status == 0;
}

/** Checks that the file is a whole image of the expected size along its first axes. */
void
ExpectWholeImage(const std::string & path, const std::vector<itk::SizeValueType> & size)
{
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0)
  {
    EXPECT_TRUE(InflatesWhole(path)) << path;
  }
  auto io = itk::ImageIOFactory::CreateImageIO(path.c_str(), itk::ImageIOFactory::FileModeEnum::ReadMode);
  ASSERT_TRUE(io) << path;
  io->SetFileName(path);
  io->ReadImageInformation();
  EXPECT_EQ(Quarn::CheckReadImageFile(path, *io), "") << path;
  for (unsigned int d = 0; d < size.size(); ++d)
  {
    EXPECT_EQ(io->GetDimensions(d), size[d]) << path << " axis " << d;
  }
}

TEST(WriteFault, InputSurvivesAFailedWriteOntoItself)
{
  quarntest::TempDir dir;
  // Grainer's input, compressed, and Warplet's domain as a header with its data file.
  const std::string scan = dir.File("scan.nii.gz");
  WriteNoiseVolume(scan, 40);
  const std::string domain = dir.File("domain.mhd");
  quarntest::WriteFile(domain, ReadFile(Rotated2D));
  quarntest::WriteFile(dir.File("BrainT1SliceBorder20DirectionPlus30.zraw"),
                       ReadFile(quarntest::DataFile("real/BrainT1SliceBorder20DirectionPlus30.zraw")));
  std::map<std::string, std::string> before;
  for (const auto & entry : fs::directory_iterator(dir.Path()))
  {
    before[entry.path().string()] = ReadFile(entry.path().string());
  }

  const struct
  {
    const char *             label;
    std::string              exe;
    std::vector<std::string> args;
  } runs[] = {
    { "Grainer", QUARN_GRAINER_EXE, { "-i", scan, "-n", "AdditiveGaussian[0,10]", "-o", scan } },
    { "Warplet", QUARN_WARPLET_EXE, { "2", "Exponential", domain, domain, "20" } },
  };
  for (const auto & run : runs)
  {
    SCOPED_TRACE(run.label);
    const auto r = quarntest::RunProgramWithFileLimit(run.exe, run.args, 16);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const auto & [path, bytes] : before)
    {
      EXPECT_TRUE(quarntest::FileExists(path) && ReadFile(path) == bytes) << path << " changed";
    }
    EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});
  }
}

TEST(WriteFault, SymbolicLinkKeepsTheLinkAndReplacesItsTarget)
{
  quarntest::TempDir dir;
  fs::create_directory(dir.File("real"));
  const std::string input = dir.File("in.nii");
  WriteNoiseVolume(input, 24);
  const std::string target = dir.File("real/result.nii.gz");
  quarntest::WriteFile(target, "an earlier result");
  const std::string link = dir.File("link.nii.gz");
  fs::create_symlink("real/result.nii.gz", link);
  // A link whose target does not exist yet, through a second link.
  const std::string dangling = dir.File("dangling.nii.gz");
  fs::create_symlink("hop.nii.gz", dangling);
  fs::create_symlink("real/new.nii.gz", dir.File("hop.nii.gz"));
  const std::vector<std::string> grainer{ "-i", input, "-n", "Shot", "-o" };

  // A failed write leaves the link and its target as they were.
  auto args = grainer;
  args.push_back(link);
  const auto failed = quarntest::RunProgramWithFileLimit(QUARN_GRAINER_EXE, args, 8);
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("Cannot write the file " + link), std::string::npos) << failed.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/result.nii.gz");
  EXPECT_TRUE(ReadFile(target) == "an earlier result");

  for (const std::string & name : { link, dangling })
  {
    SCOPED_TRACE(name);
    args = grainer;
    args.push_back(name);
    const auto r = quarntest::RunProgram(QUARN_GRAINER_EXE, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(name));
  }
  EXPECT_EQ(fs::read_symlink(link), "real/result.nii.gz");
  ExpectWholeImage(target, { 24, 24, 24 });
  ExpectWholeImage(dir.File("real/new.nii.gz"), { 24, 24, 24 });
  EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});
  EXPECT_EQ(StagedEntries(dir.File("real")), std::vector<std::string>{});
}

/** Starts a program with its output streams discarded; returns its process id. */
pid_t
Start(const std::string & exe, const std::vector<std::string> & args)
{
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> strings{ exe };
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto & s : strings)
  {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(WriteFault, StoppingSignalsRemoveTheStagedOutput)
{
  quarntest::TempDir dir;
  const std::string  volume = dir.File("volume.nii");
  WriteNoiseVolume(volume, 128);
  const std::string output = dir.File("out.nii.gz");
  // SIGQUIT and SIGXCPU would dump the programs' cores here.
  const struct rlimit noCore = { 0, 0 };
  setrlimit(RLIMIT_CORE, &noCore);
  for (const int sig : { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2 })
  {
    for (const std::string exe : { QUARN_GRAINER_EXE, QUARN_WARPLET_EXE })
    {
      SCOPED_TRACE(std::string(strsignal(sig)) + " " + exe);
      quarntest::WriteFile(output, "an earlier result");
      const pid_t pid = exe == QUARN_GRAINER_EXE
                          ? Start(exe, { "-i", volume, "-n", "AdditiveGaussian[0,10]", "-o", output })
                          : Start(exe, { "3", "Exponential", volume, output, "10", "1", "1", "1" });
      ASSERT_GT(pid, 0);
      // The signal comes once the write has begun, while its files are being made.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      bool       writing = false;
      int        wstatus = 0;
      while (!writing && std::chrono::steady_clock::now() < deadline && waitpid(pid, &wstatus, WNOHANG) == 0)
      {
        writing = !StagedEntries(dir.Path()).empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_TRUE(writing) << "the write never began";
      kill(pid, sig);
      ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << "status " << wstatus;
      EXPECT_TRUE(ReadFile(output) == "an earlier result");
      EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});
    }
  }
}

TEST(WriteFault, ConcurrentRunsLeaveOneWholeFile)
{
  quarntest::TempDir dir;
  const std::string  volume = dir.File("volume.nii");
  WriteNoiseVolume(volume, 128);
  const std::string              output = dir.File("out.nii.gz");
  const std::vector<std::string> args{ "-i", volume, "-n", "AdditiveGaussian[0,10]", "-o", output };
  for (int trial = 0; trial < 3; ++trial)
  {
    SCOPED_TRACE(trial);
    auto first = std::async(std::launch::async, [&] { return quarntest::RunProgram(QUARN_GRAINER_EXE, args); });
    auto second = std::async(std::launch::async, [&] { return quarntest::RunProgram(QUARN_GRAINER_EXE, args); });
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    ExpectWholeImage(output, { 128, 128, 128 });
    EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});
  }
}

// The staging path under faults that only a system-call injection, another user,
// a mount or a full file system bring about.
const std::string Strace = "/usr/bin/strace";
const std::string Setpriv = "/usr/bin/setpriv";
const std::string Unshare = "/usr/bin/unshare";
constexpr uid_t   Nobody = 65534;

std::vector<std::string>
Grainer(const std::string & input, const std::string & output)
{
  return { "-i", input, "-n", "Shot", "-o", output };
}

/** Runs Grainer under strace with the given options. The leak checker of the
 * sanitizer build cannot work under a tracer, so it is off there. */
quarntest::RunResult
TracedGrainer(const std::vector<std::string> & options, const std::vector<std::string> & args)
{
  std::vector<std::string> all{ "-f", "-qq" };
  if (const char * asan = std::getenv("ASAN_OPTIONS"))
  {
    all.insert(all.end(), { "-E", std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0" });
  }
  all.insert(all.end(), options.begin(), options.end());
  all.push_back(QUARN_GRAINER_EXE);
  all.insert(all.end(), args.begin(), args.end());
  return quarntest::RunProgram(Strace, all);
}

/** Runs Grainer with one system call failing as given (strace's inject syntax after
 * the call's name, e.g. "error=EIO:when=2"). */
quarntest::RunResult
GrainerFailing(const std::string & call, const std::string & how, const std::vector<std::string> & args)
{
  return TracedGrainer({ "-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + call + ":" + how }, args);
}

/** Runs Grainer as the unprivileged user nobody. */
quarntest::RunResult
GrainerAsNobody(const std::vector<std::string> & args)
{
  std::vector<std::string> all{ "--reuid=65534", "--regid=65534", "--clear-groups", QUARN_GRAINER_EXE };
  all.insert(all.end(), args.begin(), args.end());
  return quarntest::RunProgram(Setpriv, all);
}

/** The bytes of every file in a folder, by name. */
std::map<std::string, std::string>
Contents(const std::string & folder)
{
  std::map<std::string, std::string> files;
  for (const auto & entry : fs::directory_iterator(folder))
  {
    if (entry.is_regular_file())
    {
      files[entry.path().filename().string()] = ReadFile(entry.path().string());
    }
  }
  return files;
}

bool
Contains(const std::string & text, const std::string & part)
{
  return text.find(part) != std::string::npos;
}

#define SKIP_UNLESS_ROOT()                                                                                             \
  if (geteuid() != 0)                                                                                                  \
  GTEST_SKIP() << "needs root"

// Each header format with its data file, replaced over an earlier pair with each of
// the four renames failing in turn: set-aside of the data file and of the header,
// move of the new data file and of the new header.
TEST(WriteStaging, PairsReplaceTheEarlierPairTogetherOrNotAtAll)
{
  const struct
  {
    const char * output;
    const char * data;
    const char * header;
  } pairs[] = {
    { "out.hdr", "out.img", "out.hdr" },         { "out.img", "out.img", "out.hdr" },
    { "out.hdr.gz", "out.img.gz", "out.hdr.gz" }, { "out.mhd", "out.zraw", "out.mhd" },
    { "out.nhdr", "out.raw.gz", "out.nhdr" },
  };
  for (const auto & pair : pairs)
  {
    SCOPED_TRACE(pair.output);
    quarntest::TempDir dir;
    const std::string  input = dir.File("in.nii");
    WriteNoiseVolume(input, 12);
    const std::string output = dir.File(pair.output);
    ASSERT_EQ(quarntest::RunProgram(QUARN_GRAINER_EXE, Grainer(input, output)).status, 0);
    const auto before = Contents(dir.Path());
    ASSERT_EQ(before.count(pair.data) + before.count(pair.header), 2u);
    for (int rename = 1; rename <= 4; ++rename)
    {
      SCOPED_TRACE("rename " + std::to_string(rename));
      const auto r = GrainerFailing("rename", "error=EACCES:when=" + std::to_string(rename), Grainer(input, output));
      EXPECT_EQ(r.status, 1);
      const std::string failed = dir.File(rename % 2 == 1 ? pair.data : pair.header);
      const std::string why = rename <= 2 ? " could not be replaced" : " could not be moved into place";
      EXPECT_TRUE(Contains(r.err, "Cannot write the file " + output + ": the file " + failed + why +
                                    " (Permission denied); the earlier files are untouched\n"))
        << r.err;
      EXPECT_TRUE(Contents(dir.Path()) == before) << "the earlier pair changed";
      EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});
    }

    // A whole run: the data file goes in before the header, whatever name was given,
    // and a data file that the new header does not name stays as it was.
    const std::string stray = dir.File("out.raw");
    quarntest::WriteFile(stray, "an earlier data file");
    const std::string log = dir.File("renames.txt");
    const auto        r = TracedGrainer({ "-o", log, "-e", "trace=rename" }, Grainer(input, output));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string renames = ReadFile(log);
    const auto        data = renames.find("\", \"" + dir.File(pair.data) + "\")");
    const auto        header = renames.find("\", \"" + dir.File(pair.header) + "\")");
    EXPECT_TRUE(data != std::string::npos && header != std::string::npos && data < header) << renames;
    fs::remove(log);
    EXPECT_TRUE(ReadFile(stray) == "an earlier data file");
    ExpectWholeImage(output, { 12, 12, 12 });
    EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});
  }
}

// Two runs of different image sizes writing one pair, the second started while the
// first, its renames slowed down, has moved its data file in and not yet its header:
// the header and the data file that remain belong to one run.
TEST(WriteStaging, ConcurrentWritersOfAPairNeverMixIt)
{
  quarntest::TempDir dir;
  const std::string  small = dir.File("small.nii");
  const std::string  large = dir.File("large.nii");
  WriteNoiseVolume(small, 24);
  WriteNoiseVolume(large, 32);
  for (const auto & [header, data] : { std::pair<const char *, const char *>{ "out.hdr", "out.img" },
                                       { "out.nhdr", "out.raw.gz" } })
  {
    SCOPED_TRACE(header);
    const std::string output = dir.File(header);
    auto              slow = std::async(std::launch::async, [&] {
      return TracedGrainer({ "-o", "/dev/null", "-e", "trace=rename", "-e", "inject=rename:delay_exit=500000" },
                           Grainer(large, output));
    });
    while (!quarntest::FileExists(dir.File(data)) &&
           slow.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout)
    {
    }
    const auto fast = quarntest::RunProgram(QUARN_GRAINER_EXE, Grainer(small, output));
    const auto slowed = slow.get();
    EXPECT_EQ(slowed.status, 0) << slowed.err;
    EXPECT_EQ(fast.status, 0) << fast.err;
    auto io = itk::ImageIOFactory::CreateImageIO(output.c_str(), itk::ImageIOFactory::FileModeEnum::ReadMode);
    ASSERT_TRUE(io);
    io->SetFileName(output);
    io->ReadImageInformation();
    std::uint64_t dataBytes = fs::file_size(dir.File(data));
    if (fs::path(data).extension() == ".gz")
    {
      ASSERT_EQ(Quarn::InflatedGzipLength(dir.File(data), dataBytes), "");
    }
    EXPECT_EQ(dataBytes, io->GetImageSizeInBytes()) << "a header with another run's data file";
    EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});
    fs::remove(dir.File(header));
    fs::remove(dir.File(data));
  }
}

// A failed step of the staging path fails the run and leaves the earlier files as
// they were, the input among them when the failed step would have replaced it.
TEST(WriteStaging, EveryStagingStepIsChecked)
{
  const struct
  {
    const char * call;
    const char * output; // written over an earlier file of its name, or beside the input "scan.nii"
    const char * reason;
  } cases[] = {
    // The uncompressed staged file that cannot be removed never goes in, under any name.
    { "unlink", "scan.nii.gz", "Input/output error" },
    { "getdents64", "out.nii", "Input/output error" },
    { "fsync", "out.nii", "Input/output error" },
    { "flock", "out.nii", "the output's folder cannot be locked: Input/output error" },
    { "rename", "out.nii", "Input/output error" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(std::string(c.call) + " " + c.output);
    quarntest::TempDir dir;
    const std::string  scan = dir.File("scan.nii");
    WriteNoiseVolume(scan, 12);
    const std::string output = dir.File(c.output);
    if (!quarntest::FileExists(output))
    {
      quarntest::WriteFile(output, "an earlier result");
    }
    if (std::string(c.output) == "scan.nii.gz")
    {
      fs::remove(output);
    }
    const auto before = Contents(dir.Path());
    // The first of these calls a run makes is the staging path's own.
    const auto r = GrainerFailing(c.call, "error=EIO:when=1", Grainer(scan, output));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "Cannot write the file " + output + ": " + c.reason + "\n")) << r.err;
    EXPECT_TRUE(Contents(dir.Path()) == before) << "an earlier file changed";
    EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});
  }

  // Removing the folder comes after the move: the run still fails, and no folder stays.
  quarntest::TempDir dir;
  const std::string  scan = dir.File("scan.nii");
  WriteNoiseVolume(scan, 12);
  const auto r = GrainerFailing("rmdir", "error=EBUSY:when=1", Grainer(scan, dir.File("out.nii")));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Cannot write the file " + dir.File("out.nii") +
                                ": the folder the file was written in first could not be removed: "
                                "Device or resource busy\n"))
    << r.err;
  EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});
}

/** Where in a trace (strace -y) the file at path is synced, from the offset on; npos when it is not. */
std::size_t
SyncOf(const std::string & calls, const std::string & path, std::size_t from = 0)
{
  for (auto at = calls.find("<" + path + ">)", from); at != std::string::npos; at = calls.find("<" + path + ">)", at + 1))
  {
    const auto line = calls.rfind('\n', at);
    const auto call = calls.find_first_not_of(' ', calls.find(' ', line == std::string::npos ? 0 : line + 1));
    if (calls.compare(call, 6, "fsync(") == 0)
    {
      return at;
    }
  }
  return std::string::npos;
}

// Each new file reaches the disk before its name does, and the folder's entries after the last move.
TEST(WriteStaging, SyncsEachFileBeforeItsMoveAndTheFolderAfter)
{
  quarntest::TempDir dir;
  const std::string  input = dir.File("in.nii");
  WriteNoiseVolume(input, 12);
  const std::string log = dir.File("calls.txt");
  const auto        r = TracedGrainer({ "-y", "-o", log, "-e", "trace=fsync,rename" }, Grainer(input, dir.File("out.hdr")));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string calls = ReadFile(log);
  std::size_t       lastMove = 0;
  for (const char * name : { "out.img", "out.hdr" })
  {
    SCOPED_TRACE(name);
    const std::string moved = "\", \"" + dir.File(name) + "\")";
    const auto        move = calls.find(moved);
    ASSERT_NE(move, std::string::npos) << calls;
    const auto from = calls.rfind("rename(\"", move) + 8;
    EXPECT_LT(SyncOf(calls, calls.substr(from, move - from)), move) << calls;
    lastMove = std::max(lastMove, move);
  }
  EXPECT_NE(SyncOf(calls, fs::canonical(dir.Path()).string(), lastMove), std::string::npos) << calls;
}

// A name of up to 255 bytes and a path of nearly the system's limit are written; a
// path whose staged copy would pass the limit is refused plainly.
TEST(WriteStaging, EveryNameTheFileSystemTakesIsWritten)
{
  quarntest::TempDir dir;
  const std::string  input = dir.File("in.nii");
  WriteNoiseVolume(input, 8);
  std::string deep = dir.Path();
  while (deep.size() < 3800)
  {
    deep += "/" + std::string(200, 'd');
  }
  fs::create_directories(deep);
  const std::string tooDeep = deep + "/" + std::string(4096 - 15 - deep.size(), 'n') + ".nii";
  const struct
  {
    std::string output;
    bool        written;
  } cases[] = {
    { dir.File(std::string(255 - 7, 'a') + ".nii.gz"), true },
    { dir.File(std::string(242 - 4, 'b') + ".hdr"), true },
    { deep + "/" + std::string(4096 - 1 - 15 - 1 - deep.size() - 4, 'c') + ".nii", true },
    { tooDeep, false },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(std::to_string(c.output.size()) + " bytes");
    const auto r = quarntest::RunProgram(QUARN_GRAINER_EXE, Grainer(input, c.output));
    if (c.written)
    {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      ExpectWholeImage(c.output, { 8, 8, 8 });
    }
    else
    {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Contains(r.err, "Cannot write the file " + c.output +
                                    ": the path is too long: the file is written in a folder beside it first, and "
                                    "that path would pass the system's limit of 4096 bytes\n"))
        << r.err;
    }
    EXPECT_EQ(StagedEntries(deep), std::vector<std::string>{});
  }
}

// Past a file-size limit the write fails with the usual report; the file-size signal does not end the run.
TEST(WriteStaging, FileSizeLimitFailsTheWriteWithItsReason)
{
  quarntest::TempDir dir;
  const std::string  input = dir.File("in.nii");
  WriteNoiseVolume(input, 40);
  const std::string output = dir.File("out.nii");
  const auto        r = quarntest::RunProgram(
    "/bin/sh", { "-c", "ulimit -f 16; exec \"$0\" \"$@\"", QUARN_GRAINER_EXE, "-i", input, "-n", "Shot", "-o", output });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Cannot write the file " + output + ": ")) << r.err;
  EXPECT_FALSE(quarntest::FileExists(output));
  EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});
}

std::string
AclText(const std::string & path)
{
  const acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr)
  {
    return std::string();
  }
  char *            text = acl_to_text(acl, nullptr);
  const std::string result = text != nullptr ? text : "";
  acl_free(text);
  acl_free(acl);
  return result;
}

std::string
Attribute(const std::string & path, const char * name)
{
  char          value[64];
  const ssize_t length = getxattr(path.c_str(), name, value, sizeof(value));
  return length < 0 ? std::string() : std::string(value, static_cast<std::size_t>(length));
}

// Root replacing a user's file leaves it the user's, with its access list and
// attributes: the user's next run over it succeeds.
TEST(WriteStaging, ReplacedFileKeepsOwnerPermissionsAclAndAttributes)
{
  SKIP_UNLESS_ROOT();
  quarntest::TempDir dir;
  fs::permissions(dir.Path(), fs::perms::all);
  const std::string input = dir.File("in.nii");
  WriteNoiseVolume(input, 12);
  for (const char * name : { "out.nii.gz", "out.hdr" })
  {
    SCOPED_TRACE(name);
    const std::string output = dir.File(name);
    ASSERT_EQ(quarntest::RunProgram(QUARN_GRAINER_EXE, Grainer(input, output)).status, 0);
    std::vector<std::string> files{ output };
    if (std::string(name) == "out.hdr")
    {
      files.push_back(dir.File("out.img"));
    }
    for (const auto & file : files)
    {
      ASSERT_EQ(chown(file.c_str(), Nobody, Nobody), 0);
      const acl_t acl = acl_from_text("u::rw-,u:1:rw-,g::r--,m::rw-,o::---");
      ASSERT_EQ(acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl), 0);
      acl_free(acl);
      ASSERT_EQ(setxattr(file.c_str(), "user.origin", "scanner", 7, 0), 0);
    }
    const std::string acl = AclText(output);

    const auto r = quarntest::RunProgram(QUARN_GRAINER_EXE, Grainer(input, output));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto & file : files)
    {
      SCOPED_TRACE(file);
      struct stat status;
      ASSERT_EQ(stat(file.c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, Nobody);
      EXPECT_EQ(status.st_gid, Nobody);
      EXPECT_EQ(AclText(file), acl);
      EXPECT_EQ(Attribute(file, "user.origin"), "scanner");
    }
    const auto again = GrainerAsNobody(Grainer(input, output));
    EXPECT_EQ(again.status, 0) << again.err;
    ExpectWholeImage(output, { 12, 12, 12 });
  }
}

/** Runs a shell script as root in a mount namespace of its own, with $1... as given;
 * false when this process may not make one. */
bool
InMountNamespace(const std::string & script, const std::vector<std::string> & args, quarntest::RunResult & result)
{
  if (geteuid() != 0 || quarntest::RunProgram(Unshare, { "-m", "true" }).status != 0)
  {
    return false;
  }
  std::vector<std::string> all{ "-m", "/bin/sh", "-c", script, "sh" };
  all.insert(all.end(), args.begin(), args.end());
  result = quarntest::RunProgram(Unshare, all);
  return true;
}

// An output that cannot be renamed over (a bind-mounted file, or one on another
// file system) is written in place from the checked copy.
TEST(WriteStaging, TargetThatCannotBeRenamedOverIsWrittenInPlace)
{
  quarntest::TempDir dir;
  const std::string  input = dir.File("in.nii");
  WriteNoiseVolume(input, 12);
  const std::string volume = dir.File("volume.nii");
  const std::string output = dir.File("out.nii");

  quarntest::WriteFile(output, "an earlier result");
  struct stat earlier;
  ASSERT_EQ(stat(output.c_str(), &earlier), 0);
  const auto crossed = GrainerFailing("rename", "error=EXDEV", Grainer(input, output));
  EXPECT_EQ(crossed.status, 0) << crossed.err;
  struct stat status;
  ASSERT_EQ(stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_ino, earlier.st_ino) << "not written in place";
  ExpectWholeImage(output, { 12, 12, 12 });

  quarntest::WriteFile(volume, "a mounted file");
  quarntest::RunResult mounted;
  if (!InMountNamespace("mount --bind \"$1\" \"$2\" && \"$3\" -i \"$4\" -n Shot -o \"$2\"",
                        { volume, output, QUARN_GRAINER_EXE, input }, mounted))
  {
    GTEST_SKIP() << "no mount namespace";
  }
  EXPECT_EQ(mounted.status, 0) << mounted.err;
  ExpectWholeImage(volume, { 12, 12, 12 });
  EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});
}

// On a full file system each format's failure names the user's file and the cause,
// never the hidden folder, and leaves nothing behind.
TEST(WriteStaging, FullDiskSaysSoAndNamesTheUsersFile)
{
  quarntest::TempDir dir;
  const std::string  input = dir.File("in.nii");
  WriteNoiseVolume(input, 64);
  const std::string full = dir.File("full");
  fs::create_directory(full);
  // HDF5 fails in another place when not even its first metadata fits.
  const std::pair<const char *, const char *> cases[] = { { "out.nii.gz", "512k" }, { "out.nii", "512k" },
                                                          { "out.hdr", "512k" },    { "out.mhd", "512k" },
                                                          { "out.nrrd", "512k" },   { "out.mgz", "512k" },
                                                          { "out.tif", "512k" },    { "out.h5", "512k" },
                                                          { "out.h5", "8k" } };
  for (const auto & [name, size] : cases)
  {
    SCOPED_TRACE(std::string(name) + " on " + size);
    quarntest::RunResult r;
    if (!InMountNamespace("mount -t tmpfs -o size=$5 tmpfs \"$1\" && { \"$2\" -i \"$3\" -n Shot -o \"$1/$4\"; "
                          "s=$?; ls -A \"$1\"; exit $s; }",
                          { full, QUARN_GRAINER_EXE, input, name, size }, r))
    {
      GTEST_SKIP() << "no mount namespace";
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, full + "/" + name + ": ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "No space left on device\n")) << r.err;
    EXPECT_FALSE(Contains(r.err, ".quarn-")) << r.err;
    EXPECT_EQ(r.out, "") << "left in the folder";
  }
}

// A library that stops the process while an output is written (HDF5 does on some
// full disks; here SIGABRT comes just before the move) is reported naming the
// output, and a full file system as the cause.
TEST(WriteStaging, LibraryStopDuringAWriteNamesTheOutput)
{
  quarntest::TempDir dir;
  const std::string  input = dir.File("in.nii");
  WriteNoiseVolume(input, 16);
  const std::string output = dir.File("out.nii");
  quarntest::WriteFile(output, "an earlier result");
  const auto r = GrainerFailing("fsync", "signal=SIGABRT:when=1", Grainer(input, output));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Grainer: the image library stopped while writing the file " + output + ".\n");
  EXPECT_TRUE(ReadFile(output) == "an earlier result");
  EXPECT_EQ(StagedEntries(dir.Path()), std::vector<std::string>{});

  // On a file system of 1 MiB, less than that is ever free.
  const std::string small = dir.File("small");
  fs::create_directory(small);
  quarntest::RunResult full;
  if (!InMountNamespace("mount -t tmpfs -o size=1m tmpfs \"$1\" && { ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" \"$2\" -f -qq -o /dev/null -e trace=fsync -e "
                        "inject=fsync:signal=SIGABRT:when=1 \"$3\" -i \"$4\" -n Shot -o \"$1/out.nii\"; s=$?; "
                        "ls -A \"$1\"; exit $s; }",
                        { small, Strace, QUARN_GRAINER_EXE, input }, full))
  {
    GTEST_SKIP() << "no mount namespace";
  }
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err,
            "Grainer: the image library stopped while writing the file " + small + "/out.nii: No space left on device.\n");
  EXPECT_EQ(full.out, "") << "left in the folder";
}

// The kernel's rule for links in sticky folders that all may write: a link is followed
// only when it belongs to the user who runs or to the folder's owner.
TEST(WriteStaging, FolderThatMayBeWrittenButNotListedTakesTheOutput)
{
  SKIP_UNLESS_ROOT();
  quarntest::TempDir dir;
  fs::permissions(dir.Path(), fs::perms::all);
  const std::string input = dir.File("in.nii");
  WriteNoiseVolume(input, 8);
  fs::permissions(input, fs::perms::all);
  const std::string dropBox = dir.File("drop");
  fs::create_directory(dropBox);
  fs::permissions(dropBox, fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec |
                             fs::perms::others_write | fs::perms::others_exec);
  for (const char * name : { "out.nii", "out.hdr" })
  {
    SCOPED_TRACE(name);
    const auto r = GrainerAsNobody(Grainer(input, dropBox + "/" + name));
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectWholeImage(dropBox + "/" + name, { 8, 8, 8 });
  }
}

TEST(WriteStaging, LinksInSharedStickyFoldersFollowTheKernelsRule)
{
  SKIP_UNLESS_ROOT();
  const struct
  {
    const char * label;
    uid_t        folderOwner;
    uid_t        linkOwner;
    bool         asNobody;
    bool         followed;
  } cases[] = {
    { "another user's link, run by root", 0, Nobody, false, false },
    { "root's own link", 0, 0, false, true },
    { "the user's own link, run by the user", 0, Nobody, true, true },
    { "the folder owner's link, run by root", Nobody, Nobody, false, true },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.label);
    quarntest::TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const std::string input = dir.File("in.nii");
    WriteNoiseVolume(input, 8);
    const std::string shared = dir.File("shared");
    fs::create_directory(shared);
    ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const std::string target = dir.File("private.nii");
    quarntest::WriteFile(target, "a private file");
    ASSERT_EQ(chown(target.c_str(), c.asNobody ? Nobody : 0, 0), 0);
    const std::string link = shared + "/out.nii";
    fs::create_symlink(target, link);
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

    const auto r = c.asNobody ? GrainerAsNobody(Grainer(input, link))
                              : quarntest::RunProgram(QUARN_GRAINER_EXE, Grainer(input, link));
    if (c.followed)
    {
      EXPECT_EQ(r.status, 0) << r.err;
      ExpectWholeImage(target, { 8, 8, 8 });
    }
    else
    {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Contains(r.err, "Cannot write the file " + link +
                                    ": the output is a symbolic link that another user made in a shared folder, so "
                                    "it is not followed\n"))
        << r.err;
      EXPECT_TRUE(ReadFile(target) == "a private file");
    }
    EXPECT_TRUE(fs::is_symlink(link));
  }
}
} // namespace
