#include "ReadWriteData.h"
#include "QuarnTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Some readers fill a short file silently, and GDCM aborts on some cut DICOM
// files (in the reading child): both programs must fail such an input with status 1 and a
// line on the standard error stream, and write nothing.
namespace
{
struct DamagedCase
{
  const char * label;
  const char * source; // under test/data/real
  const char * name;   // the damaged copy
  std::size_t  keep;   // bytes kept; 0 keeps the file and gzips it cut in half
  const char * expect; // on the standard error stream
};

const DamagedCase Cases[] = {
  { "raw NIfTI cut in its data", "anatomical.nii", "cut.nii", 40000, "The file is damaged: the file holds 40000 bytes" },
  { "gzipped NIfTI cut", "anatomical.nii", "cut.nii.gz", 0, "The file is damaged: the file's compressed data is incomplete" },
  { "DICOM cut in its pixels", "CT_small.dcm", "cut.dcm", 39000, "The file is damaged: its pixel data is incomplete" },
  { "DICOM cut in its header", "CT_small.dcm", "cut.dcm", 1000, "The file is damaged: the image library failed on it (SIGABRT)\n\n file " },
  { "MetaImage cut in its compressed data", "BrainT1SliceBorder20DirectionPlus30.mhd", "cut.mha", 5000,
    "The file is damaged: its data holds" },
};

std::string
MakeDamagedCopy(const quarntest::TempDir & dir, const DamagedCase & c)
{
  std::string whole = quarntest::ReadFile(quarntest::DataFile(std::string("real/") + c.source));
  if (std::string(c.name) == "cut.mha")
  {
    // One file: the header with its data written after it.
    const auto at = whole.find("ElementDataFile");
    whole = whole.substr(0, at) + "ElementDataFile = LOCAL\n" +
            quarntest::ReadFile(quarntest::DataFile("real/BrainT1SliceBorder20DirectionPlus30.zraw"));
  }
  const std::string path = dir.File(c.name);
  if (c.keep > 0)
  {
    quarntest::WriteFile(path, whole.substr(0, c.keep));
    return path;
  }
  const std::string plain = dir.File("plain.nii");
  quarntest::WriteFile(plain, whole);
  const auto zipped = quarntest::RunProgram("/bin/sh", { "-c", "gzip -c \"$0\" > \"$0.gz\"", plain });
  EXPECT_EQ(zipped.status, 0);
  const std::string gz = quarntest::ReadFile(plain + ".gz");
  quarntest::WriteFile(path, gz.substr(0, gz.size() / 2));
  return path;
}

TEST(DamagedInput, BothProgramsFailAndWriteNothing)
{
  for (const auto & c : Cases)
  {
    SCOPED_TRACE(c.label);
    quarntest::TempDir dir;
    const std::string  input = MakeDamagedCopy(dir, c);
    const std::string  output = dir.File("out.nii");
    const std::vector<std::vector<std::string>> runs = {
      { QUARN_GRAINER_EXE, "-d", "2", "-i", input, "-n", "Shot", "-o", output },
      { QUARN_WARPLET_EXE, "2", "Exponential", input, output, "10", "1", "1", "1" },
    };
    for (const auto & run : runs)
    {
      const auto r = quarntest::RunProgram(run[0], std::vector<std::string>(run.begin() + 1, run.end()));
      EXPECT_EQ(r.signal, 0) << run[0];
      EXPECT_EQ(r.status, 1) << run[0] << "\n" << r.err;
      EXPECT_NE(r.err.find(c.expect), std::string::npos) << run[0] << "\n" << r.err;
      EXPECT_FALSE(quarntest::FileExists(output)) << run[0];
    }
  }
}

TEST(DamagedInput, IntactFilesStillRead)
{
  for (const char * name :
       { "anatomical.nii", "CT_small.dcm", "functional.nii", "BrainT1SliceBorder20DirectionPlus30.mhd" })
  {
    SCOPED_TRACE(name);
    itk::Image<float, 3>::Pointer image;
    quarntest::CaptureStdStreams  capture;
    Quarn::LoadImage(image, quarntest::DataFile(std::string("real/") + name).c_str());
    EXPECT_TRUE(image.IsNotNull());
    EXPECT_EQ(capture.Err(), "");
  }
  // The same data gzipped reads too, through the length kept in its trailer.
  quarntest::TempDir dir;
  const std::string  plain = dir.File("a.nii");
  quarntest::WriteFile(plain, quarntest::ReadFile(quarntest::DataFile("real/anatomical.nii")));
  ASSERT_EQ(quarntest::RunProgram("/bin/sh", { "-c", "gzip \"$0\"", plain }).status, 0);
  itk::Image<float, 3>::Pointer image;
  Quarn::LoadImage(image, (plain + ".gz").c_str());
  EXPECT_TRUE(image.IsNotNull());
}
} // namespace
