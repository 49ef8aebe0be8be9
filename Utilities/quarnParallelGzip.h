#ifndef quarnParallelGzip_h
#define quarnParallelGzip_h

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quarn
{

/** The deflate level of compressed outputs. ITK's writers use 6; on noisy float
 * images 1 is about 1 % larger and nearly twice as fast, on smooth displacement
 * fields it is no larger at all. */
constexpr int GzipLevel = 1;

/** The bytes of the source deflated as one piece, in one thread: small enough that
 * a 64 MB image gives every core several, and that the blocks in flight stay a
 * few tens of MB. */
constexpr std::size_t GzipBlockBytes = std::size_t{ 1 } << 19;

/** Writes the file source gzip-compressed to target (created or replaced),
 * deflating blocks of it on all the cores the process may use. Returns why it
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
