// The fast dilation and smoothing kernels against ITK's named filters, bit for bit.

#include "itkSimulatedExponentialDisplacementFieldKernels.h"
#include "quarnExponentialFieldReference.h"

#include "itkMersenneTwisterRandomVariateGenerator.h"
#include "itkSimulatedExponentialDisplacementFieldSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Holds the fast kernels of the exponential displacement field against references built from ITK's
// own filters, at three levels: the painted dilation, the smoothing pass along one axis, and the
// complete source. Each check feeds both paths the same input, taken from a table or from a
// generator with a fixed seed, and compares the resulting fields bit by bit. The tables choose the
// sizes and radii where the paths could part: single-voxel axes, balls and kernels wider than the
// domain, repeated draws and no draws at all. Because the seeds are fixed, a failure can be
// repeated.
template <unsigned int D>
using Field = itk::Image<itk::Vector<float, D>, D>;

// An impulse at one voxel. Its sign decides whether it goes into the positive or the negative
// image, where only its magnitude is stored.
template <unsigned int D>
struct Draw
{
  itk::Index<D> index;
  double        value;
};

template <unsigned int D>
struct DilationCase
{
  std::string          name;
  itk::Size<D>         size;
  unsigned int         radius;
  // The order matters: of several draws with the same sign on one voxel, the last one counts.
  std::vector<Draw<D>> draws;
};

template <unsigned int D>
typename Field<D>::Pointer
MakeField(const itk::Size<D> & size, float fill)
{
  auto field = Field<D>::New();
  field->SetRegions(size);
  typename Field<D>::SpacingType spacing;
  typename Field<D>::PointType   origin;
  for (unsigned int k = 0; k < D; ++k)
  {
    // Spacing 0.5, 1.5, 2.5 and origin 0, -3, -6 differ along each axis, so a result that mixes up
    // its axes or falls back to default geometry does not compare equal.
    spacing[k] = 0.5 + k;
    origin[k] = -3.0 * k;
  }
  field->SetSpacing(spacing);
  field->SetOrigin(origin);
  field->Allocate();
  typename Field<D>::PixelType v;
  v.Fill(fill);
  // Allocate leaves the voxels undefined, so the fill is needed even when the field is meant to be
  // zero.
  field->FillBuffer(v);
  return field;
}

template <unsigned int D>
typename Field<D>::Pointer
RandomField(const itk::Size<D> & size, uint32_t seed)
{
  auto field = MakeField<D>(size, 0.0f);
  auto random = itk::Statistics::MersenneTwisterRandomVariateGenerator::New();
  random->SetSeed(seed);
  itk::ImageRegionIterator<Field<D>> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    typename Field<D>::PixelType v;
    for (unsigned int j = 0; j < D; ++j)
    {
      // A few exact zeros and large values besides ordinary ones.
      const double u = random->GetVariateWithOpenRange();
      // About one component in ten is 0, one in twenty is scaled by 10000 and the rest are plain
      // normal variates. With such mixed magnitudes, rounding depends on the order of the
      // additions, so a kernel that sums in another order is likely to differ in its last bits.
      v[j] = static_cast<float>(u < 0.1 ? 0.0 : (u > 0.95 ? 1e4 * random->GetNormalVariate() : random->GetNormalVariate()));
    }
    it.Set(v);
  }
  return field;
}

// Equality of the bit patterns, so that a differently rounded sum cannot hide
// behind a tolerance.
template <unsigned int D>
::testing::AssertionResult
SameBits(const Field<D> * expected, const Field<D> * actual)
{
  // Comes first because the loop below reads both buffers up to the expected field's number of
  // voxels.
  if (expected->GetLargestPossibleRegion() != actual->GetLargestPossibleRegion())
  {
    return ::testing::AssertionFailure() << "regions differ";
  }
  const itk::SizeValueType n = expected->GetLargestPossibleRegion().GetNumberOfPixels();
  const auto *        e = expected->GetBufferPointer();
  const auto *        a = actual->GetBufferPointer();
  for (itk::SizeValueType v = 0; v < n; ++v)
  {
    // Compares all components of a voxel at once. Unlike ==, it tells 0.0 from -0.0 and accepts a
    // NaN that has the same bits on both sides.
    if (std::memcmp(&e[v], &a[v], sizeof(e[v])) != 0)
    {
      // The running offset is turned back into an index for the message: in a field of 5 by 5,
      // offset 7 is voxel [2, 1].
      return ::testing::AssertionFailure()
             << "first difference at voxel " << expected->ComputeIndex(v) << ": " << e[v] << " expected, " << a[v];
    }
  }
  return ::testing::AssertionSuccess();
}

template <unsigned int D>
void
CheckDilation(const DilationCase<D> & c)
{
  SCOPED_TRACE(c.name);
  // Supplies only the size and geometry for the impulse images; the results are written into other
  // fields.
  auto field = MakeField<D>(c.size, 0.0f);

  auto                positiveImage = quarntest::MakeImpulseImage(field.GetPointer());
  auto                negativeImage = quarntest::MakeImpulseImage(field.GetPointer());
  itk::ImpulseSet<D> positive(c.size);
  itk::ImpulseSet<D> negative(c.size);
  for (const auto & draw : c.draws)
  {
    // Zero is not greater than zero, so a draw of 0.0 takes the other branch and is stored as -0.0
    // among the negative impulses, where it replaces an earlier draw on the same voxel.
    if (draw.value > 0.0)
    {
      // SetPixel overwrites, so the last draw on a voxel stays. The impulse set receives the same
      // calls in the same order and has to end up with the same values.
      positiveImage->SetPixel(draw.index, draw.value);
      positive.Set(draw.index, draw.value);
    }
    else
    {
      negativeImage->SetPixel(draw.index, -draw.value);
      negative.Set(draw.index, -draw.value);
    }
  }

  itk::BinaryBallStructuringElement<double, D> ball;
  ball.SetRadius(c.radius);
  ball.CreateStructuringElement();
  // Made once from the ball and used for both signs and for each component, while the reference
  // filters receive only the radius.
  const itk::StructuringElementRuns<D> runs(ball);

  // The painted maxima equal the dilated image of each sign.
  const std::pair<const quarntest::RealImage<D> *, const itk::ImpulseSet<D> *> signs[] = {
    { positiveImage, &positive }, { negativeImage, &negative }
  };
  for (const auto & sign : signs)
  {
    auto                dilated = quarntest::DilateWithNamedFilter<D>(sign.first, c.radius);
    // Starts at zero, the value that voxels outside every ball must still have when they are
    // compared with the dilated image.
    std::vector<double> painted(field->GetLargestPossibleRegion().GetNumberOfPixels(), 0.0);
    itk::PaintImpulseMaxima(painted.data(), c.size, *sign.second, runs);
    const double * expected = dilated->GetBufferPointer();
    for (size_t v = 0; v < painted.size(); ++v)
    {
      // An exact comparison, but by value: here 0.0 and -0.0 count as equal, which SameBits would
      // not allow. The assertion stops at the first wrong voxel.
      ASSERT_EQ(expected[v], painted[v]) << "voxel " << dilated->ComputeIndex(v);
    }
  }

  // The component written from both signs equals the filters' difference; the
  // other components keep what they held.
  for (unsigned int d = 0; d < D; ++d)
  {
    // The fill of 7 exposes two mistakes: writing into another component changes its 7, and
    // skipping a voxel in component d leaves a 7 where the reference has its difference.
    auto expected = MakeField<D>(c.size, 7.0f);
    auto actual = MakeField<D>(c.size, 7.0f);
    quarntest::WriteDifferenceWithNamedFilters(expected.GetPointer(), d, positiveImage.GetPointer(),
                                               negativeImage.GetPointer(), c.radius);
    itk::WriteDilatedImpulseDifference(actual.GetPointer(), d, positive, negative, runs);
    EXPECT_TRUE(SameBits<D>(expected, actual)) << "component " << d;
  }
}

template <unsigned int D>
std::vector<Draw<D>>
RandomDraws(const itk::Size<D> & size, unsigned int count, uint32_t seed)
{
  auto random = itk::Statistics::MersenneTwisterRandomVariateGenerator::New();
  random->SetSeed(seed);
  std::vector<Draw<D>> draws;
  for (unsigned int i = 0; i < count; ++i)
  {
    Draw<D> draw;
    for (unsigned int k = 0; k < D; ++k)
    {
      // The upper bound is included in the draw, hence the - 1: a size of 23 gives indices 0 to
      // 22. The same voxel can be drawn more than once.
      draw.index[k] = random->GetIntegerVariate(static_cast<uint32_t>(size[k] - 1));
    }
    // The second argument is a variance, so these values have a standard deviation of 2.
    draw.value = random->GetNormalVariate(0.0, 4.0);
    draws.push_back(draw);
  }
  return draws;
}

TEST(ExponentialKernels, DilationByPaintingEqualsGrayscaleDilation2D)
{
  // In the case of later draws, voxel (4, 4) receives 5, then 1, then -2. The positive image keeps
  // 1 and the negative one 2, so the difference there is 1 - 2 = -1. In the overlapping case,
  // voxel (5, 5) holds an impulse of 1 but lies two voxels from the 3 at (7, 5), within radius 4,
  // and so becomes 3 in the positive image.
  const DilationCase<2> cases[] = {
    { "corners and edges", { { 12, 9 } }, 3, { { { { 0, 0 } }, 2.0 }, { { { 11, 8 } }, -1.5 }, { { { 0, 8 } }, 0.75 },
                                               { { { 11, 0 } }, -3.0 }, { { { 5, 0 } }, 1.25 } } },
    { "overlapping balls take the maximum",
      { { 15, 11 } },
      4,
      { { { { 5, 5 } }, 1.0 }, { { { 7, 5 } }, 3.0 }, { { { 6, 7 } }, 2.0 }, { { { 8, 6 } }, -1.0 }, { { { 9, 5 } }, -4.0 } } },
    { "later draw on a voxel replaces the earlier one, signs apart",
      { { 10, 10 } },
      2,
      { { { { 4, 4 } }, 5.0 }, { { { 4, 4 } }, 1.0 }, { { { 4, 4 } }, -2.0 }, { { { 6, 4 } }, -7.0 }, { { { 6, 4 } }, -0.5 } } },
    { "zero value goes to the negative image", { { 7, 6 } }, 1, { { { { 3, 3 } }, 0.0 }, { { { 3, 2 } }, -1.0 } } },
    { "radius 0 keeps single voxels", { { 8, 5 } }, 0, { { { { 0, 0 } }, 1.0 }, { { { 7, 4 } }, -2.0 }, { { { 3, 2 } }, 0.5 } } },
    { "radius larger than the domain", { { 6, 4 } }, 9, { { { { 1, 1 } }, 1.0 }, { { { 4, 2 } }, 2.0 }, { { { 5, 3 } }, -0.25 } } },
    { "axis of one voxel", { { 9, 1 } }, 2, { { { { 0, 0 } }, 1.0 }, { { { 6, 0 } }, -1.0 } } },
    { "no impulses", { { 5, 5 } }, 5, {} },
    { "dense random impulses", { { 23, 17 } }, 3, RandomDraws<2>({ { 23, 17 } }, 60, 11u) },
  };
  for (const auto & c : cases)
  {
    CheckDilation(c);
  }
}

TEST(ExponentialKernels, DilationByPaintingEqualsGrayscaleDilation3D)
{
  // The thin slab has one voxel along its last axis, so a ball of radius 3 is cut on both sides
  // there. The random case puts 80 draws into 13 * 11 * 9 = 1287 voxels, enough for balls of
  // radius 2 to overlap.
  const DilationCase<3> cases[] = {
    { "corners and faces",
      { { 9, 8, 7 } },
      3,
      { { { { 0, 0, 0 } }, 2.0 }, { { { 8, 7, 6 } }, -1.5 }, { { { 0, 7, 3 } }, 0.75 }, { { { 4, 4, 0 } }, -3.0 } } },
    { "overlapping balls take the maximum",
      { { 12, 12, 12 } },
      5,
      { { { { 5, 5, 5 } }, 1.0 }, { { { 7, 6, 5 } }, 3.0 }, { { { 6, 6, 8 } }, 2.0 }, { { { 4, 6, 6 } }, -1.0 },
        { { { 6, 4, 6 } }, -4.0 } } },
    { "radius 0 keeps single voxels", { { 4, 5, 6 } }, 0, { { { { 0, 0, 0 } }, 1.0 }, { { { 3, 4, 5 } }, -2.0 } } },
    { "radius larger than the domain", { { 5, 4, 3 } }, 7, { { { { 1, 1, 1 } }, 1.0 }, { { { 4, 3, 2 } }, -2.0 } } },
    { "thin slab", { { 10, 9, 1 } }, 3, { { { { 2, 2, 0 } }, 1.0 }, { { { 8, 1, 0 } }, -1.0 } } },
    { "dense random impulses", { { 13, 11, 9 } }, 2, RandomDraws<3>({ { 13, 11, 9 } }, 80, 12u) },
  };
  for (const auto & c : cases)
  {
    CheckDilation(c);
  }
}

struct SmoothingCase
{
  std::string  name;
  double       variance;
  unsigned int maximumKernelWidth; // 0: the size along the axis, as the source sets it
};

// A width of 0 caps the kernel at the size of the axis. The explicit 400 lets it stay far longer
// than the short axes, so that many of its samples fall beyond both ends of the domain.
const SmoothingCase smoothingCases[] = {
  { "narrow kernel", 0.5, 0 },
  { "kernel wider than the domain", 16.0, 0 },
  { "kernel wider than twice the domain", 60.0, 400 },
  { "the program's default variance", 100.0, 0 },
};

template <unsigned int D>
void
CheckSmoothing(const itk::Size<D> & size)
{
  // Kernels cut at the maximum width are wanted here; ITK warns about each.
  itk::Object::SetGlobalWarningDisplay(false);
  for (const auto & c : smoothingCases)
  {
    for (unsigned int k = 0; k < D; ++k)
    {
      SCOPED_TRACE(c.name + ", size " + std::to_string(size[0]) + "..., axis " + std::to_string(k));
      // The seed changes with the axis, so each pass smooths a different field.
      auto         input = RandomField<D>(size, 5u + k);
      const auto   width = c.maximumKernelWidth ? c.maximumKernelWidth : static_cast<unsigned int>(size[k]);
      const auto   gaussian = quarntest::SmoothingOperator<D>(k, c.variance, width);
      auto         expected = quarntest::SmoothAlongAxisWithNamedFilter(input.GetPointer(), gaussian);
      // Both paths use the same operator object and the same input, so a difference can come only
      // from the pass itself and not from the coefficients.
      auto         actual = itk::SmoothFieldAlongAxis(input.GetPointer(), gaussian, k);
      EXPECT_TRUE(SameBits<D>(expected, actual));
      // SameBits looks at regions and voxels only, so the geometry is checked separately, against
      // the input that the result must follow.
      EXPECT_EQ(input->GetSpacing(), actual->GetSpacing());
      EXPECT_EQ(input->GetOrigin(), actual->GetOrigin());
      EXPECT_EQ(input->GetDirection(), actual->GetDirection());
    }
  }
}

TEST(ExponentialKernels, SeparablePassEqualsVectorNeighborhoodFilter2D)
{
  // Along an axis of one voxel, all neighbours lie outside the domain and only the boundary
  // handling decides the result. Three sizes, four kernels and two axes give 24 comparisons.
  for (const itk::Size<2> size : { itk::Size<2>{ { 37, 23 } }, itk::Size<2>{ { 1, 9 } }, itk::Size<2>{ { 2, 1 } } })
  {
    CheckSmoothing<2>(size);
  }
}

TEST(ExponentialKernels, SeparablePassEqualsVectorNeighborhoodFilter3D)
{
  // 1100 values in a row of the second pass cross a tile boundary.
  for (const itk::Size<3> size :
       { itk::Size<3>{ { 19, 14, 11 } }, itk::Size<3>{ { 367, 3, 5 } }, itk::Size<3>{ { 6, 1, 4 } } })
  {
    // The row in question has 367 voxels of three components each, which makes 1101 floats.
    CheckSmoothing<3>(size);
  }
}

// The settings of one run, applied alike to the fast source and to the reference.
template <unsigned int D>
struct SourceCase
{
  std::string  name;
  itk::Size<D> size;
  itk::SizeValueType impulses;
  double       sigma;
  double       smoothing;
  unsigned int radius;
  unsigned int integrationSteps;
  bool         stationaryBoundary;
};

// A template over the source, because the two sources are different classes. Sending both through
// the same calls keeps their settings equal, without which the bitwise comparison would mean
// nothing.
template <typename TSource, unsigned int D>
void
Configure(TSource * source, const SourceCase<D> & c, uint32_t seed)
{
  typename Field<D>::SpacingType   spacing;
  typename Field<D>::PointType     origin;
  typename Field<D>::DirectionType direction;
  direction.SetIdentity();
  // A rotation in the plane of the first two axes.
  direction(0, 0) = direction(1, 1) = 0.6;
  // Since 0.6 * 0.6 + 0.8 * 0.8 = 1, the columns have unit length and the determinant is 1. In 3-D
  // the third axis keeps its identity column.
  direction(0, 1) = -0.8;
  direction(1, 0) = 0.8;
  for (unsigned int k = 0; k < D; ++k)
  {
    spacing[k] = 0.75 + 0.5 * k;
    origin[k] = 10.0 - 4.0 * k;
  }
  source->SetOutputSize(c.size);
  source->SetOutputSpacing(spacing);
  source->SetOutputOrigin(origin);
  source->SetOutputDirection(direction);
  source->SetNumberOfRandomPoints(c.impulses);
  source->SetEnforceStationaryBoundary(c.stationaryBoundary);
  itk::FixedArray<double, D> sigma;
  sigma.Fill(c.sigma);
  // With a sigma of 3 the last axis gets -1.5, whose square is 2.25 against 9 on the other axes.
  // This covers both a negative value and a deviation that differs between axes.
  sigma[D - 1] = -c.sigma / 2; // only the square counts
  source->SetDisplacementNoiseStandardDeviation(sigma);
  source->SetSmoothingStandardDeviation(c.smoothing);
  source->SetDilationRadius(c.radius);
  source->SetNumberOfIntegrationSteps(c.integrationSteps);
  source->SetSeed(seed);
}

// The source as it runs against the same source generated through the named
// filters, on the same draws.
template <unsigned int D>
void
CheckSource(const SourceCase<D> & c)
{
  SCOPED_TRACE(c.name);
  // The switch acts on the whole process and is not turned back on here. It silences the warnings
  // about cut kernels from both sources.
  itk::Object::SetGlobalWarningDisplay(false);
  for (const uint32_t seed : { 1u, 2024u })
  {
    auto fast = quarntest::Seeded<itk::SimulatedExponentialDisplacementFieldSource<Field<D>>>::New();
    auto reference = quarntest::ReferenceExponentialDisplacementFieldSource<Field<D>>::New();
    Configure(fast.GetPointer(), c, seed);
    Configure(reference.GetPointer(), c, seed);
    fast->Update();
    reference->Update();
    // The sources own their outputs, so these plain pointers are valid only as long as both
    // sources live, here until the end of the pass.
    const Field<D> * expected = reference->GetOutput();
    const Field<D> * actual = fast->GetOutput();
    EXPECT_TRUE(SameBits<D>(expected, actual)) << "seed " << seed;
    EXPECT_EQ(expected->GetSpacing(), actual->GetSpacing());
    EXPECT_EQ(expected->GetOrigin(), actual->GetOrigin());
    EXPECT_EQ(expected->GetDirection(), actual->GetDirection());

    // Equal zero fields would prove nothing.
    bool anyNonZero = false;
    for (itk::ImageRegionConstIterator<Field<D>> it(actual, actual->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
    {
      anyNonZero = anyNonZero || it.Get().GetSquaredNorm() > 0;
    }
    // Works both ways: a case with impulses must give some displacement, and the case without any
    // must give a field of zeros.
    EXPECT_EQ(c.impulses > 0, anyNonZero);
  }
}

TEST(ExponentialKernels, SourceEqualsTheNamedFilterPath2D)
{
  const SourceCase<2> cases[] = {
    { "defaults of the program", { { 40, 33 } }, 60, 3.0, 10.0, 5, 0, true },
    { "no smoothing, border kept", { { 25, 19 } }, 40, 2.0, 0.0, 5, 0, false },
    { "narrow smoothing, radius 0, fixed steps", { { 30, 12 } }, 25, 1.5, 0.8, 0, 3, false },
    { "ball wider than the domain", { { 9, 7 } }, 6, 1.0, 2.0, 12, 0, false },
    { "no impulses", { { 16, 16 } }, 0, 1.0, 2.0, 5, 0, true },
  };
  for (const auto & c : cases)
  {
    CheckSource(c);
  }
}

TEST(ExponentialKernels, SourceEqualsTheNamedFilterPath3D)
{
  // The slab runs with the stationary boundary off. Having one voxel along its last axis, it
  // consists of border voxels only, so a border held at zero would empty the field and fail the
  // check for non-zero values.
  const SourceCase<3> cases[] = {
    { "defaults of the program", { { 21, 18, 15 } }, 40, 4.0, 10.0, 5, 0, true },
    { "no smoothing, radius 2", { { 14, 13, 12 } }, 30, 2.0, 0.0, 2, 0, false },
    { "negative smoothing, fixed steps", { { 17, 11, 9 } }, 25, 1.0, -1.7, 3, 2, false },
    { "thin slab", { { 15, 12, 1 } }, 20, 2.0, 1.5, 4, 0, false },
  };
  for (const auto & c : cases)
  {
    CheckSource(c);
  }
}

TEST(ExponentialKernels, SmoothingRefusesAnOperatorThatReachesOffItsAxis)
{
  itk::GaussianOperator<float, 2> gaussian;
  gaussian.SetVariance(1.0);
  itk::Size<2> radius{ { 1, 1 } };
  // Gives a neighbourhood of 3 by 3 coefficients. A pass along axis 0 can use only a single row of
  // them, with radius 0 on the other axis, so the call below has to throw rather than drop the
  // other two rows.
  gaussian.CreateToRadius(radius);
  auto input = MakeField<2>({ { 5, 5 } }, 1.0f);
  EXPECT_THROW(itk::SmoothFieldAlongAxis(input.GetPointer(), gaussian, 0), itk::ExceptionObject);
}

} // namespace
