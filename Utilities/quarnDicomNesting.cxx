#include "quarnDicomNesting.h"
#include "quarnByteOrder.h"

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
} // namespace

std::string
CheckDicomNesting(const std::string & fileName)
{
  DicomStream file(fileName);
  std::string mark;
  if (!file.Seek(128) || !file.ReadText(4, mark) || mark != "DICM")
  {
    return std::string();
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
        return std::string();
      }
    }
    else if (!file.Read(2, length, false))
    {
      return std::string();
    }
    if (length == Undefined)
    {
      return std::string();
    }
    if (element == 0x10 && !file.ReadText(static_cast<int>(std::min<std::uint64_t>(length, 64)), syntax))
    {
      return std::string();
    }
    at = file.Tell() - (element == 0x10 ? std::min<std::uint64_t>(length, 64) : 0) + length;
  }
  while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' '))
  {
    syntax.pop_back();
  }
  if (syntax == "1.2.840.10008.1.2.1.99")
  {
    return std::string(); // deflated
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
      return std::string();
    }
    std::uint64_t length = 0;
    if (group == 0xfffe)
    {
      // Items and delimiters: always a four-byte length.
      if (!file.Read(4, length, bigEndian))
      {
        return std::string();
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
          return std::string();
        }
        vr = length == Undefined ? "SQ" : "";
      }
      else
      {
        if (!file.ReadText(2, vr))
        {
          return std::string();
        }
        std::uint64_t reserved = 0;
        if (HasLongLength(vr) ? !(file.Read(2, reserved, bigEndian) && file.Read(4, length, bigEndian))
                              : !file.Read(2, length, bigEndian))
        {
          return std::string();
        }
      }
      at = file.Tell();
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
      return reason.str();
    }
  }
}

} // namespace Quarn
