#ifndef quarnFileDescriptor_h
#define quarnFileDescriptor_h

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <unistd.h>

namespace Quarn
{

/** An open file descriptor, closed when it goes. */
class FileDescriptor
{
public:
  explicit FileDescriptor(int fd)
    : m_Fd(fd)
  {}
  ~FileDescriptor()
  {
    if (m_Fd >= 0)
    {
      close(m_Fd);
    }
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &
  operator=(const FileDescriptor &) = delete;

  int
  Get() const
  {
    return m_Fd;
  }

  /** Closes now; closing reports the errors a file system may hold back until then. */
  std::string
  Close()
  {
    const int fd = m_Fd;
    m_Fd = -1;
    return close(fd) == 0 ? std::string() : std::strerror(errno);
  }

private:
  int m_Fd;
};

/** Reads until count bytes or the end of the file; got is what was read. The
 * reason when a read fails, empty otherwise. */
std::string
ReadFully(int fd, unsigned char * data, std::size_t count, std::size_t & got);

/** Writes all count bytes; the reason when a write fails. */
std::string
WriteFully(int fd, const unsigned char * data, std::size_t count);

} // namespace Quarn

#endif
