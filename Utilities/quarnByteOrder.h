#ifndef quarnByteOrder_h
#define quarnByteOrder_h

#include <cstdint>
#include <istream>

namespace Quarn
{

/** Reads an unsigned number of the given bytes (at most 8) in the given byte order;
 * false when the stream ends first. */
inline bool
ReadUnsigned(std::istream & in, int bytes, bool bigEndian, std::uint64_t & value)
{
  unsigned char buffer[8];
  if (bytes > 8 || !in.read(reinterpret_cast<char *>(buffer), bytes))
  {
    return false;
  }
  value = 0;
  for (int i = 0; i < bytes; ++i)
  {
    value = (value << 8) | buffer[bigEndian ? i : bytes - 1 - i];
  }
  return true;
}

} // namespace Quarn

#endif
