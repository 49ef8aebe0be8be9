// The noise itself, by statistics of the program's output on constant images,
// and what the output file keeps of the input.
#include "QuarnTestSupport.h"
#include "GrainerTestImages.h"
#include "ReadWriteData.h"

#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIterator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
using grainertest::ComponentTypeOf;
using grainertest::ExpectSameGeometry;

template <unsigned int D>
using ImageType = itk::Image<float, D>;

/** About 2^18 pixels in every dimension, with a geometry that is not the default. */
template <unsigned int D>
typename ImageType<D>::Pointer
MakeConstantImage(float value)
{
  typename ImageType<D>::SizeType size;
  const unsigned int              sides[3] = { 512, 64, 23 };
  // Defined for D of 2 to 4, which index the table from 0 to 2: 512^2 and 64^3 are both 262144
  // pixels, 23^4 is 279841.
  size.Fill(sides[D - 2]);
  auto image = ImageType<D>::New();
  image->SetRegions(size);
  typename ImageType<D>::PointType     origin;
  typename ImageType<D>::SpacingType   spacing;
  typename ImageType<D>::DirectionType direction;
  direction.SetIdentity();
  for (unsigned int d = 0; d < D; ++d)
  {
    // Gives origins 1.5, -0.5, -2.5, -4.5 and spacings 0.5, 0.75, 1, 1.25, so swapped axes show in
    // the geometry check.
    origin[d] = 1.5 - 2.0 * d;
    spacing[d] = 0.5 + 0.25 * d;
  }
  // A rotation of 30 degrees in the first plane.
  direction[0][0] = std::cos(M_PI / 6);
  // The two sines differ in sign, so a direction matrix written or read transposed would not
  // match.
  direction[0][1] = -std::sin(M_PI / 6);
  direction[1][0] = std::sin(M_PI / 6);
  direction[1][1] = std::cos(M_PI / 6);
  image->SetOrigin(origin);
  image->SetSpacing(spacing);
  image->SetDirection(direction);
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

struct Statistics
{
  double       mean = 0;
  double       variance = 0;
  unsigned int count = 0;
};

// Takes the mean of the squares less the square of the mean: for pixels 1 and 3 that is 5 - 4 = 1.
// The divisor is the pixel count, not one less, and an image with no pixels gives NaN. Sums are
// kept in double because a float total of 2^18 pixels would lose low digits.
template <unsigned int D>
Statistics
Measure(const ImageType<D> * image)
{
  Statistics s;
  double     sum = 0;
  double     sumOfSquares = 0;
  for (itk::ImageRegionConstIterator<ImageType<D>> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    sum += it.Get();
    sumOfSquares += static_cast<double>(it.Get()) * it.Get();
    ++s.count;
  }
  s.mean = sum / s.count;
  s.variance = sumOfSquares / s.count - s.mean * s.mean;
  return s;
}

// Compares floats exactly, so it suits values that are stored unchanged, not computed ones. The
// cast comes before the division, which would otherwise truncate to 0 or 1.
template <unsigned int D>
double
FractionEqualTo(const ImageType<D> * image, float value)
{
  unsigned int n = 0;
  unsigned int all = 0;
  for (itk::ImageRegionConstIterator<ImageType<D>> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it, ++all)
  {
    n += it.Get() == value;
  }
  return static_cast<double>(n) / all;
}

// Writes a constant image to a temporary directory, runs the program on it and reads the result
// back. With a constant input, the spread in the output comes from the noise alone, which is what
// the bounds in the tests rely on.
template <typename TDimension>
class GrainerNoise : public ::testing::Test
{
protected:
  static constexpr unsigned int D = TDimension::value;

  /** Runs the program with the model on a constant image; the output read back. */
  typename ImageType<D>::Pointer
  Run(float value, const std::string & model)
  {
    m_Input = MakeConstantImage<D>(value);
    const std::string in = m_Dir.File("in.nii");
    const std::string out = m_Dir.File("out.nii.gz");
    Quarn::WriteImage<ImageType<D>>(m_Input, in.c_str());
    const auto r = quarntest::RunProgram(QUARN_GRAINER_EXE, { "-d", std::to_string(D), "-i", in, "-n", model, "-o", out });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(ComponentTypeOf(out), itk::IOComponentEnum::FLOAT);
    // Against the input as the file holds it: NIfTI keeps no fourth origin.
    typename ImageType<D>::Pointer input;
    typename ImageType<D>::Pointer output;
    Quarn::LoadImage<ImageType<D>>(input, in.c_str());
    Quarn::LoadImage<ImageType<D>>(output, out.c_str());
    // If either pointer is null, the geometry check is skipped and the output goes back as it is,
    // which is why each test asserts the result before measuring it.
    if (input && output)
    {
      ExpectSameGeometry<ImageType<D>>(input, output);
    }
    return output;
  }

  quarntest::TempDir             m_Dir;
  typename ImageType<D>::Pointer m_Input;
};

using Dimensions =
  ::testing::Types<std::integral_constant<unsigned int, 2>, std::integral_constant<unsigned int, 3>,
                   std::integral_constant<unsigned int, 4>>;
TYPED_TEST_SUITE(GrainerNoise, Dimensions);

// Bounds are more than six standard errors wide for about 2^18 pixels.
TYPED_TEST(GrainerNoise, AdditiveGaussianHasTheGivenMeanAndDeviation)
{
  const auto out = this->Run(100.0f, "AdditiveGaussian[10,2]");
  ASSERT_TRUE(out);
  const Statistics s = Measure<TestFixture::D>(out);
  // The input's 100 plus the noise mean of 10. One standard error of the mean is 2 / 512, about
  // 0.004, so 0.03 allows some seven of them.
  EXPECT_NEAR(s.mean, 110.0, 0.03);
  EXPECT_NEAR(std::sqrt(s.variance), 2.0, 0.02);
}

TYPED_TEST(GrainerNoise, AdditiveGaussianDefaultsToUnitDeviationAroundTheInput)
{
  const auto out = this->Run(-3.0f, "additivegaussian");
  ASSERT_TRUE(out);
  const Statistics s = Measure<TestFixture::D>(out);
  EXPECT_NEAR(s.mean, -3.0, 0.015);
  EXPECT_NEAR(std::sqrt(s.variance), 1.0, 0.01);
}

TYPED_TEST(GrainerNoise, SaltAndPepperSetsTheGivenValuesAtTheGivenRate)
{
  const auto out = this->Run(100.0f, "SaltAndPepper[0.1,255,-5]");
  ASSERT_TRUE(out);
  const double salt = FractionEqualTo<TestFixture::D>(out, 255.0f);
  const double pepper = FractionEqualTo<TestFixture::D>(out, -5.0f);
  const double kept = FractionEqualTo<TestFixture::D>(out, 100.0f);
  // The probability 0.1 is the total rate, shared equally: 0.05 salt and 0.05 pepper. One standard
  // error is sqrt(0.05 * 0.95) / 512, about 0.0004.
  EXPECT_NEAR(salt, 0.05, 0.003);
  EXPECT_NEAR(pepper, 0.05, 0.003);
  // Sums to one only when no pixel holds a fourth value.
  EXPECT_DOUBLE_EQ(salt + pepper + kept, 1.0);
}

TYPED_TEST(GrainerNoise, SaltAndPepperDefaultsToTheExtremeFloatsAtOnePercent)
{
  const auto out = this->Run(7.0f, "SaltAndPepper");
  ASSERT_TRUE(out);
  const double salt = FractionEqualTo<TestFixture::D>(out, std::numeric_limits<float>::max());
  const double pepper = FractionEqualTo<TestFixture::D>(out, std::numeric_limits<float>::lowest());
  const double kept = FractionEqualTo<TestFixture::D>(out, 7.0f);
  EXPECT_NEAR(salt, 0.005, 0.001);
  EXPECT_NEAR(pepper, 0.005, 0.001);
  EXPECT_DOUBLE_EQ(salt + pepper + kept, 1.0);
}

TYPED_TEST(GrainerNoise, ShotNoiseIsPoissonOverTheScale)
{
  // Scale 1 draws true Poisson counts; scale 4 takes the normal approximation.
  const auto unit = this->Run(20.0f, "Shot");
  ASSERT_TRUE(unit);
  const Statistics s1 = Measure<TestFixture::D>(unit);
  // A Poisson count has a variance equal to its mean, hence 20 for both.
  EXPECT_NEAR(s1.mean, 20.0, 0.06);
  EXPECT_NEAR(s1.variance, 20.0, 0.5);
  for (itk::ImageRegionConstIterator<ImageType<TestFixture::D>> it(unit, unit->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    ASSERT_EQ(it.Get(), std::round(it.Get())) << "a count of scale 1 is whole";
  }

  const auto scaled = this->Run(20.0f, "Shot[4]");
  ASSERT_TRUE(scaled);
  const Statistics s4 = Measure<TestFixture::D>(scaled);
  EXPECT_NEAR(s4.mean, 20.0, 0.03);
  // The count is drawn around 20 * 4 = 80 and divided by 4: the mean returns to 20, and the
  // variance becomes 80 / 16 = 5.
  EXPECT_NEAR(s4.variance, 20.0 / 4, 0.15);
}

TYPED_TEST(GrainerNoise, SpeckleIsMultiplicativeWithUnitMean)
{
  // 0.01: 1/sigma^2 = 10^4 exponential variates per pixel in ITK's filter; one gamma
  // draw of bounded cost here.
  for (const double sigma : { 0.5, 0.01 })
  {
    SCOPED_TRACE(sigma);
    // to_string writes six decimals, enough for 0.5 and 0.01, but a deviation such as 1e-10 would
    // turn into 0.000000.
    const auto out = this->Run(100.0f, "Speckle[" + std::to_string(sigma) + "]");
    ASSERT_TRUE(out);
    const Statistics s = Measure<TestFixture::D>(out);
    // Tolerances scale with sigma because the spread itself is 100 * sigma: at 0.5 the mean may be
    // off by 0.7, at 0.01 by 0.014.
    EXPECT_NEAR(s.mean, 100.0, 1.4 * sigma);
    EXPECT_NEAR(std::sqrt(s.variance), 100.0 * sigma, 2.0 * sigma);
  }
}

TYPED_TEST(GrainerNoise, SpeckleOfNoDeviationLeavesTheImageAsItIs)
{
  // Below float precision, a deviation gives back the input as well.
  for (const char * model : { "Speckle[0]", "Speckle[1e-10]", "Speckle[1e-30]" })
  {
    const auto out = this->Run(37.25f, model);
    ASSERT_TRUE(out);
    // 37.25 has an exact float form, so equality is a fair check. The square of 1e-30 is 1e-60,
    // far below the smallest float, so the models include a deviation whose variance a float can't
    // hold.
    EXPECT_EQ(FractionEqualTo<TestFixture::D>(out, 37.25f), 1.0) << model;
  }
}

TEST(GrainerOutput, SixteenBitIntegerInputGivesFloatOutputWithItsGeometry)
{
  quarntest::TempDir dir;
  const std::string  in = quarntest::DataFile("real/anatomical.nii");
  const std::string  out = dir.File("out.nii");
  ASSERT_EQ(ComponentTypeOf(in), itk::IOComponentEnum::SHORT);
  const auto r = quarntest::RunProgram(QUARN_GRAINER_EXE, { "-i", in, "-n", "Shot", "-o", out });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ComponentTypeOf(out), itk::IOComponentEnum::FLOAT);
  ImageType<3>::Pointer input;
  ImageType<3>::Pointer output;
  Quarn::LoadImage<ImageType<3>>(input, in.c_str());
  Quarn::LoadImage<ImageType<3>>(output, out.c_str());
  ASSERT_TRUE(input && output);
  ExpectSameGeometry<ImageType<3>>(input, output);
}

TEST(GrainerOutput, NothingIsWrittenWithoutAPlainOutputName)
{
  quarntest::TempDir dir;
  const std::string  in = quarntest::DataFile("real/anatomical.nii");
  const std::string  out = dir.File("out.nii");
  const std::vector<std::vector<std::string>> runs = {
    { "-i", in, "-n", "Shot", "-o", "[" + out + "]" }, // bracket parameters
    { "-i", in, "-n", "Shot" },                       // no output option
    { "-i", in, "-o", out },                          // no model
    { "-i", in, "-n", "Gauss", "-o", out },           // unknown model
    { "-i", in, "-n", "Shot[0]", "-o", out },         // parameters outside the model's domain
    { "-i", in, "-n", "SaltAndPepper[2]", "-o", out },
    { "-i", in, "-n", "Speckle[-1]", "-o", out },
  };
  // Entries pair with runs by index, so both lists must grow together. The first two runs succeed
  // with status 0 although they write no file; the other five are refused with 1. None may print
  // anything.
  const int statuses[] = { 0, 0, 1, 1, 1, 1, 1 };
  for (std::size_t i = 0; i < runs.size(); ++i)
  {
    const auto r = quarntest::RunProgram(QUARN_GRAINER_EXE, runs[i]);
    EXPECT_EQ(r.status, statuses[i]) << i;
    EXPECT_EQ(r.out + r.err, "") << i;
    EXPECT_FALSE(quarntest::FileExists(out)) << i;
  }
}
} // namespace
