#ifndef quarnTiffDirectories_h
#define quarnTiffDirectories_h

#include <cstdint>
#include <string>

namespace Quarn
{

/** The most pages the TIFF reader can count: it keeps the count in 16 bits. */
constexpr std::uint32_t MaximumTiffPages = 65535;

/** Why the directory chain of a TIFF file (classic or BigTIFF, either byte order)
 * cannot be read safely: it loops, holds more pages than the reader can count, or
 * holds pages that differ in size, samples or bits. Empty when it is sound,
 * when the file is not a TIFF file, and when the chain is cut (the reader reports that). */
std::string
CheckTiffDirectories(const std::string & fileName);

} // namespace Quarn

#endif
