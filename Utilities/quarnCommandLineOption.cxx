/*
 * Parses an option's value text into a name plus comma-separated parameters and stores each result
 * in its option. AddFunction does the parsing and fills an OptionFunction; the getters read by
 * index and return an empty string or null pointer past the end.
 */
#include "quarnCommandLineOption.h"

namespace itk
{
namespace quarn
{

// An empty result can mean either a missing parameter or one given as empty text.
std::string
OptionFunction::GetParameter(unsigned int i) const
{
  return i < this->m_Parameters.size() ? this->m_Parameters[i] : std::string();
}

void
OptionFunction::SetParameters(ParameterStackType parameters)
{
  this->m_Parameters = std::move(parameters);
  this->Modified();
}

void
CommandLineOption::SetUsageOption(unsigned int i, std::string usage)
{
  if (i >= this->m_UsageOptions.size())
  {
    // Skipped indices become empty strings. Widening before adding 1 keeps the largest unsigned
    // index from wrapping to 0 where size_t is wider.
    this->m_UsageOptions.resize(static_cast<std::size_t>(i) + 1);
  }
  this->m_UsageOptions[i] = std::move(usage);
  this->Modified();
}

std::string
CommandLineOption::GetUsageOption(unsigned int i) const
{
  return i < this->m_UsageOptions.size() ? this->m_UsageOptions[i] : std::string();
}

void
CommandLineOption::AddFunction(std::string functionString, char leftDelimiter, char rightDelimiter, unsigned int order)
{
  OptionFunctionType::Pointer function = OptionFunctionType::New();
  function->SetArgOrder(order);

  const std::string::size_type leftPos = functionString.find(leftDelimiter);
  const std::string::size_type rightPos = functionString.find(rightDelimiter);

  if (leftPos == std::string::npos || rightPos == std::string::npos)
  {
    function->SetName(functionString);
  }
  else
  {
    function->SetName(functionString.substr(0, leftPos));

    // Commas after the right delimiter still split: only the first pair of
    // delimiters is structural.
    OptionFunctionType::ParameterStackType parameters;
    std::string::size_type                 start = leftPos + 1;
    for (std::string::size_type comma = functionString.find(',', start); comma != std::string::npos;
         comma = functionString.find(',', start))
    {
      parameters.push_back(functionString.substr(start, comma - start));
      start = comma + 1;
    }
    // For "Gauss[3,0.5]" the loop stores "3" and leaves start at 8; with rightPos 11 this adds
    // "0.5". Empty delimiters, as in "f[]", yield one empty parameter.
    if (rightPos >= start)
    {
      parameters.push_back(functionString.substr(start, rightPos - start));
    }
    else
    {
      parameters.push_back(functionString.substr(start));
    }
    function->SetParameters(parameters);
  }

  // Index 0 is therefore the function added last.
  this->m_OptionFunctions.push_front(function);
  this->Modified();
}

CommandLineOption::OptionFunctionType::Pointer
CommandLineOption::GetFunction(unsigned int i) const
{
  return i < this->m_OptionFunctions.size() ? this->m_OptionFunctions[i] : OptionFunctionType::Pointer();
}

} // end namespace quarn
} // end namespace itk
