// Word wrap of help paragraphs: byte 0 is the width, byte 1 the number of blanks
// of the indentation, the rest the paragraph.
#include "QuarnFuzzSupport.h"
#include "quarnCommandLineParser.h"

#include <sstream>

namespace
{
std::vector<std::string>
Words(const std::string & text, const std::string & separators)
{
  std::vector<std::string> words;
  size_t                   start = text.find_first_not_of(separators);
  while (start != std::string::npos)
  {
    const size_t end = text.find_first_of(separators, start);
    words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? end : text.find_first_not_of(separators, end);
  }
  return words;
}
} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  if (size < 2)
  {
    return 0;
  }
  static const auto  parser = itk::quarn::CommandLineParser::New();
  const unsigned int width = data[0];
  const std::string  indentation(data[1] % 41, ' ');
  const std::string  text(reinterpret_cast<const char *>(data + 2), size - 2);

  const std::string wrapped = parser->BreakUpStringIntoNewLines(text, indentation, width);

  std::vector<std::string> tokens;
  parser->TokenizeString(text, tokens, " ");
  QUARN_FUZZ_CHECK(tokens == Words(text, " "), text);

  if (text.find('\n') == std::string::npos)
  {
    // Wrapping only moves words between lines; it never splits, drops or adds one.
    QUARN_FUZZ_CHECK(Words(wrapped, " \n") == tokens, text);
    std::istringstream lines(wrapped);
    std::string        line;
    while (std::getline(lines, line))
    {
      if (line.rfind(indentation, 0) == 0)
      {
        line.erase(0, indentation.size());
      }
      const bool longWord = line.size() >= width && line.find(' ') == std::string::npos;
      QUARN_FUZZ_CHECK(longWord || line.size() <= width + 1, text);
    }
  }
  return 0;
}
