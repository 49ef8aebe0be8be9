// Base-class behaviour shared by both field sources: defaults, setters, the domain
// taken from an image, the printed settings and the per-source generator.
#include "itkSimulatedBSplineDisplacementFieldSource.h"
#include "itkSimulatedExponentialDisplacementFieldSource.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace
{
// Builds fresh sources in each test and reads them back through their getters, modification times,
// printed text and output geometry, so the tests depend neither on each other nor on their order.
// The base template is instantiated directly where no derived source is needed, which keeps pixel
// generation out of the picture. Two tables of setter pairs drive the change checks: the value
// already held, another value, then that other value again. The values expected to leave a source
// unmodified are its defaults, so changing a default means changing the tables and the printed
// text with it.
template <unsigned int D>
using FieldType = itk::Image<itk::Vector<float, D>, D>;

template <unsigned int D>
using BaseSource = itk::SimulatedDisplacementFieldSource<FieldType<D>>;

// Exposes the protected generator so that two sources' draws can be compared.
template <unsigned int D>
class ExposedSource : public BaseSource<D>
{
public:
  using Self = ExposedSource;
  using Pointer = itk::SmartPointer<Self>;
  // Uses the Self and Pointer aliases above; with only the inherited New(), callers would get a
  // plain base pointer, which has no Generator().
  itkNewMacro(Self);
  typename BaseSource<D>::RandomizerType *
  Generator()
  {
    return this->m_RandomNumberGenerator;
  }
};

// The lines after the image source's own ones.
std::string
OwnLines(const itk::Object * object)
{
  std::ostringstream os;
  object->Print(os);
  const std::string text = os.str();
  // Cuts off the header and the inherited lines, which hold an address and time stamps that change
  // from run to run.
  const auto        at = text.find("  Enforce stationary boundary:");
  // A text without the marker comes back whole, so a comparison fails and shows everything that
  // was printed.
  return at == std::string::npos ? text : text.substr(at);
}

TEST(SimulatedDisplacementFieldSource, DefaultsOfANewSource)
{
  auto source = BaseSource<3>::New();
  EXPECT_STREQ(source->GetNameOfClass(), "SimulatedDisplacementFieldSource");
  EXPECT_EQ(source->GetOutputSize(), (itk::Size<3>{ { 0, 0, 0 } }));
  EXPECT_EQ(source->GetOutputSpacing(), (itk::Vector<double, 3>(1.0)));
  EXPECT_EQ(source->GetOutputOrigin(), (itk::Point<double, 3>(0.0)));
  itk::Matrix<double, 3, 3> identity;
  identity.SetIdentity();
  EXPECT_EQ(source->GetOutputDirection(), identity);
  EXPECT_EQ(source->GetNumberOfRandomPoints(), 100u);
  EXPECT_TRUE(source->GetEnforceStationaryBoundary());
  EXPECT_EQ(source->GetRandomizerInitializationSeed(), 0u);

  itk::Size<3> size{ { 4, 5, 6 } };
  source->SetOutputSize(size);
  source->Update();
  // Without this the second update would find the output up to date and do nothing, and the seed
  // would be checked after one run only.
  source->Modified();
  source->Update();
  EXPECT_EQ(source->GetRandomizerInitializationSeed(), 0u);
  // The base gives the geometry and no pixels.
  EXPECT_EQ(source->GetOutput()->GetLargestPossibleRegion().GetSize(), size);
  EXPECT_EQ(source->GetOutput()->GetBufferPointer(), nullptr);

  EXPECT_NE(dynamic_cast<BaseSource<3> *>(source->CreateAnother().GetPointer()), nullptr);
}

TEST(SimulatedDisplacementFieldSource, SettersMarkModifiedOnlyOnChange)
{
  using Source = BaseSource<2>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // setSame writes the value a new source already holds; setOther writes a different one and is
  // called twice, to see both the change and its repetition.
  struct Case
  {
    const char *                      name;
    std::function<void(Source *)>     setSame;
    std::function<void(Source *)>     setOther;
  };
  const Case cases[] = {
    { "size", [](Source * s) { s->SetOutputSize(itk::Size<2>({ { 0, 0 } })); },
      [](Source * s) { s->SetOutputSize(itk::Size<2>({ { 0, 3 } })); } },
    { "spacing", [](Source * s) { s->SetOutputSpacing(itk::Vector<double, 2>(1.0)); },
      [nan](Source * s) {
        itk::Vector<double, 2> v(1.0);
        // One NaN is enough: comparing [1, NaN] with itself finds 1 == 1 but NaN != NaN, so the
        // whole vector counts as different.
        v[1] = nan;
        s->SetOutputSpacing(v);
      } },
    { "origin", [](Source * s) { s->SetOutputOrigin(itk::Point<double, 2>(0.0)); },
      [](Source * s) {
        itk::Point<double, 2> p(0.0);
        p[0] = -2.5;
        s->SetOutputOrigin(p);
      } },
    { "direction",
      [](Source * s) {
        itk::Matrix<double, 2, 2> m;
        m.SetIdentity();
        s->SetOutputDirection(m);
      },
      [](Source * s) {
        itk::Matrix<double, 2, 2> m;
        m.SetIdentity();
        // A single off-diagonal entry changes, so the comparison has to look beyond the diagonal;
        // the matrix stays invertible, with determinant 1 * 1 - 0.5 * 0 = 1.
        m[0][1] = 0.5;
        s->SetOutputDirection(m);
      } },
    { "points", [](Source * s) { s->SetNumberOfRandomPoints(100); }, [](Source * s) { s->SetNumberOfRandomPoints(7); } },
    { "boundary on", [](Source * s) { s->EnforceStationaryBoundaryOn(); },
      [](Source * s) { s->EnforceStationaryBoundaryOff(); } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    // A new source per case puts the defaults back, which setSame relies on.
    auto                    source = Source::New();
    const itk::ModifiedTimeType t0 = source->GetMTime();
    c.setSame(source);
    EXPECT_EQ(source->GetMTime(), t0);
    c.setOther(source);
    const itk::ModifiedTimeType t1 = source->GetMTime();
    EXPECT_GT(t1, t0);
    // A NaN never equals itself, so repeating it is a change; other values are not.
    c.setOther(source);
    // The NaN case is picked by its name, so this string must match the table entry.
    if (std::string(c.name) == "spacing")
    {
      EXPECT_GT(source->GetMTime(), t1);
    }
    else
    {
      EXPECT_EQ(source->GetMTime(), t1);
    }
  }
}

TEST(SimulatedDisplacementFieldSource, DomainFromImageUsesTheRequestedRegionAtIndexZero)
{
  using RealImage = itk::Image<double, 2>;
  auto image = RealImage::New();
  image->SetRegions(itk::Size<2>({ { 10, 12 } }));
  image->SetSpacing(itk::Vector<double, 2>(0.5));
  itk::Point<double, 2> origin;
  origin[0] = 3.0;
  origin[1] = -4.0;
  image->SetOrigin(origin);
  itk::Matrix<double, 2, 2> direction;
  // A quarter turn, whose transpose is a different matrix, so a direction copied with rows and
  // columns swapped would be noticed.
  direction[0][0] = 0.0;
  direction[0][1] = 1.0;
  direction[1][0] = -1.0;
  direction[1][1] = 0.0;
  image->SetDirection(direction);
  // No pixel buffer: the source must not read pixels.
  itk::ImageRegion<2> part({ { 2, 3 } }, { { 4, 5 } });
  image->SetRequestedRegion(part);

  auto source = ExposedSource<2>::New();
  source->SetDisplacementFieldDomainFromImage(image);
  EXPECT_EQ(source->GetOutputSize(), part.GetSize());
  // The origin is copied as it stands, not moved to the corner of the requested region. Under the
  // direction above, index (2, 3) lies at (3 + 0.5 * 3, -4 - 0.5 * 2) = (4.5, -5), while (3, -4)
  // is expected.
  EXPECT_EQ(source->GetOutputOrigin(), origin);
  EXPECT_EQ(source->GetOutputSpacing(), image->GetSpacing());
  EXPECT_EQ(source->GetOutputDirection(), direction);

  const itk::ModifiedTimeType t = source->GetMTime();
  source->SetDisplacementFieldDomainFromImage(image);
  EXPECT_EQ(source->GetMTime(), t);

  source->Update();
  const auto * output = source->GetOutput();
  // A region built from a size alone starts at index (0, 0), so the start index (2, 3) of the
  // request is dropped.
  EXPECT_EQ(output->GetLargestPossibleRegion(), itk::ImageRegion<2>(part.GetSize()));
  EXPECT_EQ(output->GetBufferedRegion(), itk::ImageRegion<2>(part.GetSize()));
  EXPECT_EQ(output->GetOrigin(), origin);
  EXPECT_EQ(output->GetDirection(), direction);

  // A null image must end in an ITK exception that callers can catch, not in a null dereference.
  EXPECT_THROW(source->SetDisplacementFieldDomainFromImage(nullptr), itk::ExceptionObject);
}

TEST(SimulatedDisplacementFieldSource, PrintsFlagAndDomain)
{
  // The matrix prints one row per line, unindented after the first, and ends with its own line
  // break, which gives the second row at column 0 and the blank line at the end.
  const std::string base2 = "  Enforce stationary boundary: true\n"
                            "  Displacement field domain:\n"
                            "    Origin: [0, 0]\n"
                            "    Spacing: [1, 1]\n"
                            "    Size: [0, 0]\n"
                            "    Direction: 1 0\n"
                            "0 1\n"
                            "\n";
  const std::string base3 = "  Enforce stationary boundary: true\n"
                            "  Displacement field domain:\n"
                            "    Origin: [0, 0, 0]\n"
                            "    Spacing: [1, 1, 1]\n"
                            "    Size: [0, 0, 0]\n"
                            "    Direction: 1 0 0\n"
                            "0 1 0\n"
                            "0 0 1\n"
                            "\n";
  // The whole tail is compared, so a setting added to the printout, or a change in its order, has
  // to be carried into these strings.
  EXPECT_EQ(OwnLines(BaseSource<2>::New()), base2);
  EXPECT_EQ(OwnLines(BaseSource<3>::New()), base3);

  EXPECT_EQ(OwnLines(itk::SimulatedBSplineDisplacementFieldSource<FieldType<2>>::New()),
            base2 + "  Spline order: 3\n"
                    "  Number of fitting levels: [1, 1]\n"
                    "  Number of control points: [4, 4]\n"
                    "  Displacement noise standard deviation: [1, 1]\n");
  EXPECT_EQ(OwnLines(itk::SimulatedBSplineDisplacementFieldSource<FieldType<3>>::New()),
            base3 + "  Spline order: 3\n"
                    "  Number of fitting levels: [1, 1, 1]\n"
                    "  Number of control points: [4, 4, 4]\n"
                    "  Displacement noise standard deviation: [1, 1, 1]\n");
  EXPECT_EQ(OwnLines(itk::SimulatedExponentialDisplacementFieldSource<FieldType<2>>::New()),
            base2 + "  Number of compositions: 0\n"
                    "  Gradient step: 0.1\n"
                    "  Dilation radius: 5\n"
                    "  Displacement noise standard deviation: [1, 1]\n"
                    "  Smoothing standard deviation: 1\n");
  EXPECT_EQ(OwnLines(itk::SimulatedExponentialDisplacementFieldSource<FieldType<3>>::New()),
            base3 + "  Number of compositions: 0\n"
                    "  Gradient step: 0.1\n"
                    "  Dilation radius: 5\n"
                    "  Displacement noise standard deviation: [1, 1, 1]\n"
                    "  Smoothing standard deviation: 1\n");

  auto source = BaseSource<2>::New();
  source->EnforceStationaryBoundaryOff();
  source->SetOutputSpacing(itk::Vector<double, 2>(0.25));
  EXPECT_NE(OwnLines(source).find("boundary: false\n"), std::string::npos);
  EXPECT_NE(OwnLines(source).find("Spacing: [0.25, 0.25]\n"), std::string::npos);
}

TEST(SimulatedDisplacementFieldSource, EachSourceHasItsOwnSeed)
{
  auto first = ExposedSource<2>::New();
  auto second = ExposedSource<2>::New();
  // Checked first, because two sources sharing one generator would also draw differing numbers in
  // turn and pass the loop below.
  ASSERT_NE(first->Generator(), second->Generator());
  bool differ = false;
  for (int i = 0; i < 4; ++i)
  {
    // Once a pair differs, the short circuit stops drawing. Two unrelated 32-bit draws agree with
    // a chance of 1 in 2^32, so four equal pairs in a row practically mean equal seeds.
    differ = differ || first->Generator()->GetIntegerVariate() != second->Generator()->GetIntegerVariate();
  }
  EXPECT_TRUE(differ);
}

TEST(SimulatedDisplacementFieldSource, DerivedSettersMarkModifiedOnlyOnChange)
{
  // These two objects serve all the table rows, so a setting may appear in only one row per
  // object: setSame needs to find the default still in place.
  auto bspline = itk::SimulatedBSplineDisplacementFieldSource<FieldType<3>>::New();
  auto exponential = itk::SimulatedExponentialDisplacementFieldSource<FieldType<3>>::New();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  itk::FixedArray<unsigned int, 3> ones(1u), fours(4u), mixed(4u);
  // Gives [4, 4, 9], which differs from the default [4, 4, 4] in the last component only.
  mixed[2] = 9;
  itk::FixedArray<double, 3> unit(1.0), withNaN(1.0);
  withNaN[1] = nan;

  struct Case
  {
    const char *          name;
    itk::Object *         object;
    std::function<void()> setSame;
    std::function<void()> setOther;
    bool                  otherIsNaN;
  };
  const Case cases[] = {
    { "spline order", bspline, [&] { bspline->SetSplineOrder(3); }, [&] { bspline->SetSplineOrder(2); }, false },
    { "control points", bspline, [&] { bspline->SetNumberOfControlPoints(fours); },
      [&] { bspline->SetNumberOfControlPoints(mixed); }, false },
    { "fitting levels", bspline, [&] { bspline->SetNumberOfFittingLevels(ones); },
      [&] { bspline->SetNumberOfFittingLevels(fours); }, false },
    { "bspline noise", bspline, [&] { bspline->SetDisplacementNoiseStandardDeviation(unit); },
      [&] { bspline->SetDisplacementNoiseStandardDeviation(withNaN); }, true },
    { "integration steps", exponential, [&] { exponential->SetNumberOfIntegrationSteps(0); },
      [&] { exponential->SetNumberOfIntegrationSteps(3); }, false },
    { "dilation radius", exponential, [&] { exponential->SetDilationRadius(5); },
      [&] { exponential->SetDilationRadius(0); }, false },
    { "exponential noise", exponential, [&] { exponential->SetDisplacementNoiseStandardDeviation(unit); },
      [&] { exponential->SetDisplacementNoiseStandardDeviation(withNaN); }, true },
    { "smoothing", exponential, [&] { exponential->SetSmoothingStandardDeviation(1.0); },
      [&] { exponential->SetSmoothingStandardDeviation(nan); }, true },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    // Read anew for each row, since earlier rows have already modified the same object.
    const itk::ModifiedTimeType t0 = c.object->GetMTime();
    c.setSame();
    EXPECT_EQ(c.object->GetMTime(), t0);
    c.setOther();
    const itk::ModifiedTimeType t1 = c.object->GetMTime();
    EXPECT_GT(t1, t0);
    c.setOther();
    if (c.otherIsNaN)
    {
      EXPECT_GT(c.object->GetMTime(), t1);
    }
    else
    {
      EXPECT_EQ(c.object->GetMTime(), t1);
    }
  }
  // The rows touch separate settings, so the values from each setOther are still there; a setter
  // that wrote to the wrong setting would show up here.
  EXPECT_EQ(bspline->GetNumberOfControlPoints(), mixed);
  EXPECT_EQ(bspline->GetNumberOfFittingLevels(), fours);
  EXPECT_EQ(bspline->GetSplineOrder(), 2u);
  EXPECT_EQ(exponential->GetDilationRadius(), 0u);
  EXPECT_EQ(exponential->GetNumberOfIntegrationSteps(), 3u);
  EXPECT_TRUE(std::isnan(exponential->GetSmoothingStandardDeviation()));
}
} // namespace
