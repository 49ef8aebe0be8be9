#ifndef Warplet_h
#define Warplet_h

#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace quarn
{
/** Makes a random smooth displacement field over a reference image's domain.
 * The stream is not used; text goes to the standard streams. Returns the exit status. */
int
Warplet(std::vector<std::string> args, std::ostream * out_stream = nullptr);

/** The body for one dimension; argv[0] is the command name, argv[k] position k. */
template <unsigned int VDimension>
int
Warplet(int argc, char * argv[]);

/** Splits a text at each lower-case "x" and reads one value from each piece.
 * A piece that does not begin with a number gives 0; a blank piece reads nothing
 * and repeats the value before it. Never reports an error. */
template <typename T>
std::vector<T>
ConvertVector(std::string text)
{
  std::vector<T> values;
  T              value{};
  std::string::size_type start = 0;
  while (true)
  {
    const std::string::size_type cross = text.find('x', start);
    std::istringstream           piece(text.substr(start, cross == std::string::npos ? std::string::npos : cross - start));
    piece.imbue(std::locale::classic());
    piece >> value;
    values.push_back(value);
    if (cross == std::string::npos)
    {
      return values;
    }
    start = cross + 1;
  }
}
} // namespace quarn

#endif
