/*
 * Repeats read and write until the whole count has moved, since one call may move less.
 */
#include "quarnFileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace Quarn
{

std::string
ReadFully(int fd, unsigned char * data, std::size_t count, std::size_t & got)
{
  got = 0;
  while (got < count)
  {
    const ssize_t n = read(fd, data + got, count - got);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n < 0)
    {
      return std::strerror(errno);
    }
    // End of file is not a failure: only got below count shows it.
    if (n == 0)
    {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return std::string();
}

std::string
WriteFully(int fd, const unsigned char * data, std::size_t count)
{
  while (count > 0)
  {
    const ssize_t n = write(fd, data, count);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    // A write of zero bytes sets no errno, so EIO is reported instead of looping on.
    if (n <= 0)
    {
      return std::strerror(n < 0 ? errno : EIO);
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return std::string();
}

} // namespace Quarn
