// The exponential source on small in-memory domains. A source whose generator is
// re-seeded is replayed by an independent reckoning of the impulse field; a large
// spacing keeps the exponentiation at zero compositions, so the field before
// smoothing can be compared voxel for voxel.
#include "itkSimulatedExponentialDisplacementFieldSource.h"
#include "quarnExponentialFieldReference.h"

#include "itkBinaryBallStructuringElement.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace
{
// Seeds the source, runs it and compares its output with a field worked out here from a second
// generator given the same seed. They can agree because both draw in the same order: component by
// component, for each impulse first the index along each axis and then its value. MakeSource and
// ExpectedImpulseField therefore have to be given the same size, impulse count, radius and seed,
// and the noise deviation 3.0 set in the one must be passed to the other. Further tests cover zero
// impulses, smoothing, a domain that is all border, and refused runs, where a later replay shows
// whether the generator had been used.
template <unsigned int D>
using FieldType = itk::Image<itk::Vector<float, D>, D>;
template <unsigned int D>
using Source = itk::SimulatedExponentialDisplacementFieldSource<FieldType<D>>;

template <unsigned int D>
using SeededSource = quarntest::Seeded<Source<D>>;

template <unsigned int D>
typename SeededSource<D>::Pointer
MakeSource(const itk::Size<D> & size, unsigned int impulses, unsigned int radius, bool boundary, uint32_t seed)
{
  auto source = SeededSource<D>::New();
  source->SetOutputSize(size);
  source->SetOutputSpacing(itk::Vector<double, D>(1000.0));
  itk::Point<double, D> origin;
  for (unsigned int d = 0; d < D; ++d)
  {
    origin[d] = 7.0 - 2.0 * d;
  }
  source->SetOutputOrigin(origin);
  source->SetNumberOfRandomPoints(impulses);
  source->SetDilationRadius(radius);
  source->SetEnforceStationaryBoundary(boundary);
  source->SetSmoothingStandardDeviation(0.0);
  source->SetDisplacementNoiseStandardDeviation(itk::FixedArray<double, D>(3.0));
  source->SetSeed(seed);
  return source;
}

// The impulse field the source should make from the generator's draws: per
// component, the largest positive impulse whose ball covers a voxel minus the
// largest magnitude of the negative ones.
template <unsigned int D>
std::vector<std::vector<float>>
ExpectedImpulseField(const itk::Size<D> & size, unsigned int impulses, unsigned int radius, double sigma, uint32_t seed)
{
  auto generator = itk::Statistics::MersenneTwisterRandomVariateGenerator::New();
  generator->SetSeed(seed);

  itk::BinaryBallStructuringElement<double, D> ball;
  ball.SetRadius(radius);
  ball.CreateStructuringElement();

  const itk::ImageRegion<D>         region(size);
  std::vector<std::vector<float>> field(D);
  // The generator is not seeded again between components, so the draws for component 1 follow
  // those of component 0.
  for (unsigned int d = 0; d < D; ++d)
  {
    std::map<itk::IndexValueType, std::pair<itk::Index<D>, double>> positive, negative;
    for (unsigned int i = 0; i < impulses; ++i)
    {
      itk::Index<D> index;
      for (unsigned int k = 0; k < D; ++k)
      {
        // The bound is inclusive, so 15 voxels give indices 0 to 14. A size of 0 would wrap around
        // here, so each axis needs at least one voxel.
        index[k] = generator->GetIntegerVariate(static_cast<uint32_t>(size[k] - 1));
      }
      // GetNormalVariate takes the variance: sigma 3 is passed as 9.
      const double value = generator->GetNormalVariate(0.0, sigma * sigma);
      itk::IndexValueType key = 0;
      // Counts axis 0 fastest: index (3, 2) in a 15 x 12 domain gives 2 * 15 + 3 = 33. The counter
      // is signed so that it can pass below 0 and end the loop.
      for (int k = D - 1; k >= 0; --k)
      {
        key = key * static_cast<itk::IndexValueType>(size[k]) + index[k];
      }
      // A later impulse on the same voxel replaces the earlier one of its sign.
      (value > 0 ? positive : negative)[key] = { index, std::abs(value) };
    }
    auto largestCovering = [&](const auto & impulsesOfOneSign, const itk::Index<D> & at) {
      double largest = 0.0;
      for (const auto & entry : impulsesOfOneSign)
      {
        itk::Offset<D> offset = at - entry.second.first;
        bool           inside = true;
        for (unsigned int k = 0; k < D; ++k)
        {
          // The ball has entries only for offsets within the radius along each axis, so this test
          // has to come before ball[offset] is read.
          inside = inside && std::abs(offset[k]) <= static_cast<long>(radius);
        }
        if (inside && ball[offset] > 0.0)
        {
          largest = std::max(largest, entry.second.second);
        }
      }
      return largest;
    };
    field[d].resize(region.GetNumberOfPixels());
    for (itk::SizeValueType n = 0; n < region.GetNumberOfPixels(); ++n)
    {
      itk::Index<D>      at;
      itk::SizeValueType rest = n;
      for (unsigned int k = 0; k < D; ++k)
      {
        // Undoes the key above: n = 33 gives 33 % 15 = 3 and 33 / 15 = 2, so index (3, 2). Region
        // iterators walk in the same order, which lets CheckAgainstReplay pair values by a running
        // count.
        at[k] = static_cast<itk::IndexValueType>(rest % size[k]);
        rest /= size[k];
      }
      // Opposite signs are dilated apart and then subtracted: a 4 and a -2.5 covering one voxel
      // give 1.5. Rounding to float comes last, as the output is compared exactly.
      field[d][n] = static_cast<float>(largestCovering(positive, at) - largestCovering(negative, at));
    }
  }
  return field;
}

template <unsigned int D>
bool
OnBorder(const itk::Index<D> & index, const itk::Size<D> & size)
{
  for (unsigned int k = 0; k < D; ++k)
  {
    // With one or two voxels along an axis, each index on it is a border index.
    if (index[k] == 0 || index[k] == static_cast<long>(size[k]) - 1)
    {
      return true;
    }
  }
  return false;
}

template <unsigned int D>
void
CheckAgainstReplay(const itk::Size<D> & size, unsigned int impulses, unsigned int radius, bool boundary)
{
  // Gives a different seed to each of the four settings used: 40 impulses with radius 0 or 2 and
  // boundary off or on yield 20520 to 20523.
  const uint32_t seed = 20240 + radius + 7 * impulses + (boundary ? 1 : 0);
  auto           source = MakeSource<D>(size, impulses, radius, boundary, seed);
  source->Update();
  const FieldType<D> * output = source->GetOutput();
  // Must stop here on failure, since the loop reads expected[d][n] for each voxel of the output
  // and a larger output would run past its end.
  ASSERT_EQ(output->GetLargestPossibleRegion(), itk::ImageRegion<D>(size));
  EXPECT_EQ(output->GetOrigin(), source->GetOutputOrigin());
  EXPECT_EQ(output->GetSpacing(), source->GetOutputSpacing());

  const auto expected = ExpectedImpulseField<D>(size, impulses, radius, 3.0, seed);
  unsigned int mismatches = 0, nonZeroBorder = 0, overlapVoxels = 0;
  itk::SizeValueType n = 0;
  for (itk::ImageRegionConstIteratorWithIndex<FieldType<D>> it(output, output->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it, ++n)
  {
    const bool border = OnBorder<D>(it.GetIndex(), size);
    for (unsigned int d = 0; d < D; ++d)
    {
      const float want = (boundary && border) ? 0.0f : expected[d][n];
      if (it.Get()[d] != want)
      {
        ++mismatches;
      }
      nonZeroBorder += (border && it.Get()[d] != 0.0f) ? 1 : 0;
      // Counts the non-zero values expected, per component, whether or not balls overlap there.
      overlapVoxels += (expected[d][n] != 0.0f) ? 1 : 0;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // Guards against a pass in which two all-zero fields are compared.
  EXPECT_GT(overlapVoxels, 0u);
  if (boundary)
  {
    EXPECT_EQ(nonZeroBorder, 0u);
  }
  else
  {
    // Enough impulses that some lie near the border.
    EXPECT_GT(nonZeroBorder, 0u);
  }
}

TEST(SimulatedExponentialDisplacementFieldSource, ImpulsesAreDilatedByTheirMaximum)
{
  // Many impulses in a small domain: balls overlap, so a sum would differ from
  // the maximum; radius 0 keeps single voxels.
  for (const bool boundary : { false, true })
  {
    for (const unsigned int radius : { 0u, 2u })
    {
      SCOPED_TRACE(std::string(boundary ? "boundary on" : "boundary off") + ", radius " + std::to_string(radius));
      CheckAgainstReplay<2>(itk::Size<2>({ { 15, 12 } }), 40, radius, boundary);
      CheckAgainstReplay<3>(itk::Size<3>({ { 9, 8, 7 } }), 40, radius, boundary);
    }
  }
}

TEST(SimulatedExponentialDisplacementFieldSource, NoImpulsesGiveTheZeroField)
{
  auto source = MakeSource<3>(itk::Size<3>({ { 6, 5, 4 } }), 0, 5, false, 1);
  // Replaces the large spacing, and the next line turns smoothing on, so the zero field also has
  // to come through these settings as exactly zero.
  source->SetOutputSpacing(itk::Vector<double, 3>(1.0));
  source->SetSmoothingStandardDeviation(2.0);
  source->Update();
  EXPECT_EQ(source->GetOutput()->GetLargestPossibleRegion().GetSize(), (itk::Size<3>{ { 6, 5, 4 } }));
  for (itk::ImageRegionConstIteratorWithIndex<FieldType<3>> it(source->GetOutput(),
                                                                source->GetOutput()->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    ASSERT_EQ(it.Get().GetNorm(), 0.0) << it.GetIndex();
  }
}

template <unsigned int D>
std::vector<float>
Values(const FieldType<D> * field)
{
  const float * begin = field->GetBufferPointer()->GetDataPointer();
  // The vectors lie one after another in memory, so component d of voxel n is at D * n + d. The
  // copy stays valid after the source is gone.
  return std::vector<float>(begin, begin + D * field->GetLargestPossibleRegion().GetNumberOfPixels());
}

TEST(SimulatedExponentialDisplacementFieldSource, SmoothingIsSkippedOnlyForZeroAndNaN)
{
  const itk::Size<2> size{ { 16, 14 } };
  auto               run = [&](double smoothing) {
    auto source = MakeSource<2>(size, 30, 1, false, 99);
    source->SetSmoothingStandardDeviation(smoothing);
    source->Update();
    return Values<2>(source->GetOutput());
  };
  const auto impulses = run(0.0);
  EXPECT_EQ(run(std::numeric_limits<double>::quiet_NaN()), impulses);
  const auto smoothed = run(1.0);
  EXPECT_NE(smoothed, impulses);
  // Only the square of the standard deviation is used.
  EXPECT_EQ(run(-1.0), smoothed);
}

TEST(SimulatedExponentialDisplacementFieldSource, ThinDomainWithBoundaryIsAllZero)
{
  // Along the second axis the only indices are 0 and 1, both on the border, so zeroing the
  // boundary leaves nothing.
  auto source = MakeSource<2>(itk::Size<2>({ { 9, 2 } }), 20, 1, true, 5);
  source->Update();
  for (const float v : Values<2>(source->GetOutput()))
  {
    ASSERT_EQ(v, 0.0f);
  }
}

// A source made with 10 impulses, radius 0 and seed 77 that has failed: not re-seeded,
// its next run replays the seed's draws only if the failure made none.
void
ExpectNoDrawsWereMade(SeededSource<2> * source)
{
  const itk::Size<2> size{ { 5, 4 } };
  source->SetOutputSize(size);
  source->Update();
  // These arguments repeat the settings of the failed source; one stray draw would shift the whole
  // sequence and change indices and values.
  const auto expected = ExpectedImpulseField<2>(size, 10, 0, 3.0, 77);
  const auto values = Values<2>(source->GetOutput());
  for (itk::SizeValueType n = 0; n < 20; ++n)
  {
    ASSERT_EQ(values[2 * n], expected[0][n]);
    ASSERT_EQ(values[2 * n + 1], expected[1][n]);
  }
}

TEST(SimulatedExponentialDisplacementFieldSource, EmptyDomainIsRejectedBeforeAnyDraw)
{
  auto source = MakeSource<2>(itk::Size<2>({ { 0, 4 } }), 10, 0, false, 77);
  EXPECT_THROW(source->Update(), itk::ExceptionObject);
  ExpectNoDrawsWereMade(source);
}

TEST(SimulatedExponentialDisplacementFieldSource, GenerationBeyondMemoryIsRefusedBeforeAnyDraw)
{
  // Far beyond any machine's memory: a terabyte and more of fields.
  const std::regex refusal("ITK ERROR: SimulatedExponentialDisplacementFieldSource\\(0x[0-9a-f]+\\): The exponential "
                           "field of 10 impulses per component over a domain of size \\[[0-9, ]+\\] would need about "
                           "[0-9.e+]+ GB of memory, more than the [0-9.e+]+ GB this process may use\\.");
  // One field of 10^12 voxels with two 4-byte floats alone takes 8 * 10^12 bytes.
  auto source2 = MakeSource<2>(itk::Size<2>({ { 1000000, 1000000 } }), 10, 0, false, 77);
  auto source3 = MakeSource<3>(itk::Size<3>({ { 4096, 4096, 4096 } }), 10, 0, false, 77);
  for (itk::ProcessObject * source : { static_cast<itk::ProcessObject *>(source2), static_cast<itk::ProcessObject *>(source3) })
  {
    // Left unchanged if nothing is thrown, so the match fails with a clear text.
    std::string description = "no exception";
    try
    {
      source->Update();
    }
    catch (const itk::ExceptionObject & e)
    {
      description = e.GetDescription();
    }
    EXPECT_TRUE(std::regex_match(description, refusal)) << description;
  }

  ExpectNoDrawsWereMade(source2);
}

} // namespace
