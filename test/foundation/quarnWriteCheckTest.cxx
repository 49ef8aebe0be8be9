#include "ReadWriteData.h"
#include "QuarnTestSupport.h"

#include "itkImageRegionIterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A write cut short (a full disk, a quota) must end the run with status 1, leave
// nothing new behind and leave whatever was at the output's name as it was,
// whatever the writer itself reports.
namespace
{
namespace fs = std::filesystem;

// The read side's data-length verdict on a file, with its header read as a reader would.
std::string
ReadCheckOf(const std::string & fileName)
{
  const auto io = itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::FileModeEnum::ReadMode);
  if (io.IsNull())
  {
    return "no image reader accepts the file";
  }
  io->SetFileName(fileName);
  io->ReadImageInformation();
  return Quarn::CheckReadImageFile(fileName, *io);
}
const std::string Anatomical = quarntest::DataFile("real/anatomical.nii");
const std::string Rotated2D = quarntest::DataFile("real/BrainT1SliceBorder20DirectionPlus30.mhd");

std::vector<std::string>
Entries(const std::string & folder)
{
  std::vector<std::string> names;
  for (const auto & entry : fs::directory_iterator(folder))
  {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct CutShortCase
{
  const char *             label;
  std::string              exe;
  std::vector<std::string> args; // "OUT" stands for the output name
  const char *             output;
};

// Every format both programs write, each cut short; an earlier file of the output's
// name survives, and the failed run leaves nothing else in the folder.
TEST(WriteCutShort, EndsWithStatusOneAndLeavesTheFolderAsItWas)
{
  const std::vector<std::string> grainer{ "-i", Anatomical, "-n", "AdditiveGaussian", "-o", "OUT" };
  const std::vector<std::string> warplet{ "2", "Exponential", Rotated2D, "OUT", "20", "2", "1", "2" };
  const CutShortCase             cases[] = {
    { "Grainer nii", QUARN_GRAINER_EXE, grainer, "out.nii" },
    { "Grainer nii.gz", QUARN_GRAINER_EXE, grainer, "out.nii.gz" },
    { "Grainer hdr", QUARN_GRAINER_EXE, grainer, "out.hdr" },
    { "Grainer img", QUARN_GRAINER_EXE, grainer, "out.img" },
    { "Grainer hdr.gz", QUARN_GRAINER_EXE, grainer, "out.hdr.gz" },
    { "Grainer mha", QUARN_GRAINER_EXE, grainer, "out.mha" },
    { "Grainer mhd", QUARN_GRAINER_EXE, grainer, "out.mhd" },
    { "Grainer nrrd", QUARN_GRAINER_EXE, grainer, "out.nrrd" },
    { "Grainer nhdr", QUARN_GRAINER_EXE, grainer, "out.nhdr" },
    { "Grainer mgh", QUARN_GRAINER_EXE, grainer, "out.mgh" },
    { "Grainer mgz", QUARN_GRAINER_EXE, grainer, "out.mgz" },
    { "Grainer gipl", QUARN_GRAINER_EXE, grainer, "out.gipl" },
    { "Grainer gipl.gz", QUARN_GRAINER_EXE, grainer, "out.gipl.gz" },
    { "Grainer vtk", QUARN_GRAINER_EXE, grainer, "out.vtk" },
    { "Grainer mrc", QUARN_GRAINER_EXE, grainer, "out.mrc" },
    { "Grainer tif", QUARN_GRAINER_EXE, grainer, "out.tif" },
    { "Grainer h5", QUARN_GRAINER_EXE, grainer, "out.h5" },
    { "Grainer mnc", QUARN_GRAINER_EXE, grainer, "out.mnc" },
    { "Grainer spr", QUARN_GRAINER_EXE, grainer, "out.spr" },
    { "Warplet nii", QUARN_WARPLET_EXE, warplet, "field.nii" },
    { "Warplet nii.gz", QUARN_WARPLET_EXE, warplet, "field.nii.gz" },
    { "Warplet mha", QUARN_WARPLET_EXE, warplet, "field.mha" },
    { "Warplet mhd", QUARN_WARPLET_EXE, warplet, "field.mhd" },
    { "Warplet nhdr", QUARN_WARPLET_EXE, warplet, "field.nhdr" },
    { "Warplet vtk", QUARN_WARPLET_EXE, warplet, "field.vtk" },
    { "Warplet h5", QUARN_WARPLET_EXE, warplet, "field.h5" },
    { "Warplet mnc", QUARN_WARPLET_EXE, warplet, "field.mnc" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.label);
    quarntest::TempDir       dir;
    const std::string        output = dir.File(c.output);
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("OUT"), output);
    quarntest::WriteFile(output, "an earlier result");

    const auto r = quarntest::RunProgramWithFileLimit(c.exe, args, 16);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    // The last line is the program's report, naming the file (TIFF's error does not).
    const auto lastLine = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_TRUE(lastLine.find(output) != std::string::npos || fs::path(output).extension() == ".tif") << r.err;
    EXPECT_EQ(lastLine.find(".quarn-"), std::string::npos) << r.err;
    EXPECT_TRUE(quarntest::ReadFile(output) == "an earlier result");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{ c.output });

    // The same run without the limit succeeds, so the limit is what failed it.
    const auto ok = quarntest::RunProgram(c.exe, args);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(quarntest::ReadFile(output) != "an earlier result");
    EXPECT_EQ(ReadCheckOf(output), "");
  }
}

// The NIfTI data ends at its data offset plus its length: a file cut within the
// last header's worth of bytes still fails.
// A Stimulate header names its data file by the path it was written under; the pair
// moved in must name the data file beside it, also when it replaces an earlier pair.
TEST(WriteStimulate, HeaderFindsItsDataFileOnceMovedIn)
{
  quarntest::TempDir dir;
  const std::string  output = dir.File("out.spr");
  for (int round = 0; round < 2; ++round)
  {
    SCOPED_TRACE(round);
    const auto r = quarntest::RunProgram(QUARN_GRAINER_EXE, { "-i", Anatomical, "-n", "Shot", "-o", output });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{ "out.sdt", "out.spr" }));
    EXPECT_EQ(quarntest::ReadFile(output).find("stimFileName"), std::string::npos);
    EXPECT_EQ(ReadCheckOf(output), "");
    const auto back = quarntest::RunProgram(QUARN_GRAINER_EXE, { "-d", "3", "-i", output, "-n", "Shot", "-o", dir.File("back.nii") });
    EXPECT_EQ(back.status, 0) << back.err;
    fs::remove(dir.File("back.nii"));
  }
}

TEST(WriteCutShort, NiftiLengthCountsTheHeader)
{
  quarntest::TempDir dir;
  using ImageType = itk::Image<float, 2>;
  auto                image = ImageType::New();
  ImageType::SizeType size = { { 7943, 33 } };
  image->SetRegions(size);
  image->Allocate();
  image->FillBuffer(2.0f);
  const std::string input = dir.File("wide.nii");
  Quarn::WriteImage<ImageType>(image, input.c_str());
  ASSERT_EQ(fs::file_size(input), 7943u * 33u * 4u + 352u);

  const std::string output = dir.File("out.nii");
  const auto        r = quarntest::RunProgramWithFileLimit(QUARN_GRAINER_EXE, { "-i", input, "-n", "Shot", "-o", output }, 1024);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Cannot write the file " + output + ": the file holds 1048576 bytes, fewer than the 1048828"),
            std::string::npos)
    << r.err;
  EXPECT_FALSE(quarntest::FileExists(output));
}

// Runs a write in a child process whose files are limited to kib KiB; the
// child's status is 0 when the write returned, 1 when it raised an image library
// error, whose description comes back through the pipe.
struct ChildWrite
{
  int         status = -1;
  std::string description;
};

ChildWrite
WriteInChild(const std::function<void()> & write, int kib)
{
  int channel[2];
  EXPECT_EQ(pipe(channel), 0);
  const pid_t pid = fork();
  if (pid == 0)
  {
    close(channel[0]);
    const rlimit limit{ static_cast<rlim_t>(kib) * 1024, static_cast<rlim_t>(kib) * 1024 };
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
    int status = 0;
    try
    {
      quarntest::CaptureStdStreams quiet;
      write();
    }
    catch (const itk::ExceptionObject & e)
    {
      const std::string text = e.GetDescription();
      const ssize_t     sent = ::write(channel[1], text.data(), text.size());
      (void)sent;
      status = 1;
    }
    catch (...)
    {
      status = 2;
    }
    _exit(status);
  }
  close(channel[1]);
  ChildWrite result;
  char       buffer[4096];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof(buffer))) > 0;)
  {
    result.description.append(buffer, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 100 + WTERMSIG(wstatus);
  return result;
}

template <typename TImage>
typename TImage::Pointer
NoiseImage(unsigned int side)
{
  auto                        image = TImage::New();
  typename TImage::SizeType   size;
  size.Fill(side);
  image->SetRegions(size);
  image->Allocate();
  unsigned int state = 12345;
  for (itk::ImageRegionIterator<TImage> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    state = state * 1103515245u + 12345u;
    it.Set(static_cast<typename TImage::PixelType>(state >> 24));
  }
  return image;
}

// The shared write cut short in each format, also those the programs cannot
// write (8-bit 2-D images only): the error names the file and nothing changes.
TEST(WriteCutShort, EveryFormatFailsAndChangesNothing)
{
  using ByteImage = itk::Image<unsigned char, 2>;
  using FloatImage = itk::Image<float, 3>;
  const auto bytes = NoiseImage<ByteImage>(300);
  const auto floats = NoiseImage<FloatImage>(40);
  for (const char * name : { "a.png", "a.bmp", "a.jpg", "a.tif", "a.vtk", "a.mrc", "a.h5", "a.mnc", "a.gipl", "a.nrrd",
                             "a.nhdr", "a.mha", "a.mhd", "a.hdr", "a.nii", "a.nii.gz", "a.mgh", "a.mgz" })
  {
    SCOPED_TRACE(name);
    quarntest::TempDir dir;
    const std::string  file = dir.File(name);
    const bool         flat = fs::path(name).extension() == ".png" || fs::path(name).extension() == ".bmp" ||
                      fs::path(name).extension() == ".jpg";
    const auto write = [&] {
      if (flat)
      {
        Quarn::WriteImage<ByteImage>(bytes, file.c_str());
      }
      else
      {
        Quarn::WriteImage<FloatImage>(floats, file.c_str());
      }
    };
    quarntest::WriteFile(file, "an earlier result");
#ifdef __SANITIZE_ADDRESS__
    if (fs::path(name).extension() == ".png")
    {
      // ITK 5.2's PNG writer frees a pointer it never allocated when libpng reports
      // a failed write; only the plain build survives that.
      continue;
    }
#endif
    const ChildWrite cut = WriteInChild(write, 16);
    const auto       ext = fs::path(name).extension();
    // libjpeg ends the process itself, with exit(1): after the staged output is removed,
    // exit's destructors in a process forked from this threaded one can crash while the
    // thread pool ITK restarted in it winds down (neither program writes JPEG: its
    // pixels are floats or vectors).
    EXPECT_TRUE(cut.status == 1 || (ext == ".jpg" && cut.status > 100)) << cut.status;
    // The writer's own errors name the file too, except TIFF's; libjpeg's message is
    // its own.
    EXPECT_TRUE(cut.description.find(file) != std::string::npos || ext == ".tif" ||
                (ext == ".jpg" && cut.description.empty()))
      << cut.description;
    EXPECT_EQ(cut.description.find(".quarn-"), std::string::npos) << cut.description;
    EXPECT_TRUE(quarntest::ReadFile(file) == "an earlier result");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{ name });

    const ChildWrite whole = WriteInChild(write, 1 << 20);
    EXPECT_EQ(whole.status, 0) << whole.description;
    EXPECT_EQ(Quarn::CheckWrittenFile(file, flat ? std::vector<itk::SizeValueType>{ 300, 300 }
                                                 : std::vector<itk::SizeValueType>{ 40, 40, 40 },
                                      flat ? 300 * 300 : 40 * 40 * 40 * 4),
              "");
  }
}

TEST(CheckWrittenFile, AcceptsCompleteFilesAndRejectsCutOnes)
{
  using ImageType = itk::Image<float, 3>;
  const auto                            image = NoiseImage<ImageType>(24);
  const std::vector<itk::SizeValueType> dims{ 24, 24, 24 };
  const std::uint64_t                   bytes = 24 * 24 * 24 * sizeof(float);

  // Each name with the file that holds the data, cut in half afterwards.
  const std::pair<const char *, const char *> cases[] = {
    { "a.nii", "a.nii" },   { "a.nii.gz", "a.nii.gz" }, { "a.mgh", "a.mgh" },   { "a.mgz", "a.mgz" },
    { "a.nrrd", "a.nrrd" }, { "a.nhdr", "a.raw.gz" },   { "a.mha", "a.mha" },   { "a.mhd", "a.zraw" },
    { "a.hdr", "a.img" },   { "a.hdr.gz", "a.img.gz" }, { "a.gipl", "a.gipl" }, { "a.vtk", "a.vtk" },
    { "a.mrc", "a.mrc" },   { "a.tif", "a.tif" },       { "a.h5", "a.h5" },     { "a.mnc", "a.mnc" },
  };
  for (const auto & [name, data] : cases)
  {
    SCOPED_TRACE(name);
    quarntest::TempDir dir;
    const std::string  file = dir.File(name);
    Quarn::WriteImage<ImageType>(image, file.c_str());
    EXPECT_EQ(Quarn::CheckWrittenFile(file, dims, bytes), "");
    EXPECT_EQ(Quarn::CheckWrittenFile(file, { 24, 24, 25 }, bytes), "the written file holds an image of another size");

    const std::string whole = quarntest::ReadFile(dir.File(data));
    quarntest::WriteFile(dir.File(data), whole.substr(0, whole.size() / 2));
    quarntest::CaptureStdStreams quiet;
    EXPECT_NE(Quarn::CheckWrittenFile(file, dims, bytes), "") << "a file cut in half passed: " << data;
  }
  EXPECT_EQ(Quarn::CheckWrittenFile("/nonexistent/dir/a.nii", dims, bytes), "no file was created");
}

TEST(CheckGzipStream, TellsWholeStreamsFromCutAndDamagedOnes)
{
  quarntest::TempDir dir;
  const std::string  file = dir.File("a.nii.gz");
  Quarn::WriteImage<itk::Image<float, 3>>(NoiseImage<itk::Image<float, 3>>(16), file.c_str());
  const std::string whole = quarntest::ReadFile(file);
  std::string       flipped = whole;
  flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x10);
  // A stream whose trailer claims the right length but whose bytes are not all there.
  const std::string spliced = whole.substr(0, whole.size() / 2) + whole.substr(whole.size() - 8);
  const struct
  {
    std::string bytes;
    bool        good;
  } cases[] = { { whole, true },
                { whole + whole, true },
                { whole.substr(0, whole.size() - 1), false },
                { flipped, false },
                { spliced, false },
                // A shorter stream written over a longer one leaves the longer one's tail.
                { whole + whole.substr(whole.size() / 2), false },
                { "not gzip at all", true } };
  for (const auto & c : cases)
  {
    quarntest::WriteFile(file, c.bytes);
    EXPECT_EQ(Quarn::CheckGzipStream(file).empty(), c.good) << c.bytes.size();
  }
}
} // namespace
