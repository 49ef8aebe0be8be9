// The B-spline source on small in-memory domains.
#include "itkSimulatedBSplineDisplacementFieldSource.h"
#include "quarnExponentialFieldReference.h"

#include "itkImageRegionConstIteratorWithIndex.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace
{
template <unsigned int D>
using FieldType = itk::Image<itk::Vector<float, D>, D>;
template <unsigned int D>
using Source = itk::SimulatedBSplineDisplacementFieldSource<FieldType<D>>;

// Gives each axis its own spacing and origin, so that mixed-up axes show in the geometry checks:
// for D = 3 the spacing is 0.5, 1.5, 2.5 and the origin -10, -7, -4. Noise, points and boundary
// stay at the source's defaults for the caller to set.
template <unsigned int D>
typename Source<D>::Pointer
MakeSource(const itk::Size<D> & size)
{
  auto source = Source<D>::New();
  source->SetOutputSize(size);
  itk::Vector<double, D> spacing;
  itk::Point<double, D>  origin;
  for (unsigned int d = 0; d < D; ++d)
  {
    spacing[d] = 0.5 + d;
    origin[d] = -10.0 + 3.0 * d;
  }
  source->SetOutputSpacing(spacing);
  source->SetOutputOrigin(origin);
  // A rotation about the last axis, so that index and physical axes differ.
  itk::Matrix<double, D, D> direction;
  // Fills the entries outside the upper left 2 x 2 block, which the four lines below leave alone;
  // for D = 2 that block is the whole matrix.
  direction.SetIdentity();
  direction[0][0] = std::cos(0.5);
  direction[0][1] = -std::sin(0.5);
  direction[1][0] = std::sin(0.5);
  direction[1][1] = std::cos(0.5);
  source->SetOutputDirection(direction);
  return source;
}

// Turns the outcome of an Update into text that the tests can compare, with "no exception"
// standing for success. Exceptions of types outside ITK's pass through and fail the test. Each
// call updates again, so a source that failed before must fail anew to give its message.
std::string
DescriptionOfFailure(itk::ProcessObject * source)
{
  try
  {
    source->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    return e.GetDescription();
  }
  return "no exception";
}

// Compares the output with the settings of the source that made it, so it has to follow an Update.
// A failed ASSERT returns from this helper alone, and the calling test goes on.
template <unsigned int D>
void
ExpectDomainGeometry(const Source<D> * source)
{
  const FieldType<D> * field = source->GetOutput();
  ASSERT_NE(field->GetBufferPointer(), nullptr);
  EXPECT_EQ(field->GetLargestPossibleRegion(), itk::ImageRegion<D>(source->GetOutputSize()));
  EXPECT_EQ(field->GetBufferedRegion(), field->GetLargestPossibleRegion());
  for (unsigned int d = 0; d < D; ++d)
  {
    EXPECT_NEAR(field->GetSpacing()[d], source->GetOutputSpacing()[d], 1e-12);
    EXPECT_NEAR(field->GetOrigin()[d], source->GetOutputOrigin()[d], 1e-12);
    for (unsigned int e = 0; e < D; ++e)
    {
      EXPECT_NEAR(field->GetDirection()[d][e], source->GetOutputDirection()[d][e], 1e-12);
    }
  }
  static_assert(FieldType<D>::PixelType::Dimension == D, "one component per axis");
}

// Largest magnitude over the border and over the whole field, per component.
template <unsigned int D>
void
BorderAndOverall(const FieldType<D> * field, unsigned int component, float & border, float & overall)
{
  border = 0.0f;
  overall = 0.0f;
  const auto region = field->GetLargestPossibleRegion();
  for (itk::ImageRegionConstIteratorWithIndex<FieldType<D>> it(field, region); !it.IsAtEnd(); ++it)
  {
    const float value = std::abs(it.Get()[component]);
    overall = std::max(overall, value);
    bool onBorder = false;
    for (unsigned int d = 0; d < D; ++d)
    {
      // An index at either end of one axis is enough. Regions are taken to start at index 0, as
      // ExpectDomainGeometry checks; on an axis of size 1 or 2 the whole field is border.
      onBorder = onBorder || it.GetIndex()[d] == 0 || it.GetIndex()[d] == static_cast<long>(region.GetSize()[d]) - 1;
    }
    if (onBorder)
    {
      border = std::max(border, value);
    }
  }
}

// The 2-D field is checked for geometry alone, the 3-D one also for its values, with the
// stationary boundary first left at its default and then switched off.
TEST(SimulatedBSplineDisplacementFieldSource, FieldHasTheDomainGeometryAndVanishesOnTheBorder)
{
  auto source2 = MakeSource<2>(itk::Size<2>({ { 23, 17 } }));
  source2->SetNumberOfRandomPoints(200);
  source2->SetDisplacementNoiseStandardDeviation(itk::FixedArray<double, 2>(5.0));
  source2->Update();
  ExpectDomainGeometry<2>(source2);

  auto source3 = MakeSource<3>(itk::Size<3>({ { 20, 18, 16 } }));
  source3->SetNumberOfRandomPoints(300);
  source3->SetNumberOfControlPoints(itk::FixedArray<unsigned int, 3>(7u));
  source3->SetNumberOfFittingLevels(itk::FixedArray<unsigned int, 3>(2u));
  source3->SetDisplacementNoiseStandardDeviation(itk::FixedArray<double, 3>(5.0));
  source3->Update();
  ExpectDomainGeometry<3>(source3);

  for (unsigned int c = 0; c < 3; ++c)
  {
    float border = 0, overall = 0;
    BorderAndOverall<3>(source3->GetOutput(), c, border, overall);
    EXPECT_GT(overall, 0.01f);
    // The bound scales with the peak of the component: a peak of 2 allows 2e-5 on the border. The
    // check above it makes sure that there is a peak to compare with.
    EXPECT_LT(border, 1e-5f * overall) << "component " << c;
  }

  // Without the boundary, the fitted field reaches the border.
  source3->EnforceStationaryBoundaryOff();
  // Updates the same source again with nothing but the boundary changed. The border must now
  // exceed a thousandth of the peak, a hundred times the share allowed above, so the two results
  // cannot be confused.
  source3->Update();
  float border = 0, overall = 0;
  BorderAndOverall<3>(source3->GetOutput(), 0, border, overall);
  EXPECT_GT(border, 1e-3f * overall);
}

TEST(SimulatedBSplineDisplacementFieldSource, ZeroNoiseOnAnAxisGivesAZeroComponent)
{
  auto source = MakeSource<3>(itk::Size<3>({ { 10, 11, 12 } }));
  source->SetNumberOfRandomPoints(50);
  itk::FixedArray<double, 3> sigma(4.0);
  sigma[1] = 0.0;
  source->SetDisplacementNoiseStandardDeviation(sigma);
  // With the boundary off, the zeros of component 1 cannot be put down to it. Component 2, with a
  // deviation of 4, must be nonzero, which rules out a field that is zero throughout.
  source->EnforceStationaryBoundaryOff();
  source->Update();
  float border = 0, overall = 0;
  BorderAndOverall<3>(source->GetOutput(), 1, border, overall);
  EXPECT_EQ(overall, 0.0f);
  BorderAndOverall<3>(source->GetOutput(), 2, border, overall);
  EXPECT_GT(overall, 0.0f);
}

// Some tests compare this with the whole rest of the description, so it has to match to the
// letter, including the two spaces after the first sentence.
const std::string noPoints =
  "No points were found.  Check that one or both inputs (displacement field/point set) are set.";

// Each case sets its control points and levels on axis 1, while axis 0 keeps the valid 4 and 1, so
// a check that looked at the first axis alone would miss them.
TEST(SimulatedBSplineDisplacementFieldSource, FitErrors)
{
  // These two are just the beginnings of messages; the search below does not look at what follows
  // them.
  const std::string spans = "The numbers of fitting levels ";
  const std::string memory = "The B-spline fit of ";
  struct Case
  {
    const char *       name;
    bool               boundary;
    itk::SizeValueType points;
    unsigned int       controlPoints;
    unsigned int       levels;
    std::string        message;
  };
  // The large numbers sit at the limits of 32 bits: 2147483650 doubled once is 4294967300, past
  // the largest count of 4294967295, and 33 levels mean 32 doublings. The counts that still fit
  // must be refused for their memory instead.
  const Case cases[] = {
    // The fitter itself would crash on an empty point set.
    { "no points, boundary on", true, 0, 4, 1, noPoints },
    { "no points, boundary off", false, 0, 4, 1, noPoints },
    { "control points equal to the order", true, 20, 3, 1,
      "The number of control points must be greater than the spline order." },
    { "no fitting levels", true, 20, 4, 0, "The number of levels in each dimension must be greater than 0" },
    // Refused by the source before any draw.
    { "levels past 32 bits", true, 20, 4, 33, spans },
    { "control points doubled past 32 bits", true, 20, 2147483650u, 2, spans },
    { "the most control points a count holds", true, 20, 4294967295u, 1, memory },
    { "a lattice beyond any memory", true, 20, 1000000000, 1, memory },
    { "levels beyond any memory", false, 20, 4, 31, memory },
    // Drawn first, these points alone would take hours and more memory than any machine.
    { "points beyond any memory", true, itk::SizeValueType{ 1 } << 40, 4, 1, memory },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto source = MakeSource<2>(itk::Size<2>({ { 12, 10 } }));
    source->SetEnforceStationaryBoundary(c.boundary);
    source->SetNumberOfRandomPoints(c.points);
    itk::FixedArray<unsigned int, 2> controlPoints(4u), levels(1u);
    controlPoints[1] = c.controlPoints;
    levels[1] = c.levels;
    source->SetNumberOfControlPoints(controlPoints);
    source->SetNumberOfFittingLevels(levels);
    const auto * before = source->GetOutput();
    const std::string description = DescriptionOfFailure(source);
    // rfind gives the last occurrence, so 0 means that the prefix opens the text and does not come
    // again, as it would if one ITK error were wrapped in another.
    EXPECT_EQ(description.rfind("ITK ERROR: "), 0u) << description;
    EXPECT_NE(description.find("): " + c.message), std::string::npos) << description;
    // Compares pointers, not contents: a failed update must leave the source with the same output
    // object.
    EXPECT_EQ(source->GetOutput(), before);
  }
}

// The smallest count that can work, next to the zero points refused in FitErrors. With the
// boundary off, no border samples join the one drawn point.
TEST(SimulatedBSplineDisplacementFieldSource, OnePointIsEnoughToFit)
{
  auto source = MakeSource<2>(itk::Size<2>({ { 12, 10 } }));
  source->EnforceStationaryBoundaryOff();
  source->SetNumberOfRandomPoints(1);
  EXPECT_NO_THROW(source->Update());
  ExpectDomainGeometry<2>(source);
}

// An axis of size 2 has only the indices 0 and 1, both on the border, so with the boundary on no
// drawn point takes part, however many of the 500 there are. With the boundary off the same size
// must fit, while size 1 is refused with a message of its own.
TEST(SimulatedBSplineDisplacementFieldSource, FitsInWhichNoPointTakesPart)
{
  // ITK 5.2's fitter counts the border samples it adds for a stationary boundary as
  // points, so it never raises its own error for these.
  struct Case
  {
    const char *  name;
    itk::Size<3>  size;
    bool          boundary;
    bool          farFromOrigin;
    std::string   message; // empty: the fit runs
  };
  const Case cases[] = {
    { "axis of size 1", { { 8, 9, 1 } }, true, false, noPoints },
    { "axis of size 1, boundary off", { { 8, 9, 1 } }, false, false,
      "The B-spline fit needs at least 2 samples along every axis of the domain, not size [8, 9, 1]." },
    { "axis of size 2", { { 12, 2, 10 } }, true, false, noPoints },
    { "axis of size 2, boundary off", { { 12, 2, 10 } }, false, false, "" },
    // The points' 32-bit coordinates round to a grid coarser than the domain.
    { "far from the origin", { { 16, 16, 16 } }, true, true, noPoints },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto source = MakeSource<3>(c.size);
    source->SetEnforceStationaryBoundary(c.boundary);
    source->SetNumberOfRandomPoints(500);
    if (c.farFromOrigin)
    {
      // Near 1e6 neighbouring 32-bit floats lie 0.0625 apart, while 16 samples 0.001 apart span
      // 0.015, so the whole domain falls between two steps.
      source->SetOutputOrigin(itk::Point<double, 3>(1.0e6));
      source->SetOutputSpacing(itk::Vector<double, 3>(0.001));
    }
    const auto *      before = source->GetOutput();
    const std::string description = DescriptionOfFailure(source);
    if (c.message.empty())
    {
      EXPECT_EQ(description, "no exception");
      ExpectDomainGeometry<3>(source);
      continue;
    }
    EXPECT_EQ(description.rfind("ITK ERROR: "), 0u) << description;
    // Compares the whole rest of the text, where FitErrors accepts a beginning. If "): " is
    // absent, npos + 3 wraps round to 2, and the comparison fails rather than substr throwing.
    EXPECT_EQ(description.substr(description.find("): ") + 3), c.message) << description;
    EXPECT_EQ(source->GetOutput(), before);
  }
}

TEST(SimulatedBSplineDisplacementFieldSource, OnePointNearTheEdgeIsNoFit)
{
  // On a 4 x 4 domain one point takes part when it lies within [0.5, 1.5] on both axes
  // (about 4 seeds in 9): the others must fail rather than fit the zero border alone.
  int fitted = 0;
  int refused = 0;
  // At 4 in 9, the 40 seeds should give about 18 fits and 22 refusals.
  for (uint32_t seed = 1; seed <= 40; ++seed)
  {
    SCOPED_TRACE(seed);
    auto source = quarntest::Seeded<Source<2>>::New();
    source->SetOutputSize(itk::Size<2>({ { 4, 4 } }));
    source->SetNumberOfRandomPoints(1);
    source->SetDisplacementNoiseStandardDeviation(itk::FixedArray<double, 2>(5.0));
    source->SetSeed(seed);
    const std::string description = DescriptionOfFailure(source);
    if (description != "no exception")
    {
      EXPECT_EQ(description.substr(description.find("): ") + 3), noPoints);
      ++refused;
      continue;
    }
    float border = 0, overall = 0, other = 0;
    BorderAndOverall<2>(source->GetOutput(), 0, border, overall);
    BorderAndOverall<2>(source->GetOutput(), 1, border, other);
    // Either component may carry the displacement; a fit to the zero border alone would leave both
    // at 0.
    EXPECT_GT(std::max(overall, other), 0.0f);
    ++fitted;
  }
  // Both outcomes have to occur, or one branch of the loop would have gone unchecked.
  EXPECT_GT(fitted, 0);
  EXPECT_GT(refused, 0);
}

TEST(SimulatedBSplineDisplacementFieldSource, DisplacementsBeyondAFloatAreRefusedBeforeTheFit)
{
  // Draws of about 1.7 standard deviations and more overflow a 32-bit float.
  auto source = MakeSource<2>(itk::Size<2>({ { 12, 10 } }));
  source->SetNumberOfRandomPoints(1000);
  itk::FixedArray<double, 2> sigma(1.0);
  // The deviation itself still fits a float, whose largest value is about 3.4e38; 3.4 / 2.0 gives
  // the 1.7 above. About 9 draws in 100 go that far to one side or the other, so 1000 points are
  // practically certain to include some.
  sigma[1] = 2.0e38;
  source->SetDisplacementNoiseStandardDeviation(sigma);
  const auto * before = source->GetOutput();
  EXPECT_THROW(source->Update(), itk::RangeError);
  // Updates a second time to get the text, so this also checks that the first failure did not
  // leave the source counted as up to date.
  const std::string description = DescriptionOfFailure(source);
  EXPECT_NE(description.find("): A displacement drawn with noise standard deviation [1, 2e+38] is beyond the largest "
                             "32-bit float."),
            std::string::npos)
    << description;
  EXPECT_EQ(source->GetOutput(), before);
}

// One axis of size 0 is enough to make the domain empty, even though the other has 5 samples.
TEST(SimulatedBSplineDisplacementFieldSource, EmptyDomainIsRejectedBeforeAnyDraw)
{
  auto source = Source<2>::New();
  source->SetOutputSize(itk::Size<2>({ { 5, 0 } }));
  const std::string description = DescriptionOfFailure(source);
  EXPECT_NE(description.find("domain is empty"), std::string::npos) << description;
}
} // namespace

