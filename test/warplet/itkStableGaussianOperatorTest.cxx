// The smoothing kernel at every variance: GaussianOperator's own coefficients
// wherever they are finite, and the same discrete Gaussian where they overflow.
#include "itkStableGaussianOperator.h"

#include "gtest/gtest.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
template <typename TOperator>
TOperator
Build(double variance, unsigned int maximumKernelWidth)
{
  TOperator gaussian;
  gaussian.SetDirection(0);
  gaussian.SetVariance(variance);
  gaussian.SetMaximumError(0.001);
  gaussian.SetMaximumKernelWidth(maximumKernelWidth);
  gaussian.CreateDirectional();
  return gaussian;
}

using ITKOperator = itk::GaussianOperator<float, 1>;
using StableOperator = itk::StableGaussianOperator<float, 1>;

/** e^-t I_n(t) for n = 0 .. last, normalised over -last .. last. The periodic trapezoid
 * rule for (1/2 pi) times the integral of e^(t (cos u - 1)) cos(n u) over a period is
 * exact but for the aliases at n +- M, far outside the kernel for this M. */
std::vector<long double>
DiscreteGaussian(double t, unsigned int last)
{
  const unsigned int       m = 2 * (last + static_cast<unsigned int>(40.0 * std::sqrt(t))) + 64;
  std::vector<long double> sums(last + 1, 0.0L);
  for (unsigned int j = 0; j < m; ++j)
  {
    const long double u = 2.0L * M_PIl * j / m;
    const long double half = std::sin(u / 2);
    const long double w = std::exp(-2.0L * t * half * half);
    for (unsigned int n = 0; n <= last && w > 0.0L; ++n)
    {
      sums[n] += w * std::cos(n * u);
    }
  }
  long double total = sums[0];
  for (unsigned int n = 1; n <= last; ++n)
  {
    total += 2.0L * sums[n];
  }
  for (auto & s : sums)
  {
    s /= total;
  }
  return sums;
}

/** The half kernel of an operator: centre first. */
template <typename TOperator>
std::vector<float>
Half(const TOperator & gaussian)
{
  const unsigned int radius = gaussian.GetRadius(0);
  std::vector<float> half;
  for (unsigned int n = 0; n <= radius; ++n)
  {
    half.push_back(gaussian[radius + n]);
    EXPECT_EQ(gaussian[radius + n], gaussian[radius - n]) << "symmetric at " << n;
  }
  return half;
}

/** Every coefficient within float rounding of the reference. */
void
ExpectFloatRoundingOf(const std::vector<long double> & reference, const std::vector<float> & actual)
{
  ASSERT_EQ(reference.size(), actual.size());
  for (std::size_t n = 0; n < actual.size(); ++n)
  {
    EXPECT_NEAR(actual[n], static_cast<double>(reference[n]),
                2.0 * std::numeric_limits<float>::epsilon() * static_cast<double>(reference[n]))
      << "coefficient " << n;
  }
}

// Widths: cut far inside the kernel, about at its end, and never.
const unsigned int widths[] = { 5, 40, 5000 };

TEST(StableGaussianOperator, TakesGaussianOperatorsCoefficientsWhereverTheyAreFinite)
{
  itk::Object::SetGlobalWarningDisplay(false);
  for (const double variance : { 0.5, 16.0, 100.0, 400.0, 676.0, 709.7 })
  {
    for (const unsigned int width : widths)
    {
      SCOPED_TRACE("variance " + std::to_string(variance) + ", width " + std::to_string(width));
      const auto expected = Build<ITKOperator>(variance, width);
      const auto actual = Build<StableOperator>(variance, width);
      ASSERT_TRUE(std::isfinite(expected[expected.GetRadius(0)]));
      ASSERT_EQ(actual.Size(), expected.Size());
      for (unsigned int i = 0; i < actual.Size(); ++i)
      {
        EXPECT_EQ(actual[i], expected[i]) << i;
      }
    }
  }
}

TEST(StableGaussianOperator, IsTheDiscreteGaussianWhereGaussianOperatorOverflows)
{
  itk::Object::SetGlobalWarningDisplay(false);
  // 729 is the variance of the program's smoothing 27, the first whole one past the crossover.
  for (const double variance : { 709.8, 729.0, 1.0e4, 1.0e5 })
  {
    for (const unsigned int width : widths)
    {
      SCOPED_TRACE("variance " + std::to_string(variance) + ", width " + std::to_string(width));
      const auto overflowing = Build<ITKOperator>(variance, width);
      EXPECT_TRUE(std::isnan(overflowing[overflowing.GetRadius(0)]));

      const std::vector<float> half = Half(Build<StableOperator>(variance, width));
      // The maximum error leaves a tail of 0.001, about 3.29 standard deviations out.
      const double untruncated = 3.29 * std::sqrt(variance);
      EXPECT_NEAR(half.size() - 1.0, std::min<double>(width, untruncated), 0.02 * untruncated + 1.0);
      ExpectFloatRoundingOf(DiscreteGaussian(variance, half.size() - 1), half);
    }
  }
}

TEST(StableGaussianOperator, ExpansionMeetsTheKernelOfGaussianOperatorWhereThatIsAccurate)
{
  // Where GaussianOperator's Bessel functions are accurate, its coefficients are the
  // reference kernel to float rounding ...
  for (const double variance : { 1.0, 4.0, 10.0 })
  {
    SCOPED_TRACE("variance " + std::to_string(variance));
    const std::vector<float> half = Half(Build<ITKOperator>(variance, 5000));
    ExpectFloatRoundingOf(DiscreteGaussian(variance, half.size() - 1), half);
  }
  // ... and below the crossover the expansion is that same kernel already.
  for (const double variance : { 300.0, 709.7 })
  {
    SCOPED_TRACE("variance " + std::to_string(variance));
    StableOperator           gaussian = Build<StableOperator>(variance, 5000);
    const std::vector<double> kernel = gaussian.GenerateLargeVarianceCoefficients();
    const std::size_t         radius = kernel.size() / 2;
    const auto                reference = DiscreteGaussian(variance, radius);
    for (std::size_t n = 0; n <= radius; ++n)
    {
      EXPECT_NEAR(kernel[radius + n], static_cast<double>(reference[n]), 1e-10 * static_cast<double>(reference[n])) << n;
    }
  }
}

TEST(StableGaussianOperator, AVarianceFarBeyondTheDomainGivesAnEvenKernelOverTheMaximumWidth)
{
  itk::Object::SetGlobalWarningDisplay(false);
  // The program's largest smoothing, 2147483647 voxels, on an axis of 8.
  for (const double variance : { 4.6116860141324206e18, std::numeric_limits<double>::infinity() })
  {
    const std::vector<float> half = Half(Build<StableOperator>(variance, 8));
    ASSERT_EQ(half.size(), 9u);
    for (const float c : half)
    {
      EXPECT_FLOAT_EQ(c, 1.0f / 17.0f);
    }
  }
}
} // namespace
