#include "ReadWriteData.h"
#include "QuarnTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A write cut short (a full disk, a quota) must end the run with status 1 and
// leave no file behind, whatever the writer itself reports.
namespace
{
const std::string Anatomical = quarntest::DataFile("real/anatomical.nii");
const std::string Rotated2D = quarntest::DataFile("real/BrainT1SliceBorder20DirectionPlus30.mhd");

// Runs a program with files limited to kib KiB; the size signal is ignored, so
// writes past the limit fail with EFBIG as they would on a full disk.
quarntest::RunResult
RunWithFileLimit(const std::string & exe, const std::vector<std::string> & args, int kib)
{
  std::vector<std::string> shellArgs{ "-c", "ulimit -f " + std::to_string(kib) + "; trap '' XFSZ; exec \"$0\" \"$@\"",
                                      exe };
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return quarntest::RunProgram("/bin/bash", shellArgs);
}

struct CutShortCase
{
  const char *             label;
  std::string              exe;
  std::vector<std::string> args; // "OUT" stands for the output name
  const char *             output;
};

TEST(WriteCutShort, EndsWithStatusOneAndLeavesNoFile)
{
  const CutShortCase cases[] = {
    { "Grainer nii", QUARN_GRAINER_EXE, { "-i", Anatomical, "-n", "Shot", "-o", "OUT" }, "out.nii" },
    { "Grainer nii.gz", QUARN_GRAINER_EXE, { "-i", Anatomical, "-n", "AdditiveGaussian", "-o", "OUT" }, "out.nii.gz" },
    { "Grainer mgz", QUARN_GRAINER_EXE, { "-i", Anatomical, "-n", "AdditiveGaussian", "-o", "OUT" }, "out.mgz" },
    { "Warplet nii", QUARN_WARPLET_EXE, { "2", "Exponential", Rotated2D, "OUT", "20", "2", "1", "2" }, "field.nii" },
    { "Warplet nii.gz", QUARN_WARPLET_EXE, { "2", "Exponential", Rotated2D, "OUT", "20", "2", "1", "2" }, "field.nii.gz" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.label);
    quarntest::TempDir       dir;
    const std::string        output = dir.File(c.output);
    std::vector<std::string> args = c.args;
    for (auto & a : args)
    {
      if (a == "OUT")
      {
        a = output;
      }
    }
    const auto r = RunWithFileLimit(c.exe, args, 16);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Cannot write"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(output), std::string::npos) << r.err;
    EXPECT_FALSE(quarntest::FileExists(output));

    // The same run without the limit succeeds, so the limit is what failed it.
    const auto ok = quarntest::RunProgram(c.exe, args);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(quarntest::FileExists(output));
  }
}

TEST(CheckWrittenFile, AcceptsCompleteFilesAndRejectsCutOnes)
{
  using ImageType = itk::Image<float, 3>;
  auto          image = ImageType::New();
  ImageType::SizeType size = { { 20, 30, 40 } };
  image->SetRegions(size);
  image->Allocate();
  image->FillBuffer(1.5f);
  const std::vector<itk::SizeValueType> dims{ 20, 30, 40 };
  const std::uint64_t                   bytes = 20 * 30 * 40 * sizeof(float);

  for (const char * name : { "a.nii", "a.nii.gz", "a.mgh", "a.mgz", "a.nrrd", "a.mha" })
  {
    SCOPED_TRACE(name);
    quarntest::TempDir dir;
    const std::string  file = dir.File(name);
    Quarn::WriteImage<ImageType>(image, file.c_str());
    EXPECT_EQ(Quarn::CheckWrittenFile(file, dims, bytes), "");
    EXPECT_EQ(Quarn::CheckWrittenFile(file, { 20, 30, 41 }, bytes), "the written file holds an image of another size");

    const std::string whole = quarntest::ReadFile(file);
    quarntest::WriteFile(file, whole.substr(0, whole.size() / 2));
    const std::string verdict = Quarn::CheckWrittenFile(file, dims, bytes);
    const std::string ext = file.substr(file.find('.'));
    if (ext == ".nii" || ext == ".nii.gz" || ext == ".mgh" || ext == ".mgz")
    {
      EXPECT_NE(verdict, "") << "a file cut in half passed";
    }
  }
  EXPECT_EQ(Quarn::CheckWrittenFile("/nonexistent/dir/a.nii", dims, bytes), "no file was created");
}
} // namespace
