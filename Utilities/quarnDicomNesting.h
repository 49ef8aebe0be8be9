#ifndef quarnDicomNesting_h
#define quarnDicomNesting_h

#include <string>

namespace Quarn
{

/** The deepest nesting of sequences and items accepted in a DICOM file. The DICOM
 * library reads nested data sets by recursion, without a limit of its own, and a
 * small file of deeply nested sequences overflows the stack. */
constexpr int MaximumDicomNesting = 64;

/** Why the data sets of a DICOM file (one with the "DICM" mark after its preamble)
 * nest deeper than MaximumDicomNesting; empty when they do not, when the file is not
 * such a file, is deflated, or ends early (the reader reports that). */
std::string
CheckDicomNesting(const std::string & fileName);

/** Why the encapsulated pixel data of a DICOM file is too short for the frames its
 * rows and columns declare, by the least its encoding (JPEG, lossless JPEG, RLE) can
 * take of them; empty when it is not, or cannot be told. The decoders fill a buffer of
 * the declared image before they find the data short. */
std::string
CheckDicomPixelData(const std::string & fileName);

} // namespace Quarn

#endif
