#ifndef Grainer_h
#define Grainer_h

#include <ostream>
#include <string>
#include <vector>

namespace itk
{
namespace quarn
{
class CommandLineParser;
} // namespace quarn
} // namespace itk

namespace quarn
{
/** Adds noise of one of four models to a scalar image.
 * The stream is not used; text goes to the standard streams. Returns the exit status. */
int
Grainer(std::vector<std::string> args, std::ostream * out_stream = nullptr);

/** Registers the program's eight options, in menu order. */
void
InitializeCommandLineOptions(itk::quarn::CommandLineParser * parser);

/** Reads the input, adds the noise and writes the result, for images of one
 * dimension (2, 3 or 4). Takes a parser whose Parse has succeeded. */
template <unsigned int VImageDimension>
int
Grainer(itk::quarn::CommandLineParser * parser);
} // namespace quarn

#endif
