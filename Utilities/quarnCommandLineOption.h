#ifndef quarnCommandLineOption_h
#define quarnCommandLineOption_h

#include "itkDataObject.h"
#include "itkMacro.h"
#include "itkObjectFactory.h"

#include <deque>
#include <string>

namespace itk
{
namespace quarn
{

/** \class OptionFunction
 * \brief One value of a command-line option: a name, the parameters written
 * between the delimiters, its order number on the command line and its stage.
 */
class OptionFunction : public DataObject
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(OptionFunction);

  using Self = OptionFunction;
  using Superclass = DataObject;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(Option, DataObject);

  using ParameterStackType = std::deque<std::string>;

  itkSetStringMacro(Name);

  virtual const char *
  GetName() const
  {
    return this->m_Name.c_str();
  }

  virtual std::string
  GetName()
  {
    return this->m_Name;
  }

  itkSetMacro(ArgOrder, unsigned int);
  itkGetConstMacro(ArgOrder, unsigned int);

  itkSetMacro(StageID, unsigned int);
  itkGetConstMacro(StageID, unsigned int);

  /** Parameter i, or the empty text past the end. */
  std::string
  GetParameter(unsigned int i) const;

  ParameterStackType
  GetParameters() const
  {
    return this->m_Parameters;
  }

  void
  SetParameters(ParameterStackType parameters);

  unsigned int
  GetNumberOfParameters() const
  {
    return static_cast<unsigned int>(this->m_Parameters.size());
  }

protected:
  OptionFunction() = default;
  ~OptionFunction() override = default;

private:
  std::string        m_Name{};
  unsigned int       m_ArgOrder{ 0 };
  unsigned int       m_StageID{ 0 };
  ParameterStackType m_Parameters{};
};

/** \class CommandLineOption
 * \brief One declared command-line option: its names, description, usage
 * lines for the help menu, and the values given to it, the most recent first.
 */
class CommandLineOption : public DataObject
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(CommandLineOption);

  using Self = CommandLineOption;
  using Superclass = DataObject;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(Option, DataObject);

  using OptionFunctionType = OptionFunction;
  using FunctionStackType = std::deque<OptionFunctionType::Pointer>;
  using UsageOptionStackType = std::deque<std::string>;

  /** The null character means the option has no short name. */
  itkSetMacro(ShortName, char);
  itkGetConstMacro(ShortName, char);

  itkSetStringMacro(LongName);

  virtual std::string
  GetLongName() const
  {
    return this->m_LongName;
  }

  itkSetStringMacro(Description);

  virtual std::string
  GetDescription() const
  {
    return this->m_Description;
  }

  /** Sets usage line i, growing the list with empty lines when needed. */
  void
  SetUsageOption(unsigned int i, std::string usage);

  std::string
  GetUsageOption(unsigned int i) const;

  unsigned int
  GetNumberOfUsageOptions() const
  {
    return static_cast<unsigned int>(this->m_UsageOptions.size());
  }

  /** Makes a value from the text, split into name and parameters at the first
   * left and the first right delimiter, and puts it in front of the others. */
  void
  AddFunction(std::string functionString, char leftDelimiter, char rightDelimiter, unsigned int order);

  /** Value i counted from the most recent; null past the end. */
  OptionFunctionType::Pointer
  GetFunction(unsigned int i) const;

  FunctionStackType
  GetFunctions() const
  {
    return this->m_OptionFunctions;
  }

  unsigned int
  GetNumberOfFunctions() const
  {
    return static_cast<unsigned int>(this->m_OptionFunctions.size());
  }

protected:
  CommandLineOption() = default;
  ~CommandLineOption() override = default;

private:
  char                 m_ShortName{ '\0' };
  std::string          m_LongName{};
  std::string          m_Description{};
  UsageOptionStackType m_UsageOptions{};
  FunctionStackType    m_OptionFunctions{};
};

} // end namespace quarn
} // end namespace itk

#endif
