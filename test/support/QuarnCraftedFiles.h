#ifndef QuarnCraftedFiles_h
#define QuarnCraftedFiles_h

// Byte-level makers of small image files, sound or hostile, for the read tests.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quarntest
{

/** Appends the value's low bytes in the given byte order. */
inline void
PutBytes(std::string & out, std::uint64_t value, int bytes, bool bigEndian)
{
  for (int i = 0; i < bytes; ++i)
  {
    const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

inline void
SetBytes(std::string & out, std::size_t at, std::uint64_t value, int bytes, bool bigEndian)
{
  std::string piece;
  PutBytes(piece, value, bytes, bigEndian);
  out.replace(at, piece.size(), piece);
}

/** One page of a TIFF file: an uncompressed grey (or multi-sample) strip, or one tile
 * of the page's size. */
struct TiffPage
{
  std::uint32_t width;
  std::uint32_t height;
  std::uint16_t samples = 1;
  std::uint16_t bits = 8;
  std::uint32_t subfileType = 0;
  bool          withData = true; // false: a one-byte strip, for pages too large to hold
  std::uint16_t sampleFormat = 1; // 1 unsigned, 2 signed integers, 3 floating point
  bool          tiled = false;
};

struct TiffLayout
{
  bool bigEndian = false;
  bool bigTiff = false;
  int  loopTo = -1; // the page the last one's next-directory offset points back to
};

/** A TIFF file of the pages, directories after their data, chained in order. */
inline std::string
TiffFile(const std::vector<TiffPage> & pages, const TiffLayout & layout = {})
{
  const bool  be = layout.bigEndian;
  const int   offsetBytes = layout.bigTiff ? 8 : 4;
  std::string out(be ? "MM" : "II");
  PutBytes(out, layout.bigTiff ? 43 : 42, 2, be);
  if (layout.bigTiff)
  {
    PutBytes(out, 8, 2, be);
    PutBytes(out, 0, 2, be);
  }
  const std::size_t firstLink = out.size();
  PutBytes(out, 0, offsetBytes, be);

  std::vector<std::size_t> directories;
  std::size_t              link = firstLink;
  std::size_t              sharedStrip = 0;
  for (const auto & page : pages)
  {
    std::uint64_t dataBytes = 1;
    std::size_t   strip = sharedStrip;
    if (page.withData)
    {
      dataBytes = std::uint64_t{ page.width } * page.height * page.samples * page.bits / 8;
      strip = out.size();
      out.append(dataBytes, '\0');
    }
    else if (sharedStrip == 0)
    {
      sharedStrip = strip = out.size();
      out.push_back('\0');
    }
    if (out.size() % 2 != 0)
    {
      out.push_back('\0');
    }
    const std::size_t directory = out.size();
    directories.push_back(directory);
    SetBytes(out, link, directory, offsetBytes, be);
    struct Entry
    {
      std::uint16_t tag;
      std::uint16_t type; // 3 SHORT, 4 LONG
      std::uint64_t value;
    };
    std::vector<Entry> entries = {
      { 254, 4, page.subfileType }, { 256, 4, page.width }, { 257, 4, page.height },
      { 258, 3, page.bits },        { 259, 3, 1 },          { 262, 3, page.samples >= 3 ? 2u : 1u },
    };
    if (!page.tiled)
    {
      entries.insert(entries.end(), { { 273, 4, strip }, { 277, 3, page.samples }, { 278, 4, page.height },
                                      { 279, 4, dataBytes }, { 284, 3, 1 } });
    }
    else
    {
      entries.insert(entries.end(), { { 277, 3, page.samples }, { 284, 3, 1 }, { 322, 4, page.width },
                                      { 323, 4, page.height }, { 324, 4, strip }, { 325, 4, dataBytes } });
    }
    if (page.sampleFormat != 1)
    {
      // Tags stay in ascending order: SampleFormat comes before the tile tags.
      const auto at = std::find_if(entries.begin(), entries.end(), [](const Entry & e) { return e.tag > 339; });
      entries.insert(at, { 339, 3, page.sampleFormat });
    }
    PutBytes(out, entries.size(), layout.bigTiff ? 8 : 2, be);
    for (const auto & e : entries)
    {
      PutBytes(out, e.tag, 2, be);
      PutBytes(out, e.type, 2, be);
      PutBytes(out, 1, offsetBytes, be);
      // A value is kept at the start of its field, in the file's byte order.
      const int valueBytes = e.type == 3 ? 2 : 4;
      PutBytes(out, e.value, valueBytes, be);
      PutBytes(out, 0, offsetBytes - valueBytes, be);
    }
    link = out.size();
    PutBytes(out, 0, offsetBytes, be);
  }
  if (layout.loopTo >= 0)
  {
    SetBytes(out, link, directories[layout.loopTo], offsetBytes, be);
  }
  return out;
}

/** A single-file NIfTI-1 image (little-endian) of uint8 voxels unless told otherwise,
 * with vox_offset 352, holding dataBytes zero bytes of data. */
struct NiftiHeader
{
  std::vector<std::int16_t> dim{ 3, 8, 16, 16 };
  std::int16_t              datatype = 2;
  std::int16_t              bitpix = 8;
  float                     voxOffset = 352.0f;
  std::vector<float>        sform; // srow_x, srow_y, srow_z (sform_code 1) when given
};

inline std::string
NiftiFile(const NiftiHeader & h, std::size_t dataBytes)
{
  std::string out(352, '\0');
  SetBytes(out, 0, 348, 4, false);
  for (std::size_t i = 0; i < h.dim.size(); ++i)
  {
    SetBytes(out, 40 + 2 * i, static_cast<std::uint16_t>(h.dim[i]), 2, false);
  }
  SetBytes(out, 70, static_cast<std::uint16_t>(h.datatype), 2, false);
  SetBytes(out, 72, static_cast<std::uint16_t>(h.bitpix), 2, false);
  const float pixdim[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
  std::memcpy(&out[76], pixdim, sizeof(pixdim));
  std::memcpy(&out[108], &h.voxOffset, 4);
  const float slope = 1.0f;
  std::memcpy(&out[112], &slope, 4);
  out[123] = 10; // xyzt_units: mm and seconds
  if (h.sform.size() == 12)
  {
    SetBytes(out, 254, 1, 2, false);
    std::memcpy(&out[280], h.sform.data(), 12 * sizeof(float));
  }
  std::memcpy(&out[344], "n+1\0", 4);
  return out + std::string(dataBytes, '\0');
}

/** A 284-byte MGH header (big-endian) followed by the given voxel bytes. */
inline std::string
MGHFile(std::int32_t width, std::int32_t height, std::int32_t depth, std::int32_t frames, std::int32_t type,
        const std::string & voxels)
{
  std::string bytes;
  for (const std::int32_t field : { 1, width, height, depth, frames, type, 0 })
  {
    PutBytes(bytes, static_cast<std::uint32_t>(field), 4, true);
  }
  bytes.resize(284, '\0');
  return bytes + voxels;
}

/** A DICOM file (explicit VR, little-endian) without pixels whose data set holds
 * sequences nested the given number of levels deep, each of undefined length; the
 * innermost item holds one short element, and every item and sequence is closed. */
inline std::string
NestedDicomFile(std::size_t levels)
{
  const auto element = [](std::uint16_t group, std::uint16_t number, const char * vr, const std::string & value) {
    std::string out;
    PutBytes(out, group, 2, false);
    PutBytes(out, number, 2, false);
    out += vr;
    PutBytes(out, value.size(), 2, false);
    return out + value;
  };
  std::string syntax("1.2.840.10008.1.2.1", 20); // with its padding NUL
  std::string meta = element(2, 0x10, "UI", syntax);
  std::string out(128, '\0');
  out += "DICM" + element(2, 0, "UL", std::string()) + meta;
  // The group length holds four bytes.
  const std::size_t groupLength = 132 + 6;
  out[groupLength] = 4;
  out.insert(groupLength + 2, 4, '\0');
  SetBytes(out, groupLength + 2, meta.size(), 4, false);
  out += element(8, 0x60, "CS", "CT");
  std::string open;
  PutBytes(open, 0x0008, 2, false);
  PutBytes(open, 0x1140, 2, false);
  open += "SQ";
  PutBytes(open, 0, 2, false);
  PutBytes(open, 0xffffffff, 4, false);
  PutBytes(open, 0xfffe, 2, false);
  PutBytes(open, 0xe000, 2, false);
  PutBytes(open, 0xffffffff, 4, false);
  std::string close;
  for (const std::uint16_t delimiter : { 0xe00d, 0xe0dd })
  {
    PutBytes(close, 0xfffe, 2, false);
    PutBytes(close, delimiter, 2, false);
    PutBytes(close, 0, 4, false);
  }
  out.reserve(out.size() + levels * (open.size() + close.size()) + 16);
  for (std::size_t i = 0; i < levels; ++i)
  {
    out += open;
  }
  out += element(8, 0x1150, "UI", "1.2");
  for (std::size_t i = 0; i < levels; ++i)
  {
    out += close;
  }
  return out;
}

} // namespace quarntest

#endif
