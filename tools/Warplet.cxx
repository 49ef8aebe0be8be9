/*
 * Generates a random displacement field with one of two ITK sources, picked by the second
 * argument, and writes it as an image of float vectors. The entry point at the end checks the
 * argument count, reads the dimension and calls the template for 2 or 3 dimensions. The template
 * loads the domain image, reads the optional values by position, then configures the source, runs
 * it, checks the field and writes it. Unusable values found by the readers leave as a RunError
 * exception, while other refusals return 1.
 */
#include "Warplet.h"
#include "ReadWriteData.h"
#include "quarnToolEntry.h"

#include "itkCastImageFilter.h"
#include "itkImage.h"
#include "itkSimulatedBSplineDisplacementFieldSource.h"
#include "itkSimulatedExponentialDisplacementFieldSource.h"
#include "itkVector.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

namespace quarn
{
namespace
{
/** A bad command-line value, reported as one line. */
class RunError : public std::exception
{
public:
  explicit RunError(std::string message)
    : m_Message(std::move(message))
  {}
  const char *
  what() const noexcept override
  {
    // The pointer belongs to m_Message, so it is valid only as long as this exception object
    // lives.
    return m_Message.c_str();
  }

private:
  std::string m_Message;
};

/** Base-10 reading into a signed 32-bit integer: leading blanks and one sign, then
 * digits; anything after the digits is ignored. No digits or out of range throws. */
int
ReadInteger(const char * text, const char * name, int position)
{
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char *     end = nullptr;
  const long value = std::strtol(text, &end, 10);
  const bool noDigits = (end == text);
  // Both range tests are needed: where long has 64 bits, 3000000000 converts without ERANGE and
  // only the INT_MAX test stops it; where long has 32 bits, only ERANGE does.
  if (noDigits || errno == ERANGE || value < INT_MIN || value > INT_MAX)
  {
    throw RunError(std::string(name) + " (position " + std::to_string(position) + ") must be an integer, not \"" +
                        text + "\".");
  }
  return static_cast<int>(value);
}

/** Counts are held unsigned: a negative one would wrap to a huge value. */
unsigned int
ReadCount(const char * text, const char * name, int position)
{
  // Going through a signed int caps a count at 2147483647 and lets "-1" be seen as negative before
  // the conversion.
  const int value = ReadInteger(text, name, position);
  if (value < 0)
  {
    throw RunError(std::string(name) + " (position " + std::to_string(position) + ") must not be negative, not \"" +
                        text + "\".");
  }
  return static_cast<unsigned int>(value);
}

/** A blank piece (leading, trailing or doubled x, or a blank text) reads no value. */
bool
HasBlankPiece(const std::string & text)
{
  // Walks the pieces as ConvertVector does. For "4x" the first piece is "4"; start then becomes 2,
  // the text's length, where substr still works and gives an empty piece, so the result is true.
  // "4x5" ends without a blank piece and gives false.
  std::string::size_type start = 0;
  while (true)
  {
    const std::string::size_type cross = text.find('x', start);
    const std::string piece = text.substr(start, cross == std::string::npos ? std::string::npos : cross - start);
    if (piece.find_first_not_of(" \t\n\v\f\r") == std::string::npos)
    {
      return true;
    }
    if (cross == std::string::npos)
    {
      return false;
    }
    start = cross + 1;
  }
}

/** A last guard before writing: a field that holds a value that is not a finite
 * number is never written. */
template <typename TField>
void
VerifyFinite(const TField * field)
{
  // Treats the pixels as one run of floats, starting at the first component of the first vector. A
  // 2-D field of 10 by 10 pixels gives a count of 100 * 2 = 200.
  const auto * values = field->GetBufferPointer()->GetDataPointer();
  const auto   count = field->GetBufferedRegion().GetNumberOfPixels() * TField::PixelType::Dimension;
  if (!std::all_of(values, values + count, [](float v) { return std::isfinite(v); }))
  {
    throw RunError("the generated field holds values that are not finite numbers; nothing was written.");
  }
}

void
PrintUsage()
{
  std::cout << "Warplet"
            << " imageDimension displacementFieldType domainImage outputField "
            << "<numberOfRandomPoints=1000> <standardDeviationDisplacementField=10> <enforceStationaryBoundary=1> [options]"
            << std::endl;
  std::cout << "Usage 1 [options] (displacementFieldType = \"BSpline\"): <numberOfFittingLevels=4> <numberOfControlPoints=4>"
            << std::endl;
  std::cout << "Usage 2 [options] (displacementFieldType = \"Exponential\"): <smoothingStandardDeviation=4>"
            << std::endl;
}

} // namespace

template <unsigned int VDimension>
int
Warplet(int argc, char * argv[])
{
  using ImageType = itk::Image<float, VDimension>;
  using RealImageType = itk::Image<double, VDimension>;
  using DisplacementFieldType = itk::Image<itk::Vector<float, VDimension>, VDimension>;

  // argv[0] is the command name, so a test for at least k user arguments proves that argv[k]
  // exists. Positions 1 to 4 are used without a test because the entry point has already required
  // them.
  const int numberOfUserArguments = argc - 1;

  typename ImageType::Pointer domainImage;
  Quarn::LoadImage<ImageType>(domainImage, argv[3]);

  itk::SizeValueType numberOfRandomPoints = 1000;
  if (numberOfUserArguments >= 5)
  {
    numberOfRandomPoints = ReadCount(argv[5], "numberOfRandomPoints", 5);
  }
  float standardDeviation = 10.0f;
  if (numberOfUserArguments >= 6)
  {
    standardDeviation = static_cast<float>(std::strtod(argv[6], nullptr));
    // Not a number, or beyond a float: the field would hold no number either.
    if (!std::isfinite(standardDeviation))
    {
      throw RunError(std::string("standardDeviationDisplacementField (position 6) must be a finite number, not \"") +
                     argv[6] + "\".");
    }
  }
  bool enforceStationaryBoundary = true;
  if (numberOfUserArguments >= 7)
  {
    // Nonzero integers, negative ones included, turn the flag on; a word such as "true" has no
    // digits and throws.
    enforceStationaryBoundary = (ReadInteger(argv[7], "enforceStationaryBoundary", 7) != 0);
  }

  const std::string fieldType(argv[2]);
  // Just these two spellings of each type match. The type also decides what position 8 means, so
  // it is settled before that position is read.
  const bool        isBSpline = (fieldType == "BSpline" || fieldType == "bspline");
  const bool        isExponential = (fieldType == "Exponential" || fieldType == "exponential");
  if (!isBSpline && !isExponential)
  {
    std::cerr << "Unknown displacementFieldType." << std::endl;
    return 1;
  }

  // Called only after the options of the chosen type are read, so a bad option ends the run before
  // a missing image does.
  auto checkDomainImage = [&]() {
    if (domainImage.IsNull() && std::strlen(argv[3]) < 3)
    {
      // The image functions stay silent for such a name; say why the run stops.
      std::cerr << "Warplet: \"" << argv[3] << "\" is too short to name a domain image." << std::endl;
    }
    return domainImage.IsNotNull();
  };
  // Both sources take the same domain, counts, flag and noise, in this order.
  auto configureCommon = [&](auto * source) {
    using CasterType = itk::CastImageFilter<ImageType, RealImageType>;
    // The source is given its domain as an image of doubles, while the file was loaded as floats.
    auto caster = CasterType::New();
    caster->SetInput(domainImage);
    caster->Update();

    // One standard deviation is used for every component of the displacement.
    typename std::remove_pointer_t<decltype(source)>::RealArrayType noise;
    noise.Fill(static_cast<double>(standardDeviation));

    source->SetDisplacementFieldDomainFromImage(caster->GetOutput());
    source->SetNumberOfRandomPoints(numberOfRandomPoints);
    source->SetEnforceStationaryBoundary(enforceStationaryBoundary);
    source->SetDisplacementNoiseStandardDeviation(noise);
    // Only the geometry was needed; the pixels need not stay for the generation.
    domainImage = nullptr;
  };

  if (isBSpline)
  {
    using SourceType = itk::SimulatedBSplineDisplacementFieldSource<DisplacementFieldType>;
    typename SourceType::ArrayType numberOfFittingLevels;
    numberOfFittingLevels.Fill(4);
    if (numberOfUserArguments >= 8)
    {
      numberOfFittingLevels.Fill(ReadCount(argv[8], "numberOfFittingLevels", 8));
    }

    typename SourceType::ArrayType numberOfControlPoints;
    numberOfControlPoints.Fill(4);
    if (numberOfUserArguments >= 9)
    {
      const std::vector<float> values = ConvertVector<float>(argv[9]);
      // ConvertVector repeats the previous value for a blank piece, so "4x" would come back as 4
      // and 4 and pass the size test in 2-D. The blank test rejects it first.
      if (HasBlankPiece(argv[9]) || (values.size() != 1 && values.size() != VDimension))
      {
        std::cerr << "Incorrect specification of the number of control points." << std::endl;
        return 1;
      }
      for (unsigned int d = 0; d < VDimension; ++d)
      {
        // A single value serves all dimensions; otherwise there is one for each. Fractions are
        // dropped, so "4.7x5" gives 4 and 5.
        const float value = std::trunc(values.size() == 1 ? values[0] : values[d]);
        // The values are read as floats; the largest below 2^32 is 4294967040.
        if (!(value >= 0.0f && value <= 4294967040.0f))
        {
          throw RunError(std::string("numberOfControlPoints (position 9) must hold counts from 0 to 4294967040, "
                                     "not \"") +
                         argv[9] + "\".");
        }
        // The range test above must come first, since converting a float outside the range of
        // unsigned int is undefined. Its negated form also refuses NaN, which fails both
        // comparisons.
        numberOfControlPoints[d] = static_cast<unsigned int>(value);
      }
    }

    if (!checkDomainImage())
    {
      return 1;
    }
    auto source = SourceType::New();
    // This releases domainImage, so it can run only once and must follow the null check.
    configureCommon(source.GetPointer());
    source->SetNumberOfFittingLevels(numberOfFittingLevels);
    source->SetNumberOfControlPoints(numberOfControlPoints);
    try
    {
      source->Update();
    }
    catch (const itk::RangeError &)
    {
      // A drawn displacement beyond the largest float.
      throw RunError(std::string("standardDeviationDisplacementField (position 6) \"") +
                     (numberOfUserArguments >= 6 ? argv[6] : "10") +
                     "\" draws displacements beyond the largest 32-bit float; nothing was written.");
    }
    // Throws before WriteImage is reached, so a bad field does not replace an existing output
    // file.
    VerifyFinite(source->GetOutput());

    source->Print(std::cout, itk::Indent(5));

    Quarn::WriteImage<DisplacementFieldType>(source->GetOutput(), argv[4]);
    return 0;
  }

  float smoothingStandardDeviation = 10.0f;
  if (numberOfUserArguments >= 8)
  {
    smoothingStandardDeviation = static_cast<float>(ReadInteger(argv[8], "smoothingStandardDeviation", 8));
  }

  if (!checkDomainImage())
  {
    return 1;
  }
  using SourceType = itk::SimulatedExponentialDisplacementFieldSource<DisplacementFieldType>;
  auto source = SourceType::New();
  configureCommon(source.GetPointer());
  source->SetSmoothingStandardDeviation(static_cast<double>(smoothingStandardDeviation));
  source->Update();
  // Update must come first, because the check reads the generated pixel buffer.
  VerifyFinite(source->GetOutput());

  Quarn::WriteImage<DisplacementFieldType>(source->GetOutput(), argv[4]);
  return 0;
}

// The template's body is in this source file and the header only declares it, so other files can
// link to just these two dimensions. A new dimension needs an instantiation here and a case in the
// switch below.
template int
Warplet<2>(int argc, char * argv[]);
template int
Warplet<3>(int argc, char * argv[]);

int
Warplet(std::vector<std::string> args, std::ostream *)
{
  // The whole run sits inside the lambda, so a RunError from the readers or the field check passes
  // out through RunReportingErrors.
  return Quarn::RunReportingErrors("Warplet", [&] {
    Quarn::ArgumentArray arguments("Warplet", args);
    char ** const        argv = arguments.Data();
    const int            argc = arguments.Count();
    // Four user arguments plus the command name make argc 5, the smallest count accepted. With
    // fewer, the template would read argv entries that were not given.
    if (argc <= 4)
    {
      PrintUsage();
      return 1;
    }
    // The dimension is a template argument, fixed at compile time, so the run-time number has to
    // be mapped to one of the instantiations.
    switch (ReadInteger(argv[1], "imageDimension", 1))
    {
      case 2:
        return Warplet<2>(argc, argv);
      case 3:
        return Warplet<3>(argc, argv);
      default:
        std::cerr << "Unsupported dimension" << std::endl;
        return 1;
    }
  });
}
} // namespace quarn
