#ifndef quarnTiffDirectories_h
#define quarnTiffDirectories_h

#include <cstdint>
#include <string>

namespace Quarn
{

/** The most pages the TIFF reader can count: it keeps the count in 16 bits. */
constexpr std::uint32_t MaximumTiffPages = 65535;

/** Why the directory chain of a TIFF file (classic or BigTIFF, either byte order)
 * cannot be read safely: it loops, holds more pages than the reader can count, holds
 * pages that differ in size, samples or bits, or pages the reader reads wrong (tiled,
 * or of 32-bit integer samples) that are not one grey sample a pixel (ReadTiffPages
 * reads those). Empty when it is sound, when the file is not a TIFF file, and when
 * the chain is cut (CheckTiffData). */
std::string
CheckTiffDirectories(const std::string & fileName);

/** True when the sound TIFF file's pages are tiled, or of 32-bit integers, with one grey
 * sample of 8, 16 or 32 bits a pixel: the TIFF reader gives wrong values for them, and
 * ReadTiffPages reads them instead. */
bool
NeedsOwnTiffRead(const std::string & fileName);

/** Why a TIFF file that CheckTiffDirectories passes holds less than its directories
 * declare: the chain is cut before its last page, or a page's strips or tiles end
 * beyond the file (the reader passes off the pages or rows it got). Empty otherwise. */
std::string
CheckTiffData(const std::string & fileName);

} // namespace Quarn

#endif
