/*
 * Turns the raw argument array into values held by the registered options, and prints those
 * options as a help menu. Parse first has split bracket groups rejoined, then walks the result,
 * handing values to the option named by the preceding flag under a running order number, and at
 * the end derives stages from those numbers. Options have to be registered before Parse runs,
 * since flags are looked up in the list as it then stands. A flag with no match gets a new option
 * in a separate list, which lets the scan reach the end before Parse returns 1.
 */
#include "quarnCommandLineParser.h"

#include "itkMath.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <typeinfo>

namespace itk
{
namespace quarn
{

namespace
{
// Raised exceptions and warnings name the unit by its repository path.
constexpr const char * SourceFile = "Utilities/quarnCommandLineParser";

// Anything that does not begin with a number reads as 0 here, so words and
// flag names count as zero while numbers such as -5 do not.
bool
CountsAsZero(const std::string & text)
{
  // strtod gives 0 when it can convert nothing, so "dim" and the empty text both yield 0, while
  // "5mm" yields 5 because only the leading number is read.
  const double x = std::strtod(text.c_str(), nullptr);
  return itk::Math::FloatAlmostEqual(x, 0.0);
}

// Having the blanks as text lets PrintMenu double them and measure their width.
std::string
IndentText(const Indent & indent)
{
  std::ostringstream oss;
  oss << indent;
  return oss.str();
}
} // namespace

std::string
ConvertToHumanReadable(const std::string & typeName)
{
  // The keys come from typeid at run time because its names differ between compilers. bool has no
  // entry, so a failed bool conversion is reported as "Unmapped Type".
  static const std::map<std::string, std::string> readable = {
    { typeid(signed char).name(), "signed int" },  { typeid(short).name(), "signed int" },
    { typeid(int).name(), "signed int" },          { typeid(long).name(), "signed int" },
    { typeid(unsigned char).name(), "unsigned int" }, { typeid(unsigned short).name(), "unsigned int" },
    { typeid(unsigned int).name(), "unsigned int" }, { typeid(unsigned long).name(), "unsigned int" },
    { typeid(float).name(), "float" },             { typeid(double).name(), "double" },
    { typeid(std::string).name(), "std::string" }, { typeid(char *).name(), "char *" }
  };
  const auto it = readable.find(typeName);
  return it == readable.end() ? std::string("Unmapped Type") : it->second;
}

ExceptionObject
CommandLineParser::MakeException(unsigned int line, const std::string & text) const
{
  std::ostringstream description;
  // The parenthesis opened here is left for the caller to close, which is why the texts passed in
  // begin with "): ".
  description << "ITK ERROR: " << "CommandLineParser" << "(" << static_cast<const void *>(this) << text;
  return ExceptionObject(SourceFile, line, description.str(), "unknown");
}

bool
CommandLineParser::starts_with(const std::string & text, const std::string & prefix) const
{
  return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

CommandLineParser::OptionPointer
CommandLineParser::GetOption(std::string name) const
{
  if (name.size() == 1)
  {
    return this->GetOption(name[0]);
  }
  for (const auto & option : this->m_Options)
  {
    if (option->GetLongName() == name)
    {
      return option;
    }
  }
  return nullptr;
}

CommandLineParser::OptionPointer
CommandLineParser::GetOption(char shortName) const
{
  for (const auto & option : this->m_Options)
  {
    if (option->GetShortName() == shortName)
    {
      return option;
    }
  }
  return nullptr;
}

bool
CommandLineParser::ValidateFlag(const std::string & name) const
{
  bool answered = false;
  for (const auto & option : this->m_Options)
  {
    if ((name.size() == 1 && name[0] == option->GetShortName()) || name == option->GetLongName())
    {
      answered = true;
    }
  }
  if (answered)
  {
    return true;
  }
  if (name.empty())
  {
    return false;
  }
  // A name that reads as a non-zero number, such as 5, is refused without a message; Parse filters
  // those out before calling.
  if (CountsAsZero(name))
  {
    std::cout << "ERROR:  Invalid flag provided " << name << std::endl;
  }
  return false;
}

void
CommandLineParser::AddOption(OptionPointer option)
{
  if (option.IsNull())
  {
    return;
  }
  const char        shortName = option->GetShortName();
  const std::string longName = option->GetLongName();
  // The checks for '\0' and the empty text matter: looking either up would match the first option
  // that lacks that kind of name, and two options with only short names would then block each
  // other.
  const bool        shortTaken = shortName != '\0' && this->GetOption(shortName).IsNotNull();
  const bool        longTaken = !longName.empty() && this->GetOption(longName).IsNotNull();

  if (!shortTaken && !longTaken)
  {
    this->m_Options.push_back(option);
    return;
  }
  // One taken name is enough to leave the whole option out, even when warnings are turned off.
  if (!Object::GetGlobalWarningDisplay())
  {
    return;
  }
  const auto warn = [this](unsigned int line, const std::string & what) {
    std::ostringstream message;
    message << "WARNING: In " << SourceFile << ", line " << line << "\n"
            << "CommandLineParser" << " (" << static_cast<const void *>(this) << "): " << what << "\n\n";
    OutputWindowDisplayWarningText(message.str().c_str());
  };
  if (shortTaken)
  {
    warn(71, std::string("Duplicate short option '-") + shortName + "'");
  }
  if (longTaken)
  {
    warn(75, "Duplicate long option '--" + longName + "'");
  }
}

// Keeps at most one group open while passing finished arguments on. With the default delimiters,
// "Name[a," followed by "b]" comes out as the single argument "Name[a,b]", joined with no space
// between the pieces.
CommandLineParser::StringListType
CommandLineParser::RegroupCommandLineArguments(unsigned int argc, const char * const * argv)
{
  StringListType result;
  std::string    group;
  bool           inGroup = false;

  for (unsigned int i = 0; i < argc; ++i)
  {
    std::string a = argv[i] != nullptr ? argv[i] : "";
    // The command name is copied before the bracket handling, so a path containing brackets is
    // neither altered nor rejected.
    if (i == 0)
    {
      result.push_back(a);
      continue;
    }
    if (!a.empty())
    {
      // Only the outermost characters are exchanged: "{a" becomes "[a", while a brace in the
      // middle of an argument stays as it is.
      const char first = a.front();
      if (first == '{' || first == '(' || first == '<')
      {
        a.front() = this->m_LeftDelimiter;
      }
      const char last = a.back();
      if (last == '}' || last == ')' || last == '>')
      {
        a.back() = this->m_RightDelimiter;
      }
    }
    const std::string::size_type l = a.find(this->m_LeftDelimiter);
    const std::string::size_type r = a.find(this->m_RightDelimiter);
    const std::string::size_type end = a.empty() ? std::string::npos : a.size() - 1;

    if (inGroup)
    {
      // Groups do not nest, so a second left delimiter before the first is closed is an error.
      if (l != std::string::npos)
      {
        throw this->MakeException(238, "): Incorrect command line specification. Missing leftDelimiterPosition? " + a);
      }
      group += a;
      if (r == std::string::npos)
      {
        continue;
      }
      // The right delimiter has to be the last character. As find returns the first one, "b]c" and
      // "b]]" both fail here.
      if (r != end)
      {
        throw this->MakeException(246, "): Incorrect command line specification. Missing rightDelimiterPosition? " + a);
      }
      result.push_back(group);
      group.clear();
      inGroup = false;
    }
    else if (l == std::string::npos && r == std::string::npos)
    {
      result.push_back(a);
    }
    else if (l == std::string::npos)
    {
      throw this->MakeException(276, "): Incorrect command line specification. " + a);
    }
    else if (r == std::string::npos)
    {
      group = a;
      inGroup = true;
    }
    else if (l < r)
    {
      if (r != end)
      {
        throw this->MakeException(284, "): Incorrect command line specification. " + a);
      }
      result.push_back(a);
    }
    else
    {
      // A right delimiter before any left one closes nothing: report it
      // rather than losing the argument.
      throw this->MakeException(276, "): Incorrect command line specification. " + a);
    }
  }
  if (inGroup)
  {
    // An unclosed group would otherwise vanish from the scan.
    throw this->MakeException(246, "): Incorrect command line specification. Missing rightDelimiterPosition? " + group);
  }
  return result;
}

// Values are stored newest first and order numbers are shared by all options, so neighbours one
// apart had no other option's value between them. A larger gap starts a new stage: orders 5, 4, 2
// become stages 0, 0, 1, which makes stage 0 the latest run on the command line.
void
CommandLineParser::AssignStages()
{
  for (const auto & option : this->m_Options)
  {
    // The list is a copy, but its smart pointers refer to the option's own values, so the stages
    // set here reach the option.
    const OptionType::FunctionStackType functions = option->GetFunctions();
    unsigned int                        stage = 0;
    for (std::size_t k = 0; k < functions.size(); ++k)
    {
      if (k > 0 && functions[k - 1]->GetArgOrder() != functions[k]->GetArgOrder() + 1)
      {
        ++stage;
      }
      functions[k]->SetStageID(stage);
    }
  }
}

int
CommandLineParser::Parse(unsigned int argc, const char * const * argv)
{
  // Regrouping comes first, so a bracket error is thrown before the command name or an option has
  // been changed.
  const StringListType args = this->RegroupCommandLineArguments(argc, argv);

  std::size_t p = 0;
  if (args.size() > 1)
  {
    this->m_Command = args[0];
    p = 1;
  }

  bool         valid = true;
  unsigned int order = 0;

  while (p < args.size())
  {
    const std::string & a = args[p];
    ++p;

    std::string name;
    if (a.size() >= 2 && this->starts_with(a, "--"))
    {
      name = a.substr(2);
    }
    else if (this->starts_with(a, "-"))
    {
      // After one dash at most two characters are kept: "-d" gives "d" and "-12" gives "12". A
      // bare "-" gives an empty name.
      name = a.substr(1, 2);
    }
    // Numbers and arguments without a flag name cannot start an option. Plain words met here stand
    // before the first flag, since the loop below takes those that follow one.
    if (!CountsAsZero(name) || name.empty())
    {
      continue;
    }

    // The scan goes on after a bad flag so that later ones are reported in the same run.
    if (!this->ValidateFlag(name))
    {
      valid = false;
    }

    OptionPointer option = this->GetOption(name);
    const bool    known = option.IsNotNull();
    if (!known)
    {
      // The new option takes up the values that follow. It does not join m_Options, so the same
      // flag given again is unknown again.
      option = OptionType::New();
      if (name.size() == 1)
      {
        option->SetShortName(name[0]);
      }
      else
      {
        option->SetLongName(name);
      }
      this->m_UnknownOptions.push_back(option);
    }

    // Registered options take negative numbers as values; unknown ones stop
    // at anything that looks like a flag.
    const auto endsValues = [&](const std::string & e) {
      // After a registered flag "-5" is a value and "-x" ends the list, since strtod reads them as
      // -5 and 0. After an unknown flag "-5" ends the list too, and the outer loop then passes
      // over it as a number.
      return !e.empty() && e[0] == '-' && (!known || CountsAsZero(e));
    };

    bool anyValue = false;
    while (p < args.size() && !endsValues(args[p]))
    {
      // The counter runs on across options instead of restarting for each; AssignStages relies on
      // that to notice interruptions.
      option->AddFunction(args[p], this->m_LeftDelimiter, this->m_RightDelimiter, order++);
      anyValue = true;
      ++p;
    }
    if (!anyValue)
    {
      // A flag without values gets "1", so it reads as switched on, and uses up an order number
      // like other values.
      option->AddFunction("1", this->m_LeftDelimiter, this->m_RightDelimiter, order++);
    }
  }

  // Stages are not assigned on this path, although the values found are already stored in their
  // options.
  if (!valid)
  {
    std::cerr << "ERROR:  Invalid command line flags found! Aborting execution." << std::endl;
    return 1;
  }
  this->AssignStages();
  return 0;
}

// Tokens are appended to what the list already holds. Runs of delimiters count as one, so "a,,b"
// split at commas gives a and b with no empty token between.
void
CommandLineParser::TokenizeString(std::string str, StringListType & tokens, std::string delimiters) const
{
  std::string::size_type start = str.find_first_not_of(delimiters, 0);
  while (start != std::string::npos)
  {
    const std::string::size_type end = str.find_first_of(delimiters, start);
    tokens.push_back(str.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? end : str.find_first_not_of(delimiters, end);
  }
}

// Fills lines word by word. The indent is not counted towards the limit, and the caller has to
// write the one for the first line.
std::string
CommandLineParser::BreakUpStringIntoNewLines(std::string  longString,
                                             std::string  indentString,
                                             unsigned int numberOfCharactersPerLine) const
{
  StringListType words;
  this->TokenizeString(longString, words, " ");

  std::string  result;
  unsigned int count = 0;
  for (std::size_t i = 0; i < words.size();)
  {
    const std::string & word = words[i];
    if (word.size() >= numberOfCharactersPerLine)
    {
      result += "\n" + word + "\n";
      count = 0;
      ++i;
    }
    else if (count + word.size() > numberOfCharactersPerLine)
    {
      // The word is not consumed: the next pass tries it again with count 0, where it must fit
      // because words as long as the limit were handled above. Without that branch this loop might
      // not end.
      result += "\n" + indentString;
      count = 0;
    }
    else
    {
      result += word + " ";
      // The space is counted too. With a limit of 10, "alpha" brings count to 6, "beta" still fits
      // at 6 + 4, and the resulting 11 sends the next word to a new line.
      count += static_cast<unsigned int>(word.size()) + 1;
      ++i;
    }
  }
  return result;
}

void
CommandLineParser::PrintMenu(std::ostream & os, Indent indent, bool printShortVersion) const
{
  const std::string single = IndentText(indent);
  const std::string twice = single + single;
  constexpr unsigned int width = 80;

  os << std::endl;
  os << "COMMAND: " << std::endl;
  os << single << this->m_Command << std::endl;
  if (!printShortVersion && !this->m_CommandDescription.empty())
  {
    os << twice << this->BreakUpStringIntoNewLines(this->m_CommandDescription, twice, width) << std::endl;
  }
  os << std::endl;
  os << "OPTIONS: " << std::endl;

  for (const auto & option : this->m_Options)
  {
    const char        shortName = option->GetShortName();
    const std::string longName = option->GetLongName();
    std::string       namePart;
    if (shortName != '\0' && !longName.empty())
    {
      namePart = std::string("-") + shortName + ", --" + longName + " ";
    }
    else if (shortName != '\0')
    {
      namePart = std::string("-") + shortName + " ";
    }
    else
    {
      namePart = "--" + longName + " ";
    }
    os << single << namePart << std::flush;

    const unsigned int numberOfUsageOptions = option->GetNumberOfUsageOptions();
    if (numberOfUsageOptions > 0)
    {
      os << option->GetUsageOption(0);
    }
    os << std::endl;
    // Lines up later usage lines under the first: an indent of 2 and "-d, --dim " (10 characters)
    // give 12 blanks.
    const std::string continuation(single.size() + namePart.size(), ' ');
    for (unsigned int i = 1; i < numberOfUsageOptions; ++i)
    {
      os << continuation << option->GetUsageOption(i) << std::endl;
    }

    if (printShortVersion)
    {
      continue;
    }
    const std::string description = option->GetDescription();
    if (!description.empty())
    {
      os << twice << this->BreakUpStringIntoNewLines(description, twice, width) << std::endl;
    }
    const unsigned int numberOfFunctions = option->GetNumberOfFunctions();
    if (numberOfFunctions > 0)
    {
      // Values come out newest first, so the leftmost was given last. One without parameters
      // prints as its bare name, one with two as name[a,b].
      os << twice << "<VALUES>: ";
      for (unsigned int i = 0; i < numberOfFunctions; ++i)
      {
        const OptionType::OptionFunctionType::Pointer function = option->GetFunction(i);
        if (i > 0)
        {
          os << ", ";
        }
        os << function->GetName();
        const unsigned int numberOfParameters = function->GetNumberOfParameters();
        if (numberOfParameters > 0)
        {
          os << "[";
          for (unsigned int j = 0; j < numberOfParameters; ++j)
          {
            os << (j > 0 ? "," : "") << function->GetParameter(j);
          }
          os << "]";
        }
      }
      os << std::endl;
    }
    os << std::endl;
  }
}

void
CommandLineParser::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Command: " << this->m_Command << std::endl;
  os << indent << "Options: " << std::endl;
  for (const auto & option : this->m_Options)
  {
    option->Print(os, indent);
  }
  // Only Parse fills this list, so the heading appears once a parse has met an unmatched flag.
  if (!this->m_UnknownOptions.empty())
  {
    os << indent << "Unknown Options: " << std::endl;
    for (const auto & option : this->m_UnknownOptions)
    {
      option->Print(os, indent);
    }
  }
}

} // end namespace quarn
} // end namespace itk
