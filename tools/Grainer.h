#ifndef Grainer_h
#define Grainer_h

#include <ostream>
#include <string>
#include <vector>

namespace quarn
{
/** Adds noise of one of four models to a scalar image.
 * The stream is not used; text goes to the standard streams. Returns the exit status. */
int
Grainer(std::vector<std::string> args, std::ostream * out_stream = nullptr);
} // namespace quarn

#endif
