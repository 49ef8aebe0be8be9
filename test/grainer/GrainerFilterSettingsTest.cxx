// What the program hands to the image library's noise filters, seen through
// factory overrides that record each filter's settings when it runs.
#include "Grainer.h"
#include "QuarnTestSupport.h"

#include "itkAdditiveGaussianNoiseImageFilter.h"
#include "itkObjectFactoryBase.h"
#include "itkSaltAndPepperNoiseImageFilter.h"
#include "itkShotNoiseImageFilter.h"
#include "itkSpeckleNoiseImageFilter.h"
#include "itkVersion.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

namespace
{
using ImageType = itk::Image<float, 3>;

// Settings of the filter that ran last, by name.
std::map<std::string, double> Recorded;

// Stands in for a library filter and behaves like it, apart from copying its settings into
// Recorded. The map is a plain global without a lock, which works because ITK calls
// BeforeThreadedGenerateData once per update, before the worker threads start.
template <typename TFilter>
class Recording : public TFilter
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(Recording);
  using Self = Recording;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

protected:
  Recording() = default;
  ~Recording() override = default;

  void
  BeforeThreadedGenerateData() override
  {
    // The base class prepares its own run first. The type of `this` then picks the overload of
    // Record: Recording<TFilter> converts to just one of the four filter types below.
    TFilter::BeforeThreadedGenerateData();
    Record(this);
  }

private:
  using G = itk::AdditiveGaussianNoiseImageFilter<ImageType, ImageType>;
  using SP = itk::SaltAndPepperNoiseImageFilter<ImageType, ImageType>;
  using Sh = itk::ShotNoiseImageFilter<ImageType, ImageType>;
  using Sp = itk::SpeckleNoiseImageFilter<ImageType, ImageType>;
  static void
  Record(const G * f)
  {
    Recorded = { { "mean", f->GetMean() }, { "standard deviation", f->GetStandardDeviation() } };
  }
  static void
  Record(const SP * f)
  {
    Recorded = { { "probability", f->GetProbability() }, { "salt", f->GetSaltValue() }, { "pepper", f->GetPepperValue() } };
  }
  static void
  Record(const Sh * f)
  {
    Recorded = { { "scale", f->GetScale() } };
  }
  static void
  Record(const Sp * f)
  {
    Recorded = { { "speckle deviation", f->GetStandardDeviation() } };
  }
};

class RecordingFactory : public itk::ObjectFactoryBase
{
public:
  using Self = RecordingFactory;
  using Pointer = itk::SmartPointer<Self>;
  itkFactorylessNewMacro(Self);

  const char *
  GetITKSourceVersion() const override
  {
    return ITK_SOURCE_VERSION;
  }
  const char *
  GetDescription() const override
  {
    return "records noise filter settings";
  }

protected:
  RecordingFactory()
  {
    // Each override covers one exact instantiation. A filter over another pixel type or dimension
    // would run unrecorded and leave Recorded empty.
    Override<itk::AdditiveGaussianNoiseImageFilter<ImageType, ImageType>>();
    Override<itk::SaltAndPepperNoiseImageFilter<ImageType, ImageType>>();
    Override<itk::ShotNoiseImageFilter<ImageType, ImageType>>();
    Override<itk::SpeckleNoiseImageFilter<ImageType, ImageType>>();
  }

private:
  template <typename TFilter>
  void
  Override()
  {
    // New() of an ITK class looks for overrides under typeid(T).name(), so the key must be built
    // the same way. Recording<TFilter> has a different type name, so its own New() finds no
    // override and doesn't recurse.
    this->RegisterOverride(typeid(TFilter).name(), typeid(Recording<TFilter>).name(), "recording", true,
                           itk::CreateObjectFunction<Recording<TFilter>>::New());
  }
};

class GrainerFilterSettings : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    itk::ObjectFactoryBase::RegisterFactory(RecordingFactory::New());
  }

  static std::map<std::string, double>
  Run(const std::string & model)
  {
    // Grainer is called in this process, since the overrides don't exist in a child process.
    // Clearing first means a run that uses none of the four filters returns an empty map, not the
    // previous settings.
    Recorded.clear();
    quarntest::CaptureStdStreams capture;
    const int status = quarn::Grainer({ "-i", quarntest::DataFile("real/anatomical.nii"), "-n", model });
    EXPECT_EQ(status, 0) << model;
    EXPECT_EQ(capture.Out() + capture.Err(), "") << model;
    return Recorded;
  }
};

constexpr double FloatMax = std::numeric_limits<float>::max();

TEST_F(GrainerFilterSettings, SaltAndPepperDefaultIsTheWidenedFloatProbability)
{
  // The default 0.01 passes through a float, whose nearest value widens to 0.009999999776482582.
  // The maps are compared exactly, so a plain 0.01 would not match.
  const std::map<std::string, double> expected = { { "probability", 0.009999999776482582 },
                                                   { "salt", FloatMax },
                                                   { "pepper", -FloatMax } };
  EXPECT_EQ(Run("SaltAndPepper"), expected);
}

TEST_F(GrainerFilterSettings, ParametersAreTakenByPositionAsFloats)
{
  // Decimals are written as widened floats because 0.2f as a double is about 0.200000003, not 0.2;
  // whole numbers such as 255 are exact in both. Missing parameters keep their defaults, and
  // surplus ones, the 9 and the 7 here, change nothing recorded.
  const struct
  {
    const char *                  model;
    std::map<std::string, double> expected;
  } cases[] = {
    { "SaltAndPepper[0.2,255]", { { "probability", static_cast<double>(0.2f) }, { "salt", 255 }, { "pepper", -FloatMax } } },
    { "saltandpepper[0.1,1,-2,9]", { { "probability", static_cast<double>(0.1f) }, { "salt", 1 }, { "pepper", -2 } } },
    { "AdditiveGaussian", { { "mean", 0 }, { "standard deviation", 1 } } },
    { "AdditiveGaussian[5]", { { "mean", 5 }, { "standard deviation", 1 } } },
    { "AdditiveGaussian[0.1,0.3]", { { "mean", static_cast<double>(0.1f) }, { "standard deviation", static_cast<double>(0.3f) } } },
    { "Shot", { { "scale", 1 } } },
    { "Shot[2,7]", { { "scale", 2 } } },
    { "Speckle", { { "speckle deviation", 1 } } },
    { "Speckle[0.7]", { { "speckle deviation", static_cast<double>(0.7f) } } },
  };
  for (const auto & c : cases)
  {
    EXPECT_EQ(Run(c.model), c.expected) << c.model;
  }
}
} // namespace
