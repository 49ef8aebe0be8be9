#include "Grainer.h"

#include "QuarnVersion.h"
#include "ReadWriteData.h"
#include "quarnToolEntry.h"
#include "quarnCommandLineParser.h"
#include "quarnUtilities.h"

#include "itkAdditiveGaussianNoiseImageFilter.h"
#include "itkFastSpeckleNoiseImageFilter.h"
#include "itkImage.h"
#include "itkImageIOFactory.h"
#include "itkSaltAndPepperNoiseImageFilter.h"
#include "itkShotNoiseImageFilter.h"
#include "itkSpeckleNoiseImageFilter.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>

namespace quarn
{
namespace
{
using ParserType = itk::quarn::CommandLineParser;
using OptionFunctionPointer = itk::quarn::OptionFunction::Pointer;

/** The value given last for the option, or null when it was not given. */
OptionFunctionPointer
LastValue(const ParserType * parser, const std::string & longName)
{
  const auto option = parser->GetOption(longName);
  if (option.IsNull() || option->GetNumberOfFunctions() == 0)
  {
    return nullptr;
  }
  return option->GetFunction(0);
}

/** Parameter i of a value as a float, or the fallback when it was not written. */
float
FloatParameter(const ParserType * parser, itk::quarn::OptionFunction * value, unsigned int i, float fallback)
{
  return value->GetNumberOfParameters() > i ? parser->Convert<float>(value->GetParameter(i)) : fallback;
}

/** A noise parameter outside its model's domain ends the run as the body's other
 * failures do: one line, only when verbose, and status 1. */
int
RefuseParameter(bool verbose, const char * rule, float value)
{
  if (verbose)
  {
    std::cerr << rule << ", not " << static_cast<double>(value) << "." << std::endl;
  }
  return 1;
}

/** ITK's speckle filter sums about 1/sigma^2 exponential variates per pixel; up to
 * this shape it costs at most about twice its default's time, below it the draw of
 * bounded cost takes over. */
constexpr double LargestShapeForTheSummingSpeckleDraw = 16.0;

/** Runs the filter over the whole image and keeps only its output. */
template <typename TFilter>
typename TFilter::OutputImageType::Pointer
RunFilter(TFilter * filter)
{
  typename TFilter::OutputImageType::Pointer output = filter->GetOutput();
  output->Update();
  output->DisconnectPipeline();
  return output;
}

struct OptionSpec
{
  const char *              longName;
  char                      shortName;
  std::vector<const char *> usages;
  const char *              description;
};

int
RunGrainer(const std::vector<std::string> & args)
{
  Quarn::ArgumentArray arguments("Grainer", args);
  char ** const        argv = arguments.Data();
  const auto           argc = static_cast<unsigned int>(arguments.Count());

  const ParserType::Pointer parser = ParserType::New();
  parser->SetCommand(argv[0]);
  parser->SetCommandDescription("Add various types of noise to an image.");
  InitializeCommandLineOptions(parser);

  if (parser->Parse(argc, argv) == 1)
  {
    return 1;
  }

  if (argc == 1)
  {
    parser->PrintMenu(std::cerr, 5, false);
    return 1;
  }

  const auto help = LastValue(parser, "help");
  if (help && parser->Convert<bool>(help->GetName()))
  {
    parser->PrintMenu(std::cout, 5, false);
    return 0;
  }
  const auto briefHelpOption = parser->GetOption('h');
  if (briefHelpOption && briefHelpOption->GetNumberOfFunctions() > 0 &&
      parser->Convert<bool>(briefHelpOption->GetFunction(0)->GetName()))
  {
    parser->PrintMenu(std::cout, 5, true);
    return 0;
  }

  if (const auto version = LastValue(parser, "version"))
  {
    std::string value = version->GetName();
    ConvertToLowerCase(value);
    if (value == "1" || value == "true")
    {
      std::cout << Quarn::Version::ExtendedVersionString() << std::endl;
      return 0;
    }
  }

  unsigned int dimension = 0;
  if (const auto dimensionValue = LastValue(parser, "image-dimensionality"))
  {
    dimension = parser->Convert<unsigned int>(dimensionValue->GetName());
  }
  else
  {
    const auto input = LastValue(parser, "input-image");
    if (!input)
    {
      std::cerr << "No input images were specified.  Specify an input image"
                << " with the -i option" << std::endl;
      return 1;
    }
    const std::string inferenceName = input->GetNumberOfParameters() > 0 ? input->GetParameter(0) : input->GetName();
    // Finding the reader opens the file: a FIFO or a looping TIFF would block it.
    if (!Quarn::CheckFileBeforeReading(inferenceName))
    {
      return 1;
    }
    int found = -1;
    try
    {
      found = Quarn::ReaderDimension(inferenceName);
    }
    catch (const itk::ExceptionObject & error)
    {
      Quarn::ReportReadFailure(error, inferenceName);
      return 1;
    }
    if (found < 0)
    {
      std::cerr << "Cannot infer the image dimension: no image reader accepts the file " << inferenceName << std::endl;
      return 1;
    }
    dimension = static_cast<unsigned int>(found);
  }

  switch (dimension)
  {
    case 3:
      return Grainer<3>(parser);
    case 4:
      return Grainer<4>(parser);
    case 2:
      return Grainer<2>(parser);
    default:
      std::cout << "Unsupported dimension" << std::endl;
      return 1;
  }
}
} // namespace

void
InitializeCommandLineOptions(itk::quarn::CommandLineParser * parser)
{
  static const OptionSpec table[] = {
    { "image-dimensionality",
      'd',
      { "2/3/4" },
      "This option forces the image to be treated as a specified-"
      "dimensional image.  If not specified, the program tries to "
      "infer the dimensionality from the input image." },
    { "input-image",
      'i',
      { "inputImageFilename" },
      "A scalar image is expected as input for noise correction.  " },
    { "noise-model",
      'n',
      { "AdditiveGaussian[<mean=0.0>,<standardDeviation=1.0>]",
        "SaltAndPepper[<probability=0.01>,<saltValue=minPixelType>,<pepperValue=maxPixelType>]",
        "Shot[<scale=1.0>]",
        "Speckle[<standardDeviation=1.0>]" },
      "Use different noise models each with its own (default) parameters. " },
    { "output",
      'o',
      { "noiseCorruptedImage" },
      "The output consists of the noise corrected version of the "
      "input image." },
    { "version", '\0', {}, "Get version information." },
    { "verbose", 'v', { "(0)/1" }, "Verbose output." },
    { "", 'h', {}, "Print the help menu (short version)." },
    { "help", '\0', {}, "Print the help menu." },
  };

  for (const OptionSpec & spec : table)
  {
    const auto option = itk::quarn::CommandLineOption::New();
    option->SetLongName(spec.longName);
    option->SetShortName(spec.shortName);
    for (unsigned int i = 0; i < spec.usages.size(); ++i)
    {
      option->SetUsageOption(i, spec.usages[i]);
    }
    option->SetDescription(spec.description);
    parser->AddOption(option);
  }
}

template <unsigned int VImageDimension>
int
Grainer(itk::quarn::CommandLineParser * parser)
{
  using ImageType = itk::Image<float, VImageDimension>;

  bool verbose = false;
  if (const auto verboseValue = LastValue(parser, "verbose"))
  {
    verbose = parser->Convert<bool>(verboseValue->GetName());
  }
  if (verbose)
  {
    std::cout << std::endl << "Running for " << VImageDimension << "-dimensional images." << std::endl << std::endl;
  }

  const auto input = LastValue(parser, "input-image");
  if (!input)
  {
    if (verbose)
    {
      std::cerr << "Input image not specified." << std::endl;
    }
    return 1;
  }

  // Vector, tensor, complex and multi-frame files would be folded into one value a pixel.
  typename ImageType::Pointer inputImage;
  Quarn::LoadImage<ImageType>(inputImage, input->GetName().c_str(), Quarn::PixelRequirement::OneScalarValue);
  if (inputImage.IsNull())
  {
    return 1;
  }
  inputImage->Update();
  inputImage->DisconnectPipeline();

  const auto model = LastValue(parser, "noise-model");
  if (!model)
  {
    if (verbose)
    {
      std::cerr << "Input noise model not specified." << std::endl;
    }
    return 1;
  }
  std::string modelName = model->GetName();
  ConvertToLowerCase(modelName);

  // ITK's noise filter base turns running in place off. The filters are pixel-wise, so
  // each is turned back on: the output takes over the pixel buffer of the image read,
  // which is left empty, and the run holds that one image buffer rather than two.
  typename ImageType::Pointer outputImage;
  const auto prepare = [&inputImage](auto & filter) {
    filter->SetInput(inputImage);
    filter->InPlaceOn();
  };
  if (modelName == "additivegaussian")
  {
    using FilterType = itk::AdditiveGaussianNoiseImageFilter<ImageType, ImageType>;
    auto filter = FilterType::New();
    prepare(filter);
    const float mean = FloatParameter(parser, model, 0, 0.0f);
    const float standardDeviation = FloatParameter(parser, model, 1, 1.0f);
    filter->SetMean(mean);
    filter->SetStandardDeviation(standardDeviation);
    if (verbose)
    {
      std::cout << "Noise model: Additive Gaussian" << std::endl;
      std::cout << "  mean = " << filter->GetMean() << std::endl;
      std::cout << "  standard deviation = " << filter->GetStandardDeviation() << std::endl;
    }
    outputImage = RunFilter(filter.GetPointer());
  }
  else if (modelName == "saltandpepper")
  {
    using FilterType = itk::SaltAndPepperNoiseImageFilter<ImageType, ImageType>;
    auto filter = FilterType::New();
    prepare(filter);
    // The default is the 32-bit 0.01 widened, not the filter's own 0.01.
    const float probability = FloatParameter(parser, model, 0, 0.01f);
    if (model->GetNumberOfParameters() > 1)
    {
      filter->SetSaltValue(parser->Convert<float>(model->GetParameter(1)));
    }
    if (model->GetNumberOfParameters() > 2)
    {
      filter->SetPepperValue(parser->Convert<float>(model->GetParameter(2)));
    }
    if (!(probability >= 0.0f && probability <= 1.0f))
    {
      return RefuseParameter(verbose, "Salt and pepper probability must lie in [0, 1]", probability);
    }
    filter->SetProbability(probability);
    if (verbose)
    {
      std::cout << "Noise model: Salt and pepper" << std::endl;
      std::cout << "  probability = " << filter->GetProbability() << std::endl;
      std::cout << "  salt = " << static_cast<double>(filter->GetSaltValue()) << std::endl;
      std::cout << "  pepper = " << static_cast<double>(filter->GetPepperValue()) << std::endl;
    }
    outputImage = RunFilter(filter.GetPointer());
  }
  else if (modelName == "shot")
  {
    const float scale = FloatParameter(parser, model, 0, 1.0f);
    // The counts are drawn at scale times the pixel and divided by the scale.
    if (!(scale > 0.0f))
    {
      return RefuseParameter(verbose, "Shot noise scale must be positive", scale);
    }
    using FilterType = itk::ShotNoiseImageFilter<ImageType, ImageType>;
    auto filter = FilterType::New();
    prepare(filter);
    filter->SetScale(scale);
    if (verbose)
    {
      std::cout << "Noise model: Shot" << std::endl;
      std::cout << "  scale = " << filter->GetScale() << std::endl;
    }
    outputImage = RunFilter(filter.GetPointer());
  }
  else if (modelName == "speckle")
  {
    const float standardDeviation = FloatParameter(parser, model, 0, 1.0f);
    if (standardDeviation < 0.0f)
    {
      return RefuseParameter(verbose, "Speckle standard deviation must be zero or positive", standardDeviation);
    }
    const auto speckle = [&](auto filter) {
      prepare(filter);
      filter->SetStandardDeviation(standardDeviation);
      if (verbose)
      {
        std::cout << "Noise model: Speckle" << std::endl;
        std::cout << "  standard deviation = " << filter->GetStandardDeviation() << std::endl;
      }
      return RunFilter(filter.GetPointer());
    };
    // Both draw Gamma(1/sigma^2, sigma^2); a deviation of 0 leaves the image as it is.
    const double variance = static_cast<double>(standardDeviation) * standardDeviation;
    if (variance * LargestShapeForTheSummingSpeckleDraw >= 1.0)
    {
      outputImage = speckle(itk::SpeckleNoiseImageFilter<ImageType, ImageType>::New());
    }
    else
    {
      outputImage = speckle(itk::FastSpeckleNoiseImageFilter<ImageType, ImageType>::New());
    }
  }
  else
  {
    if (verbose)
    {
      std::cerr << "Unrecognized noise model:  " << modelName << ".  See help menu." << std::endl;
    }
    return 1;
  }
  inputImage = nullptr;

  const auto output = LastValue(parser, "output");
  if (output && output->GetNumberOfParameters() == 0)
  {
    const std::string outputName = output->GetName();
    Quarn::WriteImage<ImageType>(outputImage, outputName.c_str());
  }
  return 0;
}

template int
Grainer<2>(itk::quarn::CommandLineParser *);
template int
Grainer<3>(itk::quarn::CommandLineParser *);
template int
Grainer<4>(itk::quarn::CommandLineParser *);

int
Grainer(std::vector<std::string> args, std::ostream *)
{
  // One pixel-wise filter gains nothing from ITK's thread pool, whose threads every
  // fork of a reading child (the read-back of the output) would stop and restart.
  const Quarn::PlatformThreaderWhileAlive threader;
  return Quarn::RunReportingErrors("Grainer", [&] { return RunGrainer(args); });
}
} // namespace quarn
