#ifndef quarnParallelGzip_h
#define quarnParallelGzip_h

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quarn
{

/** The deflate level of compressed outputs (libdeflate's). ITK's writers use zlib's
 * 6; libdeflate's 1 is within 1 % of its size on noisy float images and smooth
 * fields, about 3 % larger on pure Gaussian noise, and several times faster. */
constexpr int GzipLevel = 1;

/** The bytes of the source deflated as one piece, in one thread: small enough that
 * a 64 MB image gives every core several, and that the blocks in flight stay a
 * few tens of MB. */
constexpr std::size_t GzipBlockBytes = std::size_t{ 1 } << 19;

/** The extra field of the first member's header in files CompressFileInParallel
 * writes: this subfield id, then its length (16), the whole file's compressed and
 * uncompressed lengths (64-bit little-endian each). */
constexpr unsigned char GzipLengthsFieldId[2] = { 'Q', 'z' };
constexpr std::size_t   GzipLengthsFieldBytes = 4 + 16;

/** The lengths recorded in a gzip file's first header, when it carries them. */
bool
RecordedGzipLengths(const std::string & fileName, std::uint64_t & compressedBytes, std::uint64_t & uncompressedBytes);

/** Writes the file source gzip-compressed to target (created or replaced, a regular
 * file), deflating blocks of it as gzip members on all the cores the process may use. Returns why it
 * failed (a read, write or close error, as strerror gives it), empty on success;
 * after a failure target is incomplete. */
std::string
CompressFileInParallel(const std::string & source, const std::string & target, int level = GzipLevel);

/** Inflates every member of a gzip file, from offset on, to its end and sets bytes
 * to the whole uncompressed length. Returns why the stream is damaged or cut short,
 * empty when it is whole. */
std::string
InflatedGzipLength(const std::string & fileName, std::uint64_t & bytes, std::uint64_t offset = 0);

/** Why a gzip file is not a whole stream of exactly expectedBytes uncompressed;
 * empty when it is. */
std::string
CheckGzipFile(const std::string & fileName, std::uint64_t expectedBytes);

} // namespace Quarn

#endif
