// Option value conversion on any text: a value or itk::ExceptionObject, nothing else.
#include "QuarnFuzzSupport.h"
#include "quarnCommandLineParser.h"
#include "quarnUtilities.h"

#include <cmath>
#include <type_traits>

namespace
{
// Passes when the conversion returns a value or throws an ITK exception with the parser's own
// prefix; any other exception escapes and ends the run.
template <typename T>
void
ConvertOne(const itk::quarn::CommandLineParser * parser, const std::string & text)
{
  try
  {
    const T value = parser->template Convert<T>(text);
    // Text such as "nan" or "inf" must end in the exception, since a returned float has to be
    // finite.
    if constexpr (std::is_floating_point_v<T>)
    {
      QUARN_FUZZ_CHECK(std::isfinite(value), text);
    }
  }
  catch (const itk::ExceptionObject & e)
  {
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    const std::string description = e.GetDescription();
    QUARN_FUZZ_CHECK(description.rfind("ITK ERROR: CommandLineParser(", 0) == 0, text);
  }
}
} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  static const auto parser = itk::quarn::CommandLineParser::New();
  const std::string text = quarnfuzz::ArgumentText(data, size);

  ConvertOne<bool>(parser, text);
  ConvertOne<unsigned int>(parser, text);
  ConvertOne<float>(parser, text);

  std::string lowered = text;
  ConvertToLowerCase(lowered);
  QUARN_FUZZ_CHECK(lowered.size() == text.size(), text);
  return 0;
}
