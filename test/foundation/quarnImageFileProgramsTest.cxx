/*
 * Runs two command-line programs as separate processes and judges them by exit status, printed
 * text and the files left in the working directory. Each test works in its own directory with
 * relative names, so a listing of that directory shows what a run wrote. The last test also makes
 * its input with Python, then reads the results back and compares their stored type and geometry
 * with that input.
 */
#include "ReadWriteData.h"
#include "QuarnTestSupport.h"

#include "itkImageRegionConstIterator.h"
#include "itkMGHImageIO.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <filesystem>

namespace
{
using FloatImage3 = itk::Image<float, 3>;
using FieldImage3 = itk::Image<itk::Vector<float, 3>, 3>;

/** Runs the programs from a fresh working directory, so that short and relative names land there. */
class ProgramsInTempDir : public quarntest::InTempDir
{
protected:
  // Sorted because directory iteration has no defined order; tests can then compare the whole
  // listing with one expected vector, which also catches stray files.
  std::vector<std::string>
  Files() const
  {
    std::vector<std::string> names;
    for (const auto & entry : std::filesystem::directory_iterator(m_Dir.Path()))
    {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};


// An oblique int16 volume written by nibabel.
const char * const MakeInput = R"(
import numpy as np, nibabel as nib
data = np.arange(6 * 5 * 4, dtype=np.int16).reshape(6, 5, 4)
affine = np.array([[0, -1.5, 0, 10], [2, 0, 0, -20], [0, 0, 1.25, 5], [0, 0, 0, 1]])
nib.save(nib.MGHImage(data, affine), 'in.mgz')
)";
} // namespace

// A name on the command line is a file name even in pointer form.
TEST_F(ProgramsInTempDir, PointerFormNamesAreFiles)
{
  // Nothing creates a file called 0x1000, so each program must report it as missing, and the final
  // listing check shows that out.nii was not started either.
  const struct
  {
    const char *             exe;
    std::vector<std::string> args;
  } runs[] = {
    { QUARN_WARPLET_EXE, { "2", "BSpline", "0x1000", "out.nii" } },
    { QUARN_GRAINER_EXE, { "-d", "3", "-i", "0x1000", "-n", "shot", "-o", "out.nii" } },
  };
  for (const auto & run : runs)
  {
    const auto r = quarntest::RunProgram(run.exe, run.args);
    EXPECT_EQ(r.status, 1) << run.exe;
    EXPECT_EQ(r.out, "") << run.exe;
    EXPECT_EQ(r.err, " file 0x1000 does not exist . \n") << run.exe;
  }
  EXPECT_TRUE(Files().empty());
}

// Writing to a name shorter than three bytes writes nothing and still succeeds.
TEST_F(ProgramsInTempDir, ShortOutputNamesWriteNothing)
{
  // The input is read from the data directory, not copied here, so the listing stays empty unless
  // a program writes. The name "ab" has two characters, just under the limit of three.
  const std::string input = quarntest::DataFile("real/anatomical.nii");
  const auto        grainer = quarntest::RunProgram(QUARN_GRAINER_EXE, { "-i", input, "-n", "shot", "-o", "ab" });
  EXPECT_EQ(grainer.status, 0);
  EXPECT_EQ(grainer.out + grainer.err, "");
  const auto warplet = quarntest::RunProgram(QUARN_WARPLET_EXE, { "3", "Exponential", input, "ab", "5" });
  EXPECT_EQ(warplet.status, 0) << warplet.err;
  EXPECT_TRUE(Files().empty());
}

// Both programs read an MGZ volume of another tool and write MGH results over its domain.
TEST_F(ProgramsInTempDir, ProgramsReadAndWriteMGH)
{
  const auto made = quarntest::RunProgram(QUARN_PYTHON, { "-c", MakeInput });
  ASSERT_EQ(made.status, 0) << made.err;
  // Only the geometry of this image is used below, as the reference for both outputs.
  const auto input = quarntest::ReadImage<FloatImage3>("in.mgz");

  const auto grainer = quarntest::RunProgram(QUARN_GRAINER_EXE, { "-i", "in.mgz", "-n", "shot", "-o", "noisy.mgz" });
  EXPECT_EQ(grainer.status, 0) << grainer.err;
  EXPECT_EQ(grainer.out + grainer.err, "");
  const auto warplet = quarntest::RunProgram(QUARN_WARPLET_EXE, { "3", "Exponential", "in.mgz", "field.mgh", "5" });
  EXPECT_EQ(warplet.status, 0) << warplet.err;
  ASSERT_EQ(Files(), (std::vector<std::string>{ "field.mgh", "in.mgz", "noisy.mgz" }));

  // Stored type and component count come from the file headers, as the images read below have a
  // pixel type fixed by their template argument. The information must be read again after each
  // change of file name, or the getters would still describe the earlier file.
  auto io = itk::MGHImageIO::New();
  io->SetFileName("noisy.mgz");
  io->ReadImageInformation();
  EXPECT_EQ(io->GetComponentType(), itk::IOComponentEnum::FLOAT);
  EXPECT_EQ(io->GetNumberOfComponents(), 1u);
  io->SetFileName("field.mgh");
  io->ReadImageInformation();
  EXPECT_EQ(io->GetComponentType(), itk::IOComponentEnum::FLOAT);
  EXPECT_EQ(io->GetNumberOfComponents(), 3u);

  const auto noisy = quarntest::ReadImage<FloatImage3>("noisy.mgz");
  const auto field = quarntest::ReadImage<FieldImage3>("field.mgh");
  // The casts give both images one pointer type, which the braced list needs; only the geometry
  // they share is compared.
  for (const itk::ImageBase<3> * output : { static_cast<const itk::ImageBase<3> *>(noisy.GetPointer()),
                                            static_cast<const itk::ImageBase<3> *>(field.GetPointer()) })
  {
    EXPECT_EQ(output->GetLargestPossibleRegion(), input->GetLargestPossibleRegion());
    EXPECT_EQ(output->GetSpacing(), input->GetSpacing());
    EXPECT_EQ(output->GetOrigin(), input->GetOrigin());
    EXPECT_EQ(output->GetDirection(), input->GetDirection());
  }
  // The input voxels run from 0 to 119 and sum to 7140, so a total above zero rules out a blank
  // result without fixing the noise values.
  double sum = 0.0;
  for (itk::ImageRegionConstIterator<FloatImage3> it(noisy, noisy->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    ASSERT_TRUE(std::isfinite(it.Get()));
    sum += it.Get();
  }
  EXPECT_GT(sum, 0.0);
}
