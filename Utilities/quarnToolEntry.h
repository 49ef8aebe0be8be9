#ifndef quarnToolEntry_h
#define quarnToolEntry_h

#include "itkMacro.h"
#include "quarnReadInChild.h"

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace Quarn
{
/** The argument array a tool parses: the command name, then a copy of each
 * argument, then a null entry. The copies are owned here, so every way out of the
 * tool frees them. */
class ArgumentArray
{
public:
  ArgumentArray(const std::string & command, const std::vector<std::string> & arguments);

  /** The number of entries before the null one (the command name included). */
  int
  Count() const
  {
    return static_cast<int>(m_Copies.size());
  }

  char **
  Data()
  {
    return m_Pointers.data();
  }

private:
  std::vector<std::unique_ptr<char[]>> m_Copies;
  std::vector<char *>                  m_Pointers;
};

/** An error's description on one line, so a failed run ends with exactly one line. */
std::string
OneLine(std::string text);

/** Runs a tool's body; an error that escapes it ends the run as one line on the
 * standard error stream, "<program>: <description>", and exit status 1. */
template <typename TBody>
int
RunReportingErrors(const char * program, TBody && body)
{
  // Reading children that answered may still be giving their memory back; the run
  // ends with them, whichever way it ends.
  struct Awaited
  {
    ~Awaited() { AwaitLeavingChildren(); }
  } awaited;
  try
  {
    return body();
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << program << ": " << OneLine(e.GetDescription()) << std::endl;
  }
  catch (const std::exception & e)
  {
    std::cerr << program << ": " << OneLine(e.what()) << std::endl;
  }
  catch (...)
  {
    std::cerr << program << ": an unknown error ended the run." << std::endl;
  }
  return 1;
}
} // namespace Quarn

#endif
