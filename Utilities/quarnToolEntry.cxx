/*
 * Turns a command and its arguments into an owned, null-ended array of C strings, and flattens
 * error text to one line for the report.
 */
#include "quarnToolEntry.h"

#include <cstring>

namespace Quarn
{
ArgumentArray::ArgumentArray(const std::string & command, const std::vector<std::string> & arguments)
{
  m_Copies.reserve(arguments.size() + 1);
  m_Pointers.reserve(arguments.size() + 2);
  const auto add = [this](const std::string & text) {
    m_Copies.emplace_back(new char[text.size() + 1]);
    std::memcpy(m_Copies.back().get(), text.data(), text.size());
    m_Copies.back()[text.size()] = '\0';
    m_Pointers.push_back(m_Copies.back().get());
  };
  add(command);
  for (const std::string & argument : arguments)
  {
    add(argument);
  }
  // Count() leaves this entry out, as it counts the copies and not the pointers.
  m_Pointers.push_back(nullptr);
}

std::string
OneLine(std::string text)
{
  for (char & c : text)
  {
    if (c == '\n' || c == '\r')
    {
      c = ' ';
    }
  }
  const auto end = text.find_last_not_of(' ');
  // Text that is empty or all blanks has no last character to keep and becomes empty.
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}
} // namespace Quarn
