// The gamma draw of bounded cost: the distribution of ITK's speckle filter by its
// first three moments, at shapes above and below 1, and no noise at deviation 0.
#include "itkFastSpeckleNoiseImageFilter.h"

#include "gtest/gtest.h"

#include <cmath>
#include <sstream>

namespace
{
using ImageType = itk::Image<float, 2>;

ImageType::Pointer
Constant(float value)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType{ { 512, 512 } });
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

ImageType::Pointer
Speckle(ImageType * input, double standardDeviation)
{
  auto filter = itk::FastSpeckleNoiseImageFilter<ImageType>::New();
  filter->SetInput(input);
  filter->SetStandardDeviation(standardDeviation);
  filter->Update();
  return filter->GetOutput();
}

TEST(FastSpeckleNoiseImageFilter, DrawsGammaOfMeanOneAndTheGivenDeviation)
{
  // Gamma(1/s^2, s^2): mean 1, deviation s, skewness 2 s. Bounds are more than five
  // standard errors wide for 2^18 pixels.
  const struct
  {
    double sigma;
    double deviationTolerance;
    double skewnessTolerance;
  } cases[] = {
    { 0.01, 0.0001, 0.03 }, // shape 10^4: ITK's filter would sum 10^4 variates
    { 0.25, 0.002, 0.05 },  // shape 16
    { 0.5, 0.004, 0.1 },    // shape 4
    { 1.0, 0.015, 0.3 },    // shape 1: exponential
    { 1.5, 0.04, 0.0 },     // shape 0.44: the boosted draw; its skewness varies too much to test
  };
  const auto input = Constant(1.0f);
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.sigma);
    const auto            out = Speckle(input, c.sigma);
    const float *         p = out->GetBufferPointer();
    const std::size_t     n = out->GetBufferedRegion().GetNumberOfPixels();
    double                sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
      ASSERT_GE(p[i], 0.0f);
      sum += p[i];
    }
    const double mean = sum / n;
    double       m2 = 0.0;
    double       m3 = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
      const double d = p[i] - mean;
      m2 += d * d;
      m3 += d * d * d;
    }
    m2 /= n;
    m3 /= n;
    EXPECT_NEAR(mean, 1.0, 5.0 * c.sigma / std::sqrt(double(n)));
    EXPECT_NEAR(std::sqrt(m2), c.sigma, c.deviationTolerance);
    if (c.skewnessTolerance > 0.0)
    {
      EXPECT_NEAR(m3 / std::pow(m2, 1.5), 2.0 * c.sigma, c.skewnessTolerance);
    }
  }
}

TEST(FastSpeckleNoiseImageFilter, DeviationZeroLeavesEveryPixelAndRunsInPlace)
{
  const auto    input = Constant(-3.5f);
  const float * buffer = input->GetBufferPointer();
  auto          filter = itk::FastSpeckleNoiseImageFilter<ImageType>::New();
  filter->SetInput(input);
  filter->SetStandardDeviation(0.0);
  filter->InPlaceOn();
  filter->Update();
  const ImageType * out = filter->GetOutput();
  EXPECT_EQ(out->GetBufferPointer(), buffer);
  for (std::size_t i = 0; i < out->GetBufferedRegion().GetNumberOfPixels(); ++i)
  {
    ASSERT_EQ(out->GetBufferPointer()[i], -3.5f) << i;
  }
}

TEST(FastSpeckleNoiseImageFilter, PrintsItsDeviation)
{
  auto filter = itk::FastSpeckleNoiseImageFilter<ImageType>::New();
  filter->SetStandardDeviation(0.125);
  std::ostringstream printed;
  filter->Print(printed);
  EXPECT_NE(printed.str().find("StandardDeviation: 0.125\n"), std::string::npos) << printed.str();
  EXPECT_STREQ(filter->GetNameOfClass(), "FastSpeckleNoiseImageFilter");
}
} // namespace
