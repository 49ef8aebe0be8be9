#ifndef quarnJpegWarnings_h
#define quarnJpegWarnings_h

#include <cstdint>

namespace Quarn
{

/** How many warnings of damaged data (a scan that ends early, a bad entropy code, a
 * missing restart marker) the JPEG libraries have given in this process while they
 * decoded. ITK's JPEG reader, libtiff's JPEG codec and GDCM's decoders take such data
 * with a warning only, or none, and make up the rest of the image; this process takes
 * over their error managers' setup (jpeg_std_error) to count them. */
std::uint64_t
JpegDamageWarnings();

} // namespace Quarn

#endif
