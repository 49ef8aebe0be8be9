// Every bundled real file as input, with and without the dimension option.
#include "QuarnTestSupport.h"
#include "GrainerTestImages.h"
#include "ReadWriteData.h"


#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace
{
struct RealFile
{
  const char * name;
  unsigned int inferred; // what the format's IO class reports before reading; 0 when no IO accepts it
  unsigned int natural;  // the dimension given with the option
  bool         readable; // whether the file can be read as an image at all
};

// gtest finds this by argument-dependent lookup, so it must stay in RealFile's namespace. Without
// it, gtest prints a failing parameter as raw bytes.
void
PrintTo(const RealFile & f, std::ostream * os)
{
  *os << f.name;
}

// The two dimensions may differ: functional.nii is read as 3-D when inferred and as 4-D with the
// option, and the output is compared with the input at the dimension in use.
const RealFile RealFiles[] = {
  { "anatomical.nii", 3, 3, true },
  { "functional.nii", 3, 4, true },
  { "small.mnc", 0, 3, true },
  { "CT_small.dcm", 3, 2, true },
  { "BrainT1SliceBorder20DirectionPlus30.mhd", 0, 2, true },
  { "BrainProtonDensitySliceBorder20DirectionPlus30.nhdr", 3, 2, true },
  { "chessboard_GRAY_U16.tif", 2, 2, true },
  { "camera.png", 2, 2, true },
  { "BrainT1SliceBorder20DirectionPlus30.zraw", 0, 2, false },
  { "BrainProtonDensitySliceBorder20DirectionPlus30.raw", 0, 2, false },
};

template <unsigned int D>
void
ExpectOutputKeepsTheInput(const std::string & in, const std::string & out)
{
  using ImageType = itk::Image<float, D>;
  typename ImageType::Pointer input;
  typename ImageType::Pointer output;
  Quarn::LoadImage<ImageType>(input, in.c_str());
  Quarn::LoadImage<ImageType>(output, out.c_str());
  ASSERT_TRUE(input && output);
  grainertest::ExpectSameGeometry<ImageType>(input, output);
  EXPECT_EQ(grainertest::ComponentTypeOf(out), itk::IOComponentEnum::FLOAT);
}

// Turns the run-time dimension into a template argument. A value outside 2 to 4 fails the test
// instead of passing unchecked.
void
ExpectOutputKeepsTheInput(unsigned int dimension, const std::string & in, const std::string & out)
{
  switch (dimension)
  {
    case 2:
      return ExpectOutputKeepsTheInput<2>(in, out);
    case 3:
      return ExpectOutputKeepsTheInput<3>(in, out);
    case 4:
      return ExpectOutputKeepsTheInput<4>(in, out);
  }
  FAIL() << dimension;
}

class GrainerRealData : public ::testing::TestWithParam<RealFile>
{
protected:
  /** Runs Grainer with verbose on; the greeting tells which body ran. */
  void
  RunAndCheck(const std::vector<std::string> & dimensionOption, unsigned int dimension)
  {
    const RealFile &   f = GetParam();
    const std::string  in = quarntest::DataFile(std::string("real/") + f.name);
    // m_Dir belongs to the fixture, which gtest builds anew for each test, so the FileExists
    // checks below don't see a file written by another test.
    const std::string  out = m_Dir.File("out.nii.gz");
    std::vector<std::string> args = dimensionOption;
    args.insert(args.end(), { "-v", "-i", in, "-n", "AdditiveGaussian[0,0.5]", "-o", out });
    const auto r = quarntest::RunProgram(QUARN_GRAINER_EXE, args);
    ASSERT_FALSE(r.timedOut);
    if (dimension == 0)
    {
      // An inferred 0 has two expected outcomes. A row marked unreadable gets the inference
      // message on the error stream; a readable one, such as small.mnc, gets "Unsupported
      // dimension" on the output stream.
      if (dimensionOption.empty() && f.inferred == 0 && !f.readable)
      {
        EXPECT_EQ(r.err, "Cannot infer the image dimension: no image reader accepts the file " + in + "\n");
        EXPECT_EQ(r.out, "");
      }
      else
      {
        EXPECT_EQ(r.out, "Unsupported dimension\n");
        EXPECT_EQ(r.err, "");
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_FALSE(quarntest::FileExists(out));
      return;
    }
    const std::string greeting = "\nRunning for " + std::to_string(dimension) + "-dimensional images.\n\n";
    if (!f.readable)
    {
      EXPECT_EQ(r.out, greeting);
      EXPECT_TRUE(std::regex_search(r.err, std::regex("^Exception caught during reference file reading \n")));
      const std::string tail = " file " + in + "\n";
      // The size test must come first: with a shorter text the unsigned subtraction would wrap,
      // and compare throws for a start past the end. Between the fixed opening and this ending,
      // the text is left unchecked.
      EXPECT_TRUE(r.err.size() > tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0) << r.err;
      EXPECT_EQ(r.status, 1);
      EXPECT_FALSE(quarntest::FileExists(out));
      return;
    }
    EXPECT_EQ(r.out, greeting + "Noise model: Additive Gaussian\n  mean = 0\n  standard deviation = 0.5\n");
    EXPECT_EQ(r.err, "");
    // Stops here on failure, since the next call opens the output file.
    ASSERT_EQ(r.status, 0);
    ExpectOutputKeepsTheInput(dimension, in, out);
  }

  quarntest::TempDir m_Dir;
};

TEST_P(GrainerRealData, DimensionInferredFromTheFormat)
{
  RunAndCheck({}, GetParam().inferred);
}

TEST_P(GrainerRealData, DimensionGivenByTheOption)
{
  // No row has a natural dimension of 0, so this test never takes the branch for dimension 0.
  RunAndCheck({ "-d", std::to_string(GetParam().natural) }, GetParam().natural);
}

INSTANTIATE_TEST_SUITE_P(EveryFile, GrainerRealData, ::testing::ValuesIn(RealFiles));
} // namespace
