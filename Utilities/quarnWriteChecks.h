#ifndef quarnWriteChecks_h
#define quarnWriteChecks_h

#include "itkIntTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Quarn
{

/** Why a file of this name cannot be created or replaced here; empty when it can. */
std::string
WhyNotWritable(const std::string & fileName);

/** Why the file just written does not hold an image of the given size and pixel
 * bytes; empty when it does. Reads the header and checks the length of the data,
 * never the pixels. */
std::string
CheckWrittenFile(const std::string & fileName, const std::vector<itk::SizeValueType> & size, std::uint64_t pixelBytes);

/** Why a file does not hold dataBytes of image data, as far as its length shows;
 * empty when it does or when that cannot be told. raw: the data is stored
 * uncompressed in this file. A gzip file is judged by its uncompressed length. */
std::string
CheckImageDataLength(const std::string & fileName, std::uint64_t dataBytes, bool raw);

/** Removes, on request, the regular file at a name if it was created or changed
 * since the guard was made. */
class OutputFileGuard
{
public:
  explicit OutputFileGuard(std::string name);
  ~OutputFileGuard();
  OutputFileGuard(const OutputFileGuard &) = delete;
  OutputFileGuard &
  operator=(const OutputFileGuard &) = delete;

  void
  RemoveIfTouched() const;

private:
  std::string m_Name;
  bool        m_Existed{ false };
  long long   m_Size{ 0 };
  long long   m_ModifiedSeconds{ 0 };
  long long   m_ModifiedNanoseconds{ 0 };
};

} // namespace Quarn

#endif
