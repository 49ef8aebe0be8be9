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

/** A DICOM element of explicit VR, little-endian, with a two-byte length, its value
 * padded to an even length with a NUL. */
inline std::string
DicomElement(std::uint16_t group, std::uint16_t number, const char * vr, std::string value)
{
  value += std::string(value.size() % 2, '\0');
  std::string out;
  PutBytes(out, group, 2, false);
  PutBytes(out, number, 2, false);
  out += vr;
  PutBytes(out, value.size(), 2, false);
  return out + value;
}

/** A DICOM file of rows x columns 8-bit grey values, of frames frames (more than one
 * named in the file), its pixel data encapsulated in the transfer syntax given: an empty
 * offset table, the fragment, the delimiter. */
inline std::string
EncapsulatedDicomFile(const std::string & syntax, unsigned int rows, unsigned int columns, unsigned int frames,
                      const std::string & fragment)
{
  const auto element = DicomElement;
  const auto word = [](std::uint64_t value) {
    std::string out;
    PutBytes(out, value, 2, false);
    return out;
  };
  const auto tag = [](std::string & out, std::uint16_t group, std::uint16_t number, std::uint64_t length) {
    PutBytes(out, group, 2, false);
    PutBytes(out, number, 2, false);
    PutBytes(out, length, 4, false);
  };
  const std::string meta = element(2, 0x10, "UI", syntax);
  std::string       metaLength;
  PutBytes(metaLength, meta.size(), 4, false);
  std::string out = std::string(128, '\0') + "DICM" + element(2, 0, "UL", metaLength) + meta;
  out += element(8, 0x16, "UI", "1.2.840.10008.5.1.4.1.1.7") + element(0x28, 2, "US", word(1)) +
         element(0x28, 4, "CS", "MONOCHROME2 ") +
         (frames > 1 ? element(0x28, 8, "IS", std::to_string(frames) + " ") : std::string()) +
         element(0x28, 0x10, "US", word(rows)) + element(0x28, 0x11, "US", word(columns)) +
         element(0x28, 0x100, "US", word(8)) + element(0x28, 0x101, "US", word(8)) + element(0x28, 0x102, "US", word(7)) +
         element(0x28, 0x103, "US", word(0));
  PutBytes(out, 0x7fe0, 2, false);
  PutBytes(out, 0x10, 2, false);
  out += "OB";
  PutBytes(out, 0, 2, false);
  PutBytes(out, 0xffffffff, 4, false);
  const std::string padded = fragment + std::string(fragment.size() % 2, '\0');
  tag(out, 0xfffe, 0xe000, 0);
  tag(out, 0xfffe, 0xe000, padded.size());
  out += padded;
  tag(out, 0xfffe, 0xe0dd, 0);
  return out;
}

/** A DICOM file (explicit VR, little-endian) without pixels whose data set holds
 * sequences nested the given number of levels deep, each of undefined length; the
 * innermost item holds one short element, and every item and sequence is closed. */
inline std::string
NestedDicomFile(std::size_t levels)
{
  const auto element = DicomElement;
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

/** The 16-bit pixels of a width x height slice, each its index plus 100. */
inline std::string
SlicePixels(int width, int height, bool bigEndian)
{
  std::string pixels;
  for (int i = 0; i < width * height; ++i)
  {
    PutBytes(pixels, static_cast<std::uint64_t>(100 + i), 2, bigEndian);
  }
  return pixels;
}

/** A GE Signa 5.x (Genesis) file of one axial slice of 1 mm pixels (SlicePixels) after
 * an 8192-byte header: the pixel header, then the exam, series and image headers it
 * points to. */
inline std::string
GE5File(int width, int height)
{
  std::string file(8192, '\0');
  const auto  putFloat = [&file](std::size_t at, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    SetBytes(file, at, bits, 4, true);
  };
  // Magic, where the pixels start, their width, height and depth, no compression.
  for (const auto & [at, value] : std::vector<std::pair<std::size_t, std::uint32_t>>{
         { 0, 0x494d4746 }, { 4, 8192 }, { 8, width }, { 12, height }, { 16, 16 }, { 20, 0 } })
  {
    SetBytes(file, at, value, 4, true);
  }
  // Where the suite, exam, series and image headers lie, and their lengths.
  const std::uint32_t sections[] = { 200, 114, 400, 1024, 1500, 1020, 3000, 1022 };
  for (std::size_t i = 0; i < 8; ++i)
  {
    SetBytes(file, 124 + 4 * i, sections[i], 4, true);
  }
  SetBytes(file, 3030, static_cast<std::uint64_t>(width), 2, true);
  SetBytes(file, 3032, static_cast<std::uint64_t>(height), 2, true);
  putFloat(3026, 1.0f); // slice thickness
  putFloat(3050, 1.0f); // pixel width
  putFloat(3054, 1.0f); // pixel height
  // The normal, then the top left, top right and bottom right corners (RAS).
  const float corners[] = { 0, 0, 1, 0, 0, 0, -float(width), 0, 0, -float(width), -float(height), 0 };
  for (std::size_t i = 0; i < 12; ++i)
  {
    putFloat(3142 + 4 * i, corners[i]);
  }
  return file + SlicePixels(width, height, true);
}

/** The length of a GE Signa 4.x header. */
constexpr std::size_t kSigna4HeaderBytes = 14336;

/** A GE Signa 4.x file of one axial slice (SlicePixels) of 1 mm pixels and 1 mm
 * slices after its header; its floats are Data General ones. */
inline std::string
GE4File(int width, int height)
{
  std::string file(kSigna4HeaderBytes, '\0');
  file.replace(4374, 5, "AXIAL");
  for (const std::size_t at : { 4158, 5208, 5720 }) // numbers kept as text
  {
    file.replace(at, 2, "10");
  }
  SetBytes(file, 5394, static_cast<std::uint64_t>(width), 2, true);
  SetBytes(file, 5396, static_cast<std::uint64_t>(height), 2, true);
  SetBytes(file, 5398, 0x41100000, 4, true); // pixel size 1.0
  SetBytes(file, 5274, 0x41100000, 4, true); // slice thickness 1.0, with no gap
  return file + SlicePixels(width, height, true);
}

/** The visu_pars of a Bruker 2dseq file of one width x height frame of 16-bit
 * little-endian values, unscaled. */
inline std::string
BrukerVisuPars(int width, int height)
{
  const std::string size = std::to_string(width) + " " + std::to_string(height) + "\n";
  // The reader passes over the first eight lines, the title block of ParaVision's files.
  return "##TITLE=Parameter List, ParaVision 6.0\n##JCAMPDX=4.24\n##DATATYPE=Parameter Values\n"
         "##ORIGIN=Bruker BioSpin MRI GmbH\n##OWNER=crafted\n$$ crafted\n$$ visu_pars\n"
         "##$VisuVersion=3\n##$VisuCoreWordType=_16BIT_SGN_INT\n"
         "##$VisuCoreByteOrder=littleEndian\n##$VisuCoreDim=2\n##$VisuCoreSize=( 2 )\n" + size +
         "##$VisuCoreFrameCount=1\n##$VisuCoreExtent=( 2 )\n" + size +
         "##$VisuCoreDataSlope=( 1 )\n1\n##$VisuCoreDataOffs=( 1 )\n0\n"
         "##$VisuCoreOrientation=( 1, 9 )\n1 0 0 0 1 0 0 0 1\n##$VisuCorePosition=( 1, 3 )\n0 0 0\n"
         "##$VisuCoreFrameThickness=( 1 )\n1\n##$VisuAcqRepetitionTime=( 1 )\n100\n"
         "##$VisuFGOrderDescDim=1\n##$VisuFGOrderDesc=( 1 )\n(1, <FG_SLICE>, <>, 0, 2)\n##END=\n";
}

} // namespace quarntest

#endif
