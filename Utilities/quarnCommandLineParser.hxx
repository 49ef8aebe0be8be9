/*
 * Reads an option's text through a stream into the requested type, and accepts it only when the
 * whole text was used up.
 */
#ifndef quarnCommandLineParser_hxx
#define quarnCommandLineParser_hxx

#include "quarnCommandLineParser.h"

#include <locale>
#include <sstream>
#include <typeinfo>

namespace itk
{
namespace quarn
{

template <typename TValue>
TValue
CommandLineParser::Convert(std::string optionString) const
{
  // Only these four are trimmed: a trailing vertical tab or form feed must fail.
  const std::string::size_type last = optionString.find_last_not_of(" \n\r\t");
  // Text of nothing but blanks becomes empty here, so the read below fails and throws.
  optionString.erase(last == std::string::npos ? 0 : last + 1);

  std::istringstream iss(optionString);
  // Keeps the decimal point a point, whatever the global locale.
  iss.imbue(std::locale::classic());
  TValue value{};
  iss >> value;
  // "3x" reads as 3 but leaves "x", so it is refused.
  if (iss.fail() || iss.peek() != std::istringstream::traits_type::eof())
  {
    const std::string typeName = typeid(TValue).name();
    std::ostringstream message;
    message << "): ERROR: Parse error occured during command line argument processing\n"
            << "ERROR: Unable to convert '" << optionString << "' to type '" << typeName << "' as "
            << ConvertToHumanReadable(typeName) << '\n';
    throw this->MakeException(133, message.str());
  }
  return value;
}

} // end namespace quarn
} // end namespace itk

#endif
