#ifndef quarnTiffPages_h
#define quarnTiffPages_h

#include <cstdint>
#include <functional>
#include <string>

namespace Quarn
{

/** Reads the first pages of a file that NeedsOwnTiffRead, each width x height grey
 * samples, through the TIFF library's tile and strip functions, handing put one row at
 * a time: the index of its first pixel in the image (x fastest) and its width values.
 * The reason when the library fails on the file. */
std::string
ReadTiffPages(const std::string & fileName, std::uint64_t pages, std::uint64_t width, std::uint64_t height,
              const std::function<void(std::uint64_t at, const double * values)> & put);

} // namespace Quarn

#endif
