#include "quarnTiffDirectories.h"
#include "quarnByteOrder.h"

#include <fstream>
#include <set>
#include <sstream>

namespace Quarn
{

namespace
{
// What the pixels of one page are; the TIFF defaults apply to absent tags.
struct TiffPage
{
  std::uint64_t width{ 0 };
  std::uint64_t height{ 0 };
  std::uint64_t samples{ 1 };
  std::uint64_t bits{ 1 };
  std::uint64_t format{ 1 };

  bool
  operator!=(const TiffPage & other) const
  {
    return width != other.width || height != other.height || samples != other.samples || bits != other.bits ||
           format != other.format;
  }
};

std::string
Describe(const TiffPage & page)
{
  std::ostringstream text;
  text << page.width << " x " << page.height << " with " << page.samples << " samples of " << page.bits << " bits";
  return text.str();
}

class TiffFile
{
public:
  explicit TiffFile(const std::string & fileName)
    : m_In(fileName, std::ios::binary)
  {}

  /** False when the file does not start like a TIFF file. */
  bool
  ReadHeader(std::uint64_t & firstDirectory)
  {
    char order[2];
    if (!m_In.read(order, 2) || order[0] != order[1] || (order[0] != 'I' && order[0] != 'M'))
    {
      return false;
    }
    m_BigEndian = order[0] == 'M';
    std::uint64_t version = 0;
    if (!Read(2, version))
    {
      return false;
    }
    if (version == 43)
    {
      std::uint64_t offsetSize = 0;
      std::uint64_t zero = 0;
      if (!Read(2, offsetSize) || offsetSize != 8 || !Read(2, zero) || zero != 0)
      {
        return false;
      }
      m_OffsetBytes = 8;
    }
    else if (version != 42)
    {
      return false;
    }
    return Read(m_OffsetBytes, firstDirectory);
  }

  /** Reads the page at the offset and the offset of the next; false when cut short. */
  bool
  ReadDirectory(std::uint64_t offset, TiffPage & page, std::uint64_t & next)
  {
    const bool    big = m_OffsetBytes == 8;
    const int     countBytes = big ? 8 : 2;
    const int     entryBytes = big ? 20 : 12;
    std::uint64_t entries = 0;
    if (!Seek(offset) || !Read(countBytes, entries) || entries > 65535)
    {
      return false;
    }
    for (std::uint64_t i = 0; i < entries; ++i)
    {
      const std::uint64_t at = offset + countBytes + i * entryBytes;
      std::uint64_t       tag = 0;
      std::uint64_t       type = 0;
      std::uint64_t       count = 0;
      if (!Seek(at) || !Read(2, tag) || !Read(2, type) || !Read(m_OffsetBytes, count))
      {
        return false;
      }
      std::uint64_t * field = tag == 256   ? &page.width
                              : tag == 257 ? &page.height
                              : tag == 258 ? &page.bits
                              : tag == 277 ? &page.samples
                              : tag == 339 ? &page.format
                                           : nullptr;
      if (field == nullptr)
      {
        continue;
      }
      // SHORT, LONG and LONG8 values; the first of several, kept inline or at an offset.
      const int valueBytes = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
      if (valueBytes == 0 || count == 0)
      {
        continue;
      }
      std::uint64_t value = 0;
      if (count * valueBytes > static_cast<std::uint64_t>(m_OffsetBytes))
      {
        std::uint64_t where = 0;
        if (!Read(m_OffsetBytes, where) || !Seek(where) || !Read(valueBytes, value))
        {
          return false;
        }
      }
      else if (!Read(valueBytes, value))
      {
        return false;
      }
      *field = value;
    }
    return Seek(offset + countBytes + entries * entryBytes) && Read(m_OffsetBytes, next);
  }

private:
  bool
  Seek(std::uint64_t offset)
  {
    m_In.clear();
    return static_cast<bool>(m_In.seekg(static_cast<std::streamoff>(offset)));
  }

  bool
  Read(int bytes, std::uint64_t & value)
  {
    return ReadUnsigned(m_In, bytes, m_BigEndian, value);
  }

  std::ifstream m_In;
  bool          m_BigEndian{ false };
  int           m_OffsetBytes{ 4 };
};
} // namespace

std::string
CheckTiffDirectories(const std::string & fileName)
{
  TiffFile      file(fileName);
  std::uint64_t offset = 0;
  if (!file.ReadHeader(offset))
  {
    return std::string();
  }
  std::set<std::uint64_t> seen;
  TiffPage                first;
  for (std::uint64_t pages = 0; offset != 0; ++pages)
  {
    if (!seen.insert(offset).second)
    {
      std::ostringstream reason;
      reason << "its chain of page directories loops back to the directory at byte " << offset;
      return reason.str();
    }
    if (pages == MaximumTiffPages)
    {
      std::ostringstream reason;
      reason << "it holds more than " << MaximumTiffPages << " pages, more than the TIFF reader can count";
      return reason.str();
    }
    TiffPage      page;
    std::uint64_t next = 0;
    if (!file.ReadDirectory(offset, page, next))
    {
      return std::string();
    }
    // The reader reads every page, thumbnails too, as if it were the first.
    if (pages == 0)
    {
      first = page;
    }
    else if (page != first)
    {
      std::ostringstream reason;
      reason << "its pages differ in size or pixel type: page 1 is " << Describe(first) << ", page " << pages + 1
             << " is " << Describe(page);
      return reason.str();
    }
    offset = next;
  }
  return std::string();
}

} // namespace Quarn
