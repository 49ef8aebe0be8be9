#include "quarnTiffDirectories.h"
#include "quarnByteOrder.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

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
  std::uint64_t photometric{ 1 };
  bool          tiled{ false };
  std::uint64_t dataEnd{ 0 }; // the end of its last strip or tile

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
    : m_In(fileName, std::ios::binary | std::ios::ate)
  {
    m_FileBytes = static_cast<std::uint64_t>(std::max<std::streamoff>(m_In.tellg(), 0));
    m_In.seekg(0);
  }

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
    std::vector<std::uint64_t> dataOffsets;
    std::vector<std::uint64_t> dataCounts;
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
      page.tiled = page.tiled || tag == 322 || tag == 323;
      std::vector<std::uint64_t> * list = tag == 273 || tag == 324   ? &dataOffsets
                                          : tag == 279 || tag == 325 ? &dataCounts
                                                                     : nullptr;
      std::uint64_t * field = tag == 256   ? &page.width
                              : tag == 257 ? &page.height
                              : tag == 258 ? &page.bits
                              : tag == 262 ? &page.photometric
                              : tag == 277 ? &page.samples
                              : tag == 339 ? &page.format
                                           : nullptr;
      // SHORT, LONG and LONG8 values, kept inline or at an offset.
      const int valueBytes = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
      if ((field == nullptr && list == nullptr) || valueBytes == 0 || count == 0)
      {
        continue;
      }
      if (count > m_FileBytes)
      {
        return false; // more values than the file has bytes
      }
      // Only the first value of a field; every strip's or tile's place and length.
      const std::uint64_t wanted = list == nullptr ? 1 : count;
      if (count * valueBytes > static_cast<std::uint64_t>(m_OffsetBytes))
      {
        std::uint64_t where = 0;
        if (!Read(m_OffsetBytes, where) || where > m_FileBytes || wanted > (m_FileBytes - where) / valueBytes ||
            !Seek(where))
        {
          return false;
        }
      }
      std::vector<std::uint64_t> values(static_cast<std::size_t>(wanted));
      for (auto & value : values)
      {
        if (!Read(valueBytes, value))
        {
          return false;
        }
      }
      if (field != nullptr)
      {
        *field = values.front();
      }
      else
      {
        *list = std::move(values);
      }
    }
    for (std::size_t i = 0; i < std::min(dataOffsets.size(), dataCounts.size()); ++i)
    {
      page.dataEnd = std::max(page.dataEnd, dataOffsets[i] + dataCounts[i]);
    }
    return Seek(offset + countBytes + entries * entryBytes) && Read(m_OffsetBytes, next);
  }

  std::uint64_t
  FileBytes() const
  {
    return m_FileBytes;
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
  std::uint64_t m_FileBytes{ 0 };
  bool          m_BigEndian{ false };
  int           m_OffsetBytes{ 4 };
};

/** What the walk of the directory chain found: why no reader may open the file, and
 * why the file is damaged. */
struct TiffWalk
{
  std::string refusal;
  std::string damage;
  bool        ownRead{ false }; // read by ReadTiffPages, not by the TIFF reader
};

/** Pages the TIFF reader reads wrong that ReadTiffPages reads: one grey sample a pixel,
 * black as zero, of 8, 16 or 32 bits. */
bool
ReadsItself(const TiffPage & page)
{
  const bool integer = page.format == 1 || page.format == 2;
  return page.samples == 1 && page.photometric == 1 &&
         ((integer && (page.bits == 8 || page.bits == 16 || page.bits == 32)) || (page.format == 3 && page.bits == 32));
}

TiffWalk
WalkTiffDirectories(const std::string & fileName)
{
  TiffWalk      walk;
  TiffFile      file(fileName);
  std::uint64_t offset = 0;
  if (!file.ReadHeader(offset))
  {
    return walk;
  }
  std::set<std::uint64_t> seen;
  TiffPage                first;
  for (std::uint64_t pages = 0; offset != 0; ++pages)
  {
    std::ostringstream reason;
    if (!seen.insert(offset).second)
    {
      reason << "its chain of page directories loops back to the directory at byte " << offset;
      walk.refusal = reason.str();
      return walk;
    }
    if (pages == MaximumTiffPages)
    {
      reason << "it holds more than " << MaximumTiffPages << " pages, more than the TIFF reader can count";
      walk.refusal = reason.str();
      return walk;
    }
    TiffPage      page;
    std::uint64_t next = 0;
    if (!file.ReadDirectory(offset, page, next))
    {
      // The reader would stop there, passing off the pages before as the whole image.
      reason << "the directory of its page " << pages + 1 << ", at byte " << offset
             << ", lies beyond the end of the file or is cut short";
      walk.damage = reason.str();
      return walk;
    }
    // The reader reads every page, thumbnails too, as if it were the first.
    if (pages == 0)
    {
      first = page;
      // The TIFF reader takes these through a path that gives wrong values.
      const bool wrong = page.tiled || (page.bits == 32 && (page.format == 1 || page.format == 2));
      walk.ownRead = wrong && ReadsItself(page);
      if (wrong && !walk.ownRead)
      {
        walk.refusal = page.tiled ? "its pages are stored in tiles of other than one grey sample of 8, 16 or 32 bits a "
                                    "pixel, which the TIFF reader reads wrong"
                                  : "its samples are 32-bit integers other than one grey sample a pixel, which the "
                                    "TIFF reader reads wrong";
        return walk;
      }
    }
    else if (page != first)
    {
      reason << "its pages differ in size or pixel type: page 1 is " << Describe(first) << ", page " << pages + 1
             << " is " << Describe(page);
      walk.refusal = reason.str();
      return walk;
    }
    if (walk.damage.empty() && page.dataEnd > file.FileBytes())
    {
      reason << "the data of its page " << pages + 1 << " ends at byte " << page.dataEnd << ", beyond the "
             << file.FileBytes() << " bytes of the file";
      walk.damage = reason.str();
    }
    offset = next;
  }
  return walk;
}
} // namespace

std::string
CheckTiffDirectories(const std::string & fileName)
{
  return WalkTiffDirectories(fileName).refusal;
}

bool
NeedsOwnTiffRead(const std::string & fileName)
{
  const TiffWalk walk = WalkTiffDirectories(fileName);
  return walk.ownRead && walk.refusal.empty() && walk.damage.empty();
}

std::string
CheckTiffData(const std::string & fileName)
{
  const TiffWalk walk = WalkTiffDirectories(fileName);
  return walk.refusal.empty() ? walk.damage : std::string();
}

} // namespace Quarn
