#ifndef Warplet_h
#define Warplet_h

#include <ostream>
#include <string>
#include <vector>

namespace quarn
{
/** Makes a random smooth displacement field over a reference image's domain.
 * The stream is not used; text goes to the standard streams. Returns the exit status. */
int
Warplet(std::vector<std::string> args, std::ostream * out_stream = nullptr);
} // namespace quarn

#endif
