#ifndef quarnCommandLineParser_h
#define quarnCommandLineParser_h

#include "quarnCommandLineOption.h"

#include "itkDataObject.h"
#include "itkIndent.h"
#include "itkMacro.h"
#include "itkObjectFactory.h"

#include <iostream>
#include <list>
#include <string>
#include <vector>

namespace itk
{
namespace quarn
{

/** The readable name of a run-time type name, for conversion error texts;
 * "Unmapped Type" for names outside the fixed table. */
std::string
ConvertToHumanReadable(const std::string & typeName);

/** \class CommandLineParser
 * \brief Turns an argument array into values of registered options, converts
 * option texts to values and prints the help menu.
 */
class CommandLineParser : public DataObject
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(CommandLineParser);

  using Self = CommandLineParser;
  using Superclass = DataObject;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(CommandLineParser, DataObject);

  using OptionType = CommandLineOption;
  using OptionPointer = OptionType::Pointer;
  using OptionListType = std::list<OptionPointer>;
  using StringListType = std::vector<std::string>;

  itkSetStringMacro(Command);
  itkGetStringMacro(Command);

  itkSetStringMacro(CommandDescription);
  itkGetStringMacro(CommandDescription);

  bool
  starts_with(const std::string & text, const std::string & prefix) const;

  /** A one-character name is matched against short names, any other against
   * long names; null when no registered option matches. */
  OptionPointer
  GetOption(std::string name) const;

  OptionPointer
  GetOption(char shortName) const;

  /** True when a registered option answers to the name; otherwise reports a
   * flag-like name as invalid on the standard output. */
  bool
  ValidateFlag(const std::string & name) const;

  /** Registers the option unless one of its names is taken; warns otherwise. */
  void
  AddOption(OptionPointer option);

  /** Normalises brackets and rejoins bracket groups that the shell split;
   * throws ExceptionObject on malformed brackets. */
  StringListType
  RegroupCommandLineArguments(unsigned int argc, const char * const * argv);

  void
  AssignStages();

  /** Element 0 of the array is the command name. Returns 0 when every flag
   * was valid, 1 otherwise; bracket errors are thrown. */
  int
  Parse(unsigned int argc, const char * const * argv);

  /** Strict text-to-value conversion for bool, unsigned int and float;
   * throws ExceptionObject when the text does not hold exactly one value. */
  template <typename TValue>
  TValue
  Convert(std::string optionString) const;

  void
  TokenizeString(std::string str, StringListType & tokens, std::string delimiters) const;

  std::string
  BreakUpStringIntoNewLines(std::string longString, std::string indentString, unsigned int numberOfCharactersPerLine) const;

  void
  PrintMenu(std::ostream & os, Indent indent, bool printShortVersion) const;

protected:
  CommandLineParser() = default;
  ~CommandLineParser() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  /** Builds an exception in this class's form: fixed source file and line,
   * description prefixed with the class name and this parser's address. */
  ExceptionObject
  MakeException(unsigned int line, const std::string & text) const;

  OptionListType m_Options{};
  std::string    m_Command{};
  std::string    m_CommandDescription{};
  OptionListType m_UnknownOptions{};
  char           m_LeftDelimiter{ '[' };
  char           m_RightDelimiter{ ']' };
};

} // end namespace quarn
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "quarnCommandLineParser.hxx"
#endif

#endif
