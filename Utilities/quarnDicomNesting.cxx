#include "quarnDicomNesting.h"
#include "quarnByteOrder.h"
#include "quarnReadChecks.h"

#include <algorithm>
#include <cstdint>
#include "quarnByteOrder.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace Quarn
{

namespace
{
constexpr std::uint64_t Undefined = 0xffffffff;

class DicomStream
{
public:
  explicit DicomStream(const std::string & fileName)
    : m_In(fileName, std::ios::binary)
  {}

  bool
  Seek(std::uint64_t at)
  {
    m_In.clear();
    return static_cast<bool>(m_In.seekg(static_cast<std::streamoff>(at)));
  }

  std::uint64_t
  Tell()
  {
    return static_cast<std::uint64_t>(m_In.tellg());
  }

  bool
  Read(int bytes, std::uint64_t & value, bool bigEndian)
  {
    return ReadUnsigned(m_In, bytes, bigEndian, value);
  }

  bool
  ReadText(int bytes, std::string & text)
  {
    text.assign(static_cast<std::size_t>(bytes), '\0');
    return static_cast<bool>(m_In.read(&text[0], bytes));
  }

private:
  std::ifstream m_In;
};

bool
HasLongLength(const std::string & vr)
{
  static const char * const longVRs[] = { "OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV" };
  for (const char * v : longVRs)
  {
    if (vr == v)
    {
      return true;
    }
  }
  return false;
}

// What holds the elements being walked: a sequence of items, an item (a data set),
// or the fragments of encapsulated pixel data; with where it ends, if it says.
struct Container
{
  enum Kind
  {
    Sequence,
    Item,
    Fragments
  } kind;
  std::uint64_t end; // Undefined: ends at its delimiter
};

/** What a walk of a DICOM file's data sets found: why they cannot be walked, and the
 * top-level elements that size its pixels. */
struct DicomWalk
{
  std::string   reason;
  std::string   syntax;
  std::uint64_t rows{ 0 };
  std::uint64_t columns{ 0 };
  std::uint64_t frames{ 1 };
  std::uint64_t samples{ 1 };
  std::uint64_t bitsAllocated{ 0 };
  std::uint64_t pixelStart{ 0 }; // where the value of encapsulated pixel data starts; 0: none
};

void
NoteTopLevel(DicomStream & file, std::uint64_t group, std::uint64_t element, std::uint64_t length, bool bigEndian,
             DicomWalk & walk)
{
  if (group != 0x0028)
  {
    return;
  }
  std::uint64_t value = 0;
  if (element == 0x0008 && length > 0 && length <= 16)
  {
    std::string text;
    if (file.ReadText(static_cast<int>(length), text))
    {
      std::uint64_t frames = 0;
      std::size_t   i = text.find_first_not_of(' ');
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && frames < (std::uint64_t{ 1 } << 32); ++i)
      {
        frames = frames * 10 + static_cast<std::uint64_t>(text[i] - '0');
      }
      walk.frames = std::max<std::uint64_t>(frames, 1);
    }
    return;
  }
  if (length != 2 || !file.Read(2, value, bigEndian))
  {
    return;
  }
  switch (element)
  {
    case 0x0002:
      walk.samples = std::max<std::uint64_t>(value, 1);
      break;
    case 0x0010:
      walk.rows = value;
      break;
    case 0x0011:
      walk.columns = value;
      break;
    case 0x0100:
      walk.bitsAllocated = value;
      break;
    default:
      break;
  }
}

DicomWalk
WalkDicom(const std::string & fileName)
{
  DicomWalk   walk;
  DicomStream file(fileName);
  std::string mark;
  if (!file.Seek(128) || !file.ReadText(4, mark) || mark != "DICM")
  {
    return walk;
  }
  // The file meta group: explicit VR, little-endian, and names the encoding of the rest.
  std::string   syntax;
  std::uint64_t at = 132;
  for (;;)
  {
    std::uint64_t group = 0;
    std::uint64_t element = 0;
    std::uint64_t length = 0;
    std::string   vr;
    if (!file.Seek(at) || !file.Read(2, group, false) || group != 2 || !file.Read(2, element, false) ||
        !file.ReadText(2, vr))
    {
      break;
    }
    if (HasLongLength(vr))
    {
      std::uint64_t reserved = 0;
      if (!file.Read(2, reserved, false) || !file.Read(4, length, false))
      {
        return walk;
      }
    }
    else if (!file.Read(2, length, false))
    {
      return walk;
    }
    if (length == Undefined)
    {
      return walk;
    }
    if (element == 0x10 && !file.ReadText(static_cast<int>(std::min<std::uint64_t>(length, 64)), syntax))
    {
      return walk;
    }
    at = file.Tell() - (element == 0x10 ? std::min<std::uint64_t>(length, 64) : 0) + length;
  }
  while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' '))
  {
    syntax.pop_back();
  }
  walk.syntax = syntax;
  if (syntax == "1.2.840.10008.1.2.1.99")
  {
    return walk; // deflated
  }
  const bool implicit = syntax == "1.2.840.10008.1.2";
  const bool bigEndian = syntax == "1.2.840.10008.1.2.2";

  std::vector<Container> open;
  for (;;)
  {
    if (!open.empty() && open.back().end != Undefined && at >= open.back().end)
    {
      open.pop_back();
      continue;
    }
    std::uint64_t group = 0;
    std::uint64_t element = 0;
    if (!file.Seek(at) || !file.Read(2, group, bigEndian) || !file.Read(2, element, bigEndian))
    {
      return walk;
    }
    std::uint64_t length = 0;
    if (group == 0xfffe)
    {
      // Items and delimiters: always a four-byte length.
      if (!file.Read(4, length, bigEndian))
      {
        return walk;
      }
      at = file.Tell();
      const bool inFragments = !open.empty() && open.back().kind == Container::Fragments;
      if (element == 0xe000 && !inFragments)
      {
        open.push_back({ Container::Item, length == Undefined ? Undefined : at + length });
      }
      else if (element == 0xe000)
      {
        at += length == Undefined ? 0 : length;
      }
      else if (!open.empty())
      {
        open.pop_back(); // the end of an item, or of a sequence or the fragments
      }
    }
    else
    {
      std::string vr;
      if (implicit)
      {
        if (!file.Read(4, length, false))
        {
          return walk;
        }
        vr = length == Undefined ? "SQ" : "";
      }
      else
      {
        if (!file.ReadText(2, vr))
        {
          return walk;
        }
        std::uint64_t reserved = 0;
        if (HasLongLength(vr) ? !(file.Read(2, reserved, bigEndian) && file.Read(4, length, bigEndian))
                              : !file.Read(2, length, bigEndian))
        {
          return walk;
        }
      }
      at = file.Tell();
      if (open.empty())
      {
        NoteTopLevel(file, group, element, length, bigEndian, walk);
        if (group == 0x7fe0 && element == 0x0010 && length == Undefined)
        {
          walk.pixelStart = at;
        }
        file.Seek(at);
      }
      // Where the VR is not given, a value that starts with an item is read as a sequence.
      std::uint64_t nextGroup = 0;
      std::uint64_t nextElement = 0;
      const bool    startsWithItem = (implicit || vr == "UN") && length != Undefined && length >= 8 &&
                                  file.Read(2, nextGroup, bigEndian) && file.Read(2, nextElement, bigEndian) &&
                                  nextGroup == 0xfffe && nextElement == 0xe000;
      if (vr == "SQ" || (vr == "UN" && length == Undefined) || startsWithItem)
      {
        open.push_back({ Container::Sequence, length == Undefined ? Undefined : at + length });
      }
      else if (length == Undefined)
      {
        open.push_back({ Container::Fragments, Undefined });
      }
      else
      {
        at += length;
      }
    }
    // A sequence and its item make one level of nesting.
    if (static_cast<int>(open.size()) > 2 * MaximumDicomNesting)
    {
      std::ostringstream reason;
      reason << "its data sets nest more than " << MaximumDicomNesting << " sequences deep";
      walk.reason = reason.str();
      return walk;
    }
  }
}

} // namespace

std::string
CheckDicomNesting(const std::string & fileName)
{
  return WalkDicom(fileName).reason;
}

std::string
CheckDicomPixelData(const std::string & fileName)
{
  const DicomWalk walk = WalkDicom(fileName);
  if (walk.pixelStart == 0 || walk.rows == 0 || walk.columns == 0)
  {
    return std::string();
  }
  // The least each encoding can take for the frames: a Huffman-coded DCT block (JPEG) takes
  // at least a bit for its DC code, a lossless JPEG sample at least a bit, and an RLE run of
  // up to 128 bytes two bytes. The other encodings have no such floor.
  const std::uint64_t frames = walk.frames;
  const std::uint64_t blocks = frames * ((walk.rows + 7) / 8) * ((walk.columns + 7) / 8);
  const std::uint64_t values = frames * walk.rows * walk.columns;
  std::uint64_t       least = 0;
  const std::string & syntax = walk.syntax;
  if (syntax == "1.2.840.10008.1.2.4.50" || syntax == "1.2.840.10008.1.2.4.51")
  {
    least = blocks / 8;
  }
  else if (syntax == "1.2.840.10008.1.2.4.57" || syntax == "1.2.840.10008.1.2.4.70")
  {
    least = values / 8;
  }
  else if (syntax == "1.2.840.10008.1.2.5")
  {
    least = values * walk.samples * std::max<std::uint64_t>((walk.bitsAllocated + 7) / 8, 1) / 64;
  }
  std::ifstream       in(fileName, std::ios::binary | std::ios::ate);
  const std::uint64_t fileBytes = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  // JPEG 2000 frames: the first must hold all of its tiles.
  if (syntax == "1.2.840.10008.1.2.4.90" || syntax == "1.2.840.10008.1.2.4.91")
  {
    return CheckJpeg2000Tiles(fileName, walk.pixelStart);
  }
  const std::uint64_t held = fileBytes > walk.pixelStart ? fileBytes - walk.pixelStart : 0;
  if (held >= least)
  {
    return std::string();
  }
  std::ostringstream reason;
  reason << "its compressed pixel data holds " << held << " bytes, too few for its " << walk.rows << " x "
         << walk.columns << " image of " << frames << (frames == 1 ? " frame" : " frames");
  return reason.str();
}

} // namespace Quarn
