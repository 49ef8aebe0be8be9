// Writes that are all or nothing, tried as a user would: a failed write onto the
// input itself, outputs that are symbolic links, stopping signals in the middle
// of a write and two runs writing one output at once. Whatever happens, the final
// name holds either what was there before or a whole new file, and no staged
// files stay behind.
#include "QuarnTestSupport.h"
#include "ReadWriteData.h"

#include "itkImageRegionIterator.h"
#include "gtest/gtest.h"

#include <chrono>
#include <cstring>
#include <map>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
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
  EXPECT_TRUE(InflatesWhole(path)) << path;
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
  for (const int sig : { SIGINT, SIGTERM, SIGHUP })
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
} // namespace
