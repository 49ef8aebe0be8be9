/*
 * Builds the inputs and readable outputs that the option tests share. A parser is filled with a
 * fixed set of options, and a run's arguments are laid out as the count and pointer array that its
 * Parse call takes. After parsing, the values an option holds can be turned into one line of text,
 * so that a test compares strings instead of walking the objects. Everything here is inline or a
 * class, so several test sources can include it.
 */
#ifndef quarnOptionsTestHelpers_h
#define quarnOptionsTestHelpers_h

#include "quarnCommandLineParser.h"

#include <sstream>
#include <string>
#include <vector>

namespace quarntest
{

using Parser = itk::quarn::CommandLineParser;
using Option = itk::quarn::CommandLineOption;

inline Option::Pointer
MakeOption(const std::string & longName, char shortName, const std::vector<std::string> & usage,
           const std::string & description)
{
  // The usage texts keep their order, the first at index 0; an empty list sets none.
  Option::Pointer option = Option::New();
  option->SetLongName(longName);
  option->SetShortName(shortName);
  for (unsigned int i = 0; i < usage.size(); ++i)
  {
    option->SetUsageOption(i, usage[i]);
  }
  option->SetDescription(description);
  return option;
}

/** A parser set up with the noise tool's command name, description and eight options. */
inline Parser::Pointer
MakeGrainerParser()
{
  Parser::Pointer parser = Parser::New();
  parser->SetCommand("Grainer");
  parser->SetCommandDescription("Add various types of noise to an image.");
  parser->AddOption(MakeOption("image-dimensionality", 'd', { "2/3/4" },
                               std::string("This option forces the image to be treated as a specified-") +
                                 "dimensional image.  If not specified, the program tries to " +
                                 "infer the dimensionality from the input image."));
  parser->AddOption(MakeOption("input-image", 'i', { "inputImageFilename" },
                               "A scalar image is expected as input for noise correction.  "));
  parser->AddOption(MakeOption("noise-model", 'n',
                               { "AdditiveGaussian[<mean=0.0>,<standardDeviation=1.0>]",
                                 "SaltAndPepper[<probability=0.01>,<saltValue=minPixelType>,<pepperValue=maxPixelType>]",
                                 "Shot[<scale=1.0>]", "Speckle[<standardDeviation=1.0>]" },
                               "Use different noise models each with its own (default) parameters. "));
  parser->AddOption(MakeOption("output", 'o', { "noiseCorruptedImage" },
                               std::string("The output consists of the noise corrected version of the ") +
                                 "input image."));
  parser->AddOption(MakeOption("version", '\0', {}, "Get version information."));
  parser->AddOption(MakeOption("verbose", 'v', { "(0)/1" }, "Verbose output."));
  // Help is two separate options: this one has only a short name and the next only a long one, so
  // a test has to query "h" and "help" each on its own.
  parser->AddOption(MakeOption("", 'h', {}, "Print the help menu (short version)."));
  parser->AddOption(MakeOption("help", '\0', {}, "Print the help menu."));
  return parser;
}

/** The argument array of a run: the command name, then the arguments. */
class ArgumentArray
{
public:
  ArgumentArray(const std::string & command, const std::vector<std::string> & args)
    : m_Texts(1, command)
  {
    // All texts must be in place before any pointer is taken: a growing vector moves its strings,
    // which would leave earlier c_str() pointers dangling.
    m_Texts.insert(m_Texts.end(), args.begin(), args.end());
    for (const auto & text : m_Texts)
    {
      m_Pointers.push_back(text.c_str());
    }
  }
  // Includes the command name, so two arguments give 3.
  unsigned int
  Count() const
  {
    return static_cast<unsigned int>(m_Pointers.size());
  }
  // Valid only while this object lives. No null pointer follows the last entry, so a reader has to
  // stop at Count().
  const char * const *
  Data() const
  {
    return m_Pointers.data();
  }

private:
  std::vector<std::string>  m_Texts;
  std::vector<const char *> m_Pointers;
};

inline std::string
AddressText(const void * object)
{
  std::ostringstream oss;
  oss << object;
  return oss.str();
}

/** The values of an option, most recent first, as "name [p|q] #order sstage"; "; " between. */
inline std::string
DescribeValues(const Option * option)
{
  // An option without values gives an empty text. A value Shot with the parameter 2, order 3 and
  // stage 0 gives "Shot [2] #3 s0"; one without parameters has no brackets.
  std::string text;
  for (unsigned int i = 0; i < option->GetNumberOfFunctions(); ++i)
  {
    const auto function = option->GetFunction(i);
    text += (i > 0 ? "; " : "") + function->GetName();
    if (function->GetNumberOfParameters() > 0)
    {
      text += " [";
      for (unsigned int j = 0; j < function->GetNumberOfParameters(); ++j)
      {
        text += (j > 0 ? "|" : "") + function->GetParameter(j);
      }
      text += "]";
    }
    text += " #" + std::to_string(function->GetArgOrder()) + " s" + std::to_string(function->GetStageID());
  }
  return text;
}

} // namespace quarntest

#endif
