#include "quarnReadChecks.h"
#include "quarnByteOrder.h"
#include "quarnDicomNesting.h"
#include "quarnJpegWarnings.h"
#include "quarnNiftiVoxels.h"
#include "quarnReadInChild.h"
#include "quarnTiffDirectories.h"
#include "quarnWriteChecks.h"

#include "gdcmTrace.h"
#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkIPLCommonImageIO.h"
#include "itkImageIOFactory.h"
#include "itkMetaDataObject.h"
#include "itkVTKImageIO.h"
#include "itk_hdf5.h"
#include "itk_zlib.h"
#include "nifti1_io.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Quarn
{

namespace
{
bool
EndsWith(const std::string & text, const std::string & suffix)
{
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/** Why the path is not a regular file that may be opened without blocking; what names it in the reason. */
std::string
WhyNotRegular(const std::string & path, const std::string & what)
{
  struct stat status;
  if (stat(path.c_str(), &status) != 0)
  {
    return what + " does not exist";
  }
  if (S_ISREG(status.st_mode))
  {
    return std::string();
  }
  const char * kind = S_ISDIR(status.st_mode)    ? "a directory"
                      : S_ISFIFO(status.st_mode) ? "a FIFO"
                      : S_ISSOCK(status.st_mode) ? "a socket"
                                                 : "a device";
  return what + " is " + kind + ", not a regular file";
}

std::uint64_t
FileBytes(const std::string & path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

std::string
Trim(const std::string & text)
{
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
  {
    return std::string();
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

/** The data files a detached header names: one name, "LIST" followed by one name a line,
 * or a pattern with one number in it and its first, last and step values. Relative names
 * are taken from the header's folder. Sets a reason when the names cannot be worked out. */
std::vector<std::string>
DataFileNames(const std::string & headerName, const std::string & value, std::istream & rest, std::string & reason,
              std::string * unended = nullptr)
{
  const auto        slash = headerName.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : headerName.substr(0, slash + 1);
  const auto        place = [&folder](const std::string & name) { return name[0] == '/' ? name : folder + name; };
  std::vector<std::string> names;
  std::istringstream       words(value);
  std::string              first;
  words >> first;
  if (first == "LIST")
  {
    std::string line;
    while (std::getline(rest, line))
    {
      if (!Trim(line).empty())
      {
        names.push_back(place(Trim(line)));
        if (unended != nullptr && rest.eof())
        {
          *unended = Trim(line);
        }
      }
    }
    return names;
  }
  if (first.find('%') == std::string::npos)
  {
    names.push_back(place(Trim(value)));
    return names;
  }
  // The readers print such names with the pattern as a format: one whole-number field only.
  static const std::regex oneNumber("[^%]*%0?[0-9]{0,3}d[^%]*");
  long long               from = 0;
  long long               to = 0;
  long long               step = 0;
  if (!std::regex_match(first, oneNumber) || !(words >> from >> to >> step) || step <= 0 || to < from ||
      (to - from) / step >= 1000000)
  {
    reason = "its data file pattern \"" + Trim(value) + "\" is not a name with one number and a first, last and step value";
    return names;
  }
  for (long long i = from; i <= to; i += step)
  {
    char name[4096];
    std::snprintf(name, sizeof(name), first.c_str(), static_cast<int>(i));
    names.push_back(place(name));
  }
  return names;
}

/** Why the chunks of a PNG file cannot be walked: one declares more bytes than the file
 * holds, which the PNG library would allocate before it finds the file short; or its
 * image data chunks are too short for the image (deflate makes at most 1032 bytes of
 * one), which the PNG library would fill a buffer of the image's size for. */
std::string
CheckPngChunks(const std::string & fileName)
{
  std::ifstream in(fileName, std::ios::binary);
  char          signature[8];
  if (!in.read(signature, 8) || std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8) != 0)
  {
    return std::string();
  }
  const std::uint64_t fileBytes = FileBytes(fileName);
  std::uint64_t       imageBytes = 0;
  std::uint64_t       dataBytes = 0;
  for (std::uint64_t at = 8; at + 8 <= fileBytes;)
  {
    unsigned char header[8];
    if (!in.seekg(static_cast<std::streamoff>(at)) || !in.read(reinterpret_cast<char *>(header), 8))
    {
      return std::string();
    }
    const std::uint64_t length =
      (std::uint64_t{ header[0] } << 24) | (header[1] << 16) | (header[2] << 8) | std::uint64_t{ header[3] };
    const std::string type(reinterpret_cast<const char *>(header + 4), 4);
    if (at + 12 + length > fileBytes)
    {
      std::ostringstream reason;
      reason << "its " << type << " chunk declares " << length << " bytes, more than the file holds";
      return reason.str();
    }
    if (type == "IHDR" && length >= 13)
    {
      unsigned char fields[13];
      if (!in.read(reinterpret_cast<char *>(fields), 13))
      {
        return std::string();
      }
      const auto          word = [&fields](int i) {
        return (std::uint64_t{ fields[i] } << 24) | (fields[i + 1] << 16) | (fields[i + 2] << 8) | std::uint64_t{ fields[i + 3] };
      };
      const unsigned int  samples[] = { 1, 0, 3, 1, 2, 0, 4 };
      const unsigned int  colour = fields[9];
      const std::uint64_t bits = std::uint64_t{ fields[8] } * (colour < 7 ? samples[colour] : 0);
      // Each row is a filter byte and its samples.
      imageBytes = word(4) * (1 + (word(0) * bits + 7) / 8);
    }
    if (type == "IDAT")
    {
      dataBytes += length;
    }
    if (type == "IEND")
    {
      break;
    }
    at += 12 + length;
  }
  if (imageBytes / 1032 > dataBytes)
  {
    std::ostringstream reason;
    reason << "its image data chunks hold " << dataBytes << " bytes, too few for the " << imageBytes
           << " bytes of its image";
    return reason.str();
  }
  return std::string();
}

/** What a MetaImage header says about where its data is. */
struct MetaImageHeader
{
  bool                     valid{ false };
  std::uint64_t            headerBytes{ 0 };
  bool                     compressed{ false };
  std::uint64_t            compressedSize{ 0 };
  bool                     local{ false };
  bool                     text{ false }; // BinaryData = False: numbers written out
  std::vector<std::string> dataFiles;
  std::string              reason; // why the data files cannot be worked out
};

MetaImageHeader
ReadMetaImageHeader(const std::string & fileName)
{
  MetaImageHeader header;
  std::ifstream   in(fileName, std::ios::binary);
  std::string     line;
  for (int lines = 0; lines < 200 && std::getline(in, line); ++lines)
  {
    header.headerBytes += line.size() + 1;
    const auto equals = line.find('=');
    if (equals == std::string::npos)
    {
      return header;
    }
    const std::string name = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    if (name == "CompressedData")
    {
      header.compressed = (value == "True" || value == "true");
    }
    else if (name == "CompressedDataSize")
    {
      std::istringstream(value) >> header.compressedSize;
    }
    else if (name == "BinaryData")
    {
      header.text = value == "False" || value == "false";
    }
    else if (name == "ElementDataFile")
    {
      header.valid = !value.empty();
      header.local = value == "LOCAL" || value == "Local" || value == "local";
      if (header.valid && !header.local)
      {
        std::string unended;
        header.dataFiles = DataFileNames(fileName, value, in, header.reason, &unended);
        if (header.reason.empty() && !unended.empty())
        {
          header.reason = "the last name in its list of data files, " + unended +
                          ", has no line end, so the MetaImage reader would leave its data out";
        }
      }
      return header;
    }
  }
  return header;
}

bool
IsMetaImageName(const std::string & fileName)
{
  return EndsWith(fileName, ".mha") || EndsWith(fileName, ".mhd");
}

/** The data files a NRRD header names; none when its data follows the header. */
std::vector<std::string>
NrrdDataFiles(const std::string & fileName, std::string & reason)
{
  std::ifstream in(fileName, std::ios::binary);
  std::string   line;
  if (!std::getline(in, line) || line.compare(0, 7, "NRRD000") != 0)
  {
    return {};
  }
  for (int lines = 0; lines < 1000 && std::getline(in, line) && !Trim(line).empty(); ++lines)
  {
    const auto colon = line.find(':');
    if (line[0] == '#' || colon == std::string::npos)
    {
      continue;
    }
    const std::string key = Trim(line.substr(0, colon));
    if (key == "data file" || key == "datafile")
    {
      const std::string value = Trim(line.substr(colon + 1 + (line[colon + 1] == '=' ? 1 : 0)));
      return value.empty() ? std::vector<std::string>() : DataFileNames(fileName, value, in, reason);
    }
  }
  return {};
}

// Where the data of a NIfTI-1 file starts, and the bytes of one stored value as the
// NIfTI library works them out (from the data type, whatever bitpix says); from the
// header, read through zlib, which takes plain files as they are. False when the
// header is not one.
bool
NiftiDataLayout(const std::string & fileName, std::uint64_t & offset, std::uint64_t & valueBytes, std::string & reason)
{
  Nifti1Fields fields;
  if (!ReadNifti1Header(fileName, fields))
  {
    return false;
  }
  const std::int16_t datatype = fields.datatype;
  int        bytesPerVoxel = 0;
  int        swapBytes = 0;
  nifti_datatype_sizes(datatype, &bytesPerVoxel, &swapBytes);
  // Colour and complex voxels are read as several values.
  const int valuesPerVoxel = datatype == DT_RGB24 ? 3 : datatype == DT_RGBA32 ? 4 : swapBytes > 0 && bytesPerVoxel == 2 * swapBytes ? 2 : 1;
  valueBytes = static_cast<std::uint64_t>(bytesPerVoxel / valuesPerVoxel);
  const float voxOffset = fields.voxOffset;
  if (!(voxOffset >= 0.0f && voxOffset < 1e15f))
  {
    reason = "its header gives no valid offset of its data";
    return true;
  }
  offset = static_cast<std::uint64_t>(voxOffset);
  return true;
}

/** How many bytes the zlib stream of inputBytes at the offset inflates to, counted up
 * to enough; a damaged stream counts what came out before the damage. */
std::uint64_t
InflatedBytes(const std::string & fileName, std::uint64_t offset, std::uint64_t inputBytes, std::uint64_t enough)
{
  std::ifstream in(fileName, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(offset)))
  {
    return 0;
  }
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  if (inflateInit2(&stream, 15 + 32) != Z_OK) // zlib or gzip
  {
    return 0;
  }
  static thread_local unsigned char input[1 << 16];
  static thread_local unsigned char output[1 << 16];
  std::uint64_t                     produced = 0;
  int                               status = Z_OK;
  while (status == Z_OK && produced < enough && inputBytes > 0)
  {
    in.read(reinterpret_cast<char *>(input), static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof(input), inputBytes)));
    const auto got = static_cast<std::uint64_t>(in.gcount());
    if (got == 0)
    {
      break;
    }
    inputBytes -= got;
    stream.next_in = input;
    stream.avail_in = static_cast<uInt>(got);
    while (status == Z_OK && stream.avail_in > 0 && produced < enough)
    {
      stream.next_out = output;
      stream.avail_out = sizeof(output);
      status = inflate(&stream, Z_NO_FLUSH);
      produced += sizeof(output) - stream.avail_out;
      if (status == Z_BUF_ERROR)
      {
        status = Z_OK; // wants more input
        break;
      }
    }
  }
  inflateEnd(&stream);
  return produced;
}

/** How many numbers, counted up to enough, stand one after another in the files from
 * the offset of the first: a reader of numbers written out stops at the first word
 * that is none. */
std::uint64_t
CountTextValues(const std::vector<std::string> & files, std::uint64_t offset, std::uint64_t enough)
{
  std::uint64_t values = 0;
  for (const auto & name : files)
  {
    std::ifstream in(name, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(&name == &files.front() ? offset : 0));
    for (std::string word; values < enough && in >> word; ++values)
    {
      char * end = nullptr;
      std::strtod(word.c_str(), &end);
      if (end == word.c_str() || *end != '\0')
      {
        return values;
      }
    }
  }
  return values;
}

std::string
FewerTextValues(std::uint64_t held, std::uint64_t needed)
{
  std::ostringstream reason;
  reason << "its text data holds " << held << " numbers, fewer than the " << needed << " values its header gives";
  return reason.str();
}

/** Why a MetaImage file (.mha, or .mhd with its data files) holds fewer data bytes, or
 * values written out, than declared. */
std::string
CheckMetaImageDataLength(const std::string & fileName, std::uint64_t declared, std::uint64_t values)
{
  const MetaImageHeader header = ReadMetaImageHeader(fileName);
  if (!header.valid || !header.reason.empty())
  {
    return header.reason;
  }
  if (header.text && !header.compressed)
  {
    const std::vector<std::string> files = header.local ? std::vector<std::string>{ fileName } : header.dataFiles;
    const std::uint64_t            held = CountTextValues(files, header.local ? header.headerBytes : 0, values);
    return held < values ? FewerTextValues(held, values) : std::string();
  }
  // MetaIO inflates a cut compressed block silently; the length it was given must be there.
  const std::uint64_t needed = header.compressed ? header.compressedSize : declared;
  if (declared == 0)
  {
    return std::string();
  }
  // Slices in files of their own, each a stream of its own: each must inflate to its slice.
  if (header.compressed && header.dataFiles.size() > 1)
  {
    const std::uint64_t slice = declared / header.dataFiles.size();
    for (const auto & name : header.dataFiles)
    {
      const std::uint64_t inflated = InflatedBytes(name, 0, UINT64_MAX, slice);
      if (inflated < slice)
      {
        std::ostringstream reason;
        reason << "its data file " << name.substr(name.find_last_of('/') + 1) << " inflates to " << inflated
               << " bytes, fewer than the " << slice << " bytes of its slice";
        return reason.str();
      }
    }
    return std::string();
  }
  std::uint64_t dataBytes = 0;
  if (header.local)
  {
    const std::uint64_t fileBytes = FileBytes(fileName);
    dataBytes = fileBytes > header.headerBytes ? fileBytes - header.headerBytes : 0;
  }
  for (const auto & name : header.dataFiles)
  {
    dataBytes += FileBytes(name);
  }
  if (dataBytes < needed)
  {
    std::ostringstream reason;
    reason << "its data holds " << dataBytes << " bytes, fewer than the " << needed << " bytes its header gives";
    return reason.str();
  }
  // A sound stream that inflates to too little leaves the rest of the image unread.
  if (header.compressed)
  {
    const std::string   dataPath = header.local ? fileName : header.dataFiles.front();
    const std::uint64_t inflated = InflatedBytes(dataPath, header.local ? header.headerBytes : 0,
                                                 needed > 0 ? needed : UINT64_MAX, declared);
    if (inflated < declared)
    {
      std::ostringstream reason;
      reason << "its compressed data inflates to " << inflated << " bytes, fewer than the " << declared
             << " bytes its header gives";
      return reason.str();
    }
  }
  return std::string();
}
/** The data file of a header's name in the user's terms. */
std::string
InDataFile(std::string reason, const std::string & dataFile)
{
  const std::string file("the file");
  if (reason.compare(0, file.size(), file) == 0)
  {
    const auto slash = dataFile.find_last_of('/');
    reason.replace(0, file.size(), "its data file " + dataFile.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  return reason;
}

/** Why the data file of a NIfTI or Analyze header holds less than the header declares;
 * raw: the data is stored uncompressed. */
std::string
CheckNiftiDataLength(const std::string & header, const std::string & dataFile, const itk::ImageIOBase & io, bool raw)
{
  std::uint64_t offset = 0;
  std::uint64_t valueBytes = 0;
  std::string   reason;
  if (!NiftiDataLayout(header, offset, valueBytes, reason) || !reason.empty() || valueBytes == 0)
  {
    return reason;
  }
  // Not the IO object's bytes: it reports scaled data as float, stored smaller.
  const std::uint64_t values = io.GetImageSizeInPixels() * io.GetNumberOfComponents();
  // The project's own read of a single compressed file fails a short stream itself.
  NiftiStorage storage;
  const bool   ownRead = !raw && dataFile == header && PlainNiftiStorage(header, io, storage);
  return CheckImageDataLength(dataFile, offset + values * valueBytes, raw, ownRead);
}

/** Why the data file of an Analyze or NIfTI pair holds less than its header declares. */
std::string
CheckPairDataLength(const itk::ImageIOBase & io, const std::string & dataFile)
{
  const bool        zipped = EndsWith(dataFile, ".gz");
  const std::string header = dataFile.substr(0, dataFile.size() - (zipped ? 7 : 4)) + (zipped ? ".hdr.gz" : ".hdr");
  return InDataFile(CheckNiftiDataLength(header, dataFile, io, !zipped), dataFile);
}

/** Where the data of an MRC file starts: after its 1024-byte header and the extended
 * header whose length it gives. Zero when the header is not there. */
std::uint64_t
MrcDataOffset(const std::string & fileName)
{
  std::ifstream in(fileName, std::ios::binary);
  unsigned char header[1024];
  if (!in.read(reinterpret_cast<char *>(header), sizeof(header)))
  {
    return 0;
  }
  const auto word = [&header](int at, bool bigEndian) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
    {
      value = (value << 8) | header[bigEndian ? at + i : at + 3 - i];
    }
    return value;
  };
  // The machine stamp gives the byte order; without one, the mode must be a small number.
  const bool bigEndian = header[212] == 0x11 || (header[212] != 0x44 && word(12, false) > 16);
  return 1024 + word(92, bigEndian);
}

/** Why a BMP file ends before the rows its header declares. */
std::string
CheckBmpDataLength(const std::string & fileName)
{
  std::ifstream in(fileName, std::ios::binary);
  std::uint64_t offset = 0;
  std::uint64_t infoBytes = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t bits = 0;
  std::uint64_t compression = 0;
  if (!in.seekg(10) || !ReadUnsigned(in, 4, false, offset) || !ReadUnsigned(in, 4, false, infoBytes))
  {
    return std::string();
  }
  const int fieldBytes = infoBytes == 12 ? 2 : 4; // the old OS/2 header
  if (!ReadUnsigned(in, fieldBytes, false, width) || !ReadUnsigned(in, fieldBytes, false, height) ||
      !in.seekg(2, std::ios::cur) || !ReadUnsigned(in, 2, false, bits) ||
      (fieldBytes == 4 && !ReadUnsigned(in, 4, false, compression)))
  {
    return std::string();
  }
  const std::uint64_t rows = fieldBytes == 4 && (height & 0x80000000u) != 0 ? 0x100000000u - height : height;
  // Run-length data (RLE8, RLE4) has no fixed length: its codes must reach the last row,
  // or the reader makes up the rest. A delta code skips pixels as the format allows.
  if (compression == 1 || compression == 2)
  {
    if (!in.seekg(static_cast<std::streamoff>(offset)))
    {
      return std::string();
    }
    const bool    fourBits = compression == 2;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    unsigned char code[2];
    while (y < rows && in.read(reinterpret_cast<char *>(code), 2))
    {
      if (code[0] > 0)
      {
        x += code[0];
      }
      else if (code[1] == 0)
      {
        x = 0;
        ++y;
      }
      else if (code[1] == 1)
      {
        break;
      }
      else if (code[1] == 2)
      {
        unsigned char delta[2];
        if (!in.read(reinterpret_cast<char *>(delta), 2))
        {
          break;
        }
        x += delta[0];
        y += delta[1];
      }
      else
      {
        // Pixels stored as they are, padded to a whole word.
        const std::uint64_t bytes = fourBits ? (code[1] + 1u) / 2 : code[1];
        x += code[1];
        in.seekg(static_cast<std::streamoff>((bytes + 1) / 2 * 2), std::ios::cur);
      }
    }
    // The last row may end at the end of the bitmap rather than of its line.
    if (y < rows && !(y + 1 == rows && x >= width))
    {
      std::ostringstream reason;
      reason << "its run-length data ends in row " << y + 1 << " of its " << rows << " rows";
      return reason.str();
    }
    return std::string();
  }
  // Rows of stored pixels have a fixed length, each padded to 4 bytes.
  if (compression != 0 && compression != 3)
  {
    return std::string();
  }
  const std::uint64_t rowBytes = (width * bits + 31) / 32 * 4;
  return CheckImageDataLength(fileName, offset + rowBytes * rows, true);
}

} // namespace

// OpenJPEG gives zeros for the tiles that are not there. The file is walked by its
// markers' lengths; only the headers are read.
std::string
CheckJpeg2000Tiles(const std::string & fileName, std::uint64_t from)
{
  std::ifstream in(fileName, std::ios::binary);
  // The codestream starts within the first MiB: after a JP2 file's header boxes, or a
  // DICOM fragment's item tags.
  std::string head(std::size_t{ 1 } << 20, '\0');
  if (!in.seekg(static_cast<std::streamoff>(from)))
  {
    return std::string();
  }
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const auto soc = head.find("\xff\x4f\xff\x51");
  if (soc == std::string::npos || soc + 40 > head.size())
  {
    return std::string();
  }
  const auto byte = [&head](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(head[i])); };
  const auto word = [&byte](std::size_t i) { return (byte(i) << 8) | byte(i + 1); };
  const auto quad = [&word](std::size_t i) { return (word(i) << 16) | word(i + 2); };
  // SIZ: the image's size and offset, the tiles' size and offset.
  const std::uint64_t width = quad(soc + 8);
  const std::uint64_t height = quad(soc + 12);
  const std::uint64_t left = quad(soc + 16);
  const std::uint64_t top = quad(soc + 20);
  const std::uint64_t tileWidth = quad(soc + 24);
  const std::uint64_t tileHeight = quad(soc + 28);
  const std::uint64_t tileLeft = quad(soc + 32);
  const std::uint64_t tileTop = quad(soc + 36);
  if (tileWidth == 0 || tileHeight == 0 || width <= std::max(left, tileLeft) || height <= std::max(top, tileTop))
  {
    return std::string(); // the decoder refuses it itself
  }
  const std::uint64_t tiles = ((width - tileLeft + tileWidth - 1) / tileWidth) * ((height - tileTop + tileHeight - 1) / tileHeight);
  // The main header's segments, then the tile-parts, each giving its tile and length.
  unsigned char       segment[12];
  const auto          readAt = [&in, &segment](std::uint64_t at, std::streamsize bytes) {
    in.clear();
    return static_cast<bool>(in.seekg(static_cast<std::streamoff>(at)) && in.read(reinterpret_cast<char *>(segment), bytes));
  };
  const auto          segmentWord = [&segment](int i) { return (std::uint64_t{ segment[i] } << 8) | segment[i + 1]; };
  std::uint64_t       at = from + soc + 2;
  while (readAt(at, 4) && segmentWord(0) != 0xff90)
  {
    if (segment[0] != 0xff)
    {
      return std::string();
    }
    at += 2 + segmentWord(2);
  }
  std::vector<bool> present(static_cast<std::size_t>(std::min<std::uint64_t>(tiles, 1u << 20)), false);
  std::uint64_t     found = 0;
  while (readAt(at, 12) && segmentWord(0) == 0xff90)
  {
    const std::uint64_t tile = segmentWord(4);
    const std::uint64_t length = (segmentWord(6) << 16) | segmentWord(8);
    if (tile < present.size() && !present[tile])
    {
      present[tile] = true;
      ++found;
    }
    if (length < 12)
    {
      break; // the last tile-part runs to the end
    }
    at += length;
  }
  if (found >= tiles || found == 0)
  {
    return std::string();
  }
  std::ostringstream reason;
  reason << "its JPEG 2000 data holds " << found << " of its " << tiles << " tiles";
  return reason.str();
}

namespace
{
/** Where the image variable of a MINC 1 file (netCDF classic) begins and how many bytes
 * it holds; false when the header cannot be walked, or the image grows along the record
 * dimension. */
bool
NetcdfImageExtent(const std::string & fileName, std::uint64_t & begin, std::uint64_t & bytes)
{
  std::ifstream in(fileName, std::ios::binary);
  char          magic[4];
  if (!in.read(magic, 4) || std::memcmp(magic, "CDF", 3) != 0 || (magic[3] != 1 && magic[3] != 2))
  {
    return false;
  }
  const int     offsetBytes = magic[3] == 2 ? 8 : 4;
  std::uint64_t value = 0;
  const auto    next = [&in, &value](int size = 4) { return ReadUnsigned(in, size, true, value); };
  const auto    name = [&](std::string & text) {
    if (!next() || value > (1u << 16))
    {
      return false;
    }
    text.assign(static_cast<std::size_t>((value + 3) / 4 * 4), '\0');
    if (!in.read(&text[0], static_cast<std::streamsize>(text.size())))
    {
      return false;
    }
    text.resize(static_cast<std::size_t>(value));
    return true;
  };
  const auto typeBytes = [](std::uint64_t type) -> std::uint64_t {
    static const std::uint64_t sizes[] = { 0, 1, 1, 2, 4, 4, 8 };
    return type >= 1 && type <= 6 ? sizes[type] : 0;
  };
  // Attribute lists: a tag (or absent), a count, then names, types and padded values.
  const auto skipAttributes = [&]() {
    std::uint64_t count = 0;
    if (!next() || !(next() && (count = value) <= (1u << 20)))
    {
      return false;
    }
    for (std::uint64_t a = 0; a < count; ++a)
    {
      std::string text;
      if (!name(text) || !next())
      {
        return false;
      }
      const std::uint64_t size = typeBytes(value);
      if (size == 0 || !next() || value > (std::uint64_t{ 1 } << 32) ||
          !in.seekg(static_cast<std::streamoff>((value * size + 3) / 4 * 4), std::ios::cur))
      {
        return false;
      }
    }
    return true;
  };
  std::vector<std::uint64_t> dimensions;
  std::uint64_t              count = 0;
  if (!next() || !next() || !next() || (count = value) > (1u << 20))
  {
    return false;
  }
  for (std::uint64_t d = 0; d < count; ++d)
  {
    std::string text;
    if (!name(text) || !next())
    {
      return false;
    }
    dimensions.push_back(value);
  }
  if (!skipAttributes() || !next() || !next() || (count = value) > (1u << 20))
  {
    return false;
  }
  for (std::uint64_t v = 0; v < count; ++v)
  {
    std::string variable;
    if (!name(variable) || !next() || value > 1024)
    {
      return false;
    }
    std::uint64_t elements = 1;
    bool          record = false;
    for (std::uint64_t d = 0, rank = value; d < rank; ++d)
    {
      if (!next() || value >= dimensions.size())
      {
        return false;
      }
      record = record || dimensions[value] == 0;
      elements = dimensions[value] != 0 && elements > UINT64_MAX / dimensions[value] ? UINT64_MAX
                                                                                   : elements * dimensions[value];
    }
    if (!skipAttributes() || !next())
    {
      return false;
    }
    const std::uint64_t size = typeBytes(value);
    if (size == 0 || !next() || !next(offsetBytes))
    {
      return false;
    }
    if (variable == "image")
    {
      begin = value;
      bytes = elements > UINT64_MAX / size ? UINT64_MAX : elements * size;
      return !record;
    }
  }
  return false;
}

/** Why the scans of a progressive JPEG, from the first at the offset on, stop before
 * every coefficient of every component is coded to its last bit: libjpeg shows what the
 * scans there hold, a coarse image, as the whole. */
std::string
CheckProgressiveScans(const std::string & bytes, std::size_t at, const std::vector<unsigned int> & components)
{
  const auto byte = [&bytes](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
  // The lowest bit each coefficient of each component is coded to; 255: not coded.
  std::vector<std::array<unsigned int, 64>> coded(components.size());
  for (auto & c : coded)
  {
    c.fill(255);
  }
  while (at + 4 <= bytes.size() && byte(at) == 0xff && byte(at + 1) != 0xd9)
  {
    const unsigned int marker = byte(at + 1);
    const std::size_t  length = (byte(at + 2) << 8) | byte(at + 3);
    if (marker == 0xda)
    {
      const unsigned int  count = byte(at + 4);
      const std::size_t   spectral = at + 5 + 2 * count;
      const unsigned int  first = byte(spectral);
      const unsigned int  last = std::min(byte(spectral + 1), 63u);
      const unsigned int  low = byte(spectral + 2) & 15u;
      for (unsigned int i = 0; i < count; ++i)
      {
        const auto id = std::find(components.begin(), components.end(), byte(at + 5 + 2 * i));
        for (unsigned int k = first; id != components.end() && k <= last; ++k)
        {
          auto & bit = coded[static_cast<std::size_t>(id - components.begin())][k];
          bit = std::min(bit, low);
        }
      }
      // The entropy-coded data runs to the next marker that is not a restart or a stuffed byte.
      at += 2 + length;
      while (at + 1 < bytes.size() &&
             !(byte(at) == 0xff && byte(at + 1) != 0 && byte(at + 1) != 0xff && (byte(at + 1) < 0xd0 || byte(at + 1) > 0xd7)))
      {
        ++at;
      }
      continue;
    }
    at += 2 + length;
  }
  for (const auto & component : coded)
  {
    if (std::any_of(component.begin(), component.end(), [](unsigned int bit) { return bit != 0; }))
    {
      return "its progressive JPEG data ends before its last scan";
    }
  }
  return std::string();
}

/** Why a JPEG file's compressed data cannot hold the image its frame header declares. */
std::string
CheckJpegEnd(const std::string & fileName)
{
  std::ifstream in(fileName, std::ios::binary);
  std::string   bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t   at = 2;
  std::uint64_t blocks = 0;
  std::uint64_t blocksPerByte = 8; // blocks a byte holds at the most
  bool          progressive = false;
  std::vector<unsigned int> frameComponents;
  const auto    byte = [&bytes](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
  // The markers before the first scan; a thumbnail inside one holds markers of its own.
  while (at + 4 <= bytes.size() && byte(at) == 0xff)
  {
    const unsigned int marker = byte(at + 1);
    if (marker == 0xff)
    {
      ++at;
      continue;
    }
    if (marker == 0xda)
    {
      break;
    }
    // Huffman-coded DCT frames: every 8 x 8 block of every component takes at least a bit
    // (its DC code), whatever the tables. Arithmetic coding takes at least two decisions a
    // block, each at least 2^-16 bits at its most certain.
    const bool huffman = marker == 0xc0 || marker == 0xc1 || marker == 0xc2;
    const bool arithmetic = marker == 0xc9 || marker == 0xca;
    if ((huffman || arithmetic) && at + 10 <= bytes.size())
    {
      progressive = marker == 0xc2 || marker == 0xca;
      frameComponents.clear();
      for (unsigned int c = 0; c < byte(at + 9); ++c)
      {
        frameComponents.push_back(byte(at + 10 + 3 * c));
      }
      blocksPerByte = huffman ? 8 : std::uint64_t{ 1 } << 18;
      const std::uint64_t height = (byte(at + 5) << 8) | byte(at + 6);
      const std::uint64_t width = (byte(at + 7) << 8) | byte(at + 8);
      const unsigned int  components = byte(at + 9);
      unsigned int        hMax = 1;
      unsigned int        vMax = 1;
      for (unsigned int c = 0; c < components; ++c)
      {
        hMax = std::max(hMax, byte(at + 11 + 3 * c) >> 4);
        vMax = std::max(vMax, byte(at + 11 + 3 * c) & 15u);
      }
      blocks = 0;
      for (unsigned int c = 0; c < components; ++c)
      {
        const std::uint64_t h = std::max(1u, byte(at + 11 + 3 * c) >> 4);
        const std::uint64_t v = std::max(1u, byte(at + 11 + 3 * c) & 15u);
        const std::uint64_t columns = (width * h + hMax - 1) / hMax;
        const std::uint64_t rows = (height * v + vMax - 1) / vMax;
        blocks += ((columns + 7) / 8) * ((rows + 7) / 8);
      }
    }
    at += 2 + ((byte(at + 2) << 8) | byte(at + 3));
  }
  if (!(at < bytes.size() && bytes.find("\xff\xd9", at) != std::string::npos))
  {
    return "its compressed data ends before its end-of-image marker";
  }
  const std::uint64_t held = bytes.size() - at;
  if (held < blocks / blocksPerByte)
  {
    std::ostringstream reason;
    reason << "its compressed data holds " << held << " bytes, too few for the " << blocks
           << " blocks of 8 x 8 values its header gives";
    return reason.str();
  }
  return progressive ? CheckProgressiveScans(bytes, at, frameComponents) : std::string();
}

/** The encoding a NRRD header gives its data, as the header writes it. */
std::string
NrrdEncoding(const std::string & fileName)
{
  std::ifstream in(fileName, std::ios::binary);
  for (std::string line; std::getline(in, line) && !line.empty();)
  {
    for (const char * key : { "encoding: ", "encoding:" })
    {
      if (line.compare(0, std::strlen(key), key) == 0)
      {
        return line.substr(std::strlen(key));
      }
    }
  }
  return std::string();
}

/** Why the gzip-compressed data of a NRRD file cannot hold the image its header
 * declares: deflate makes at most 1032 bytes of one, and a short stream would otherwise
 * be read into a buffer of the whole image before it fails. */
std::string
CheckNrrdCompressedLength(const std::string & fileName, const itk::ImageIOBase & io)
{
  const std::string encoding = NrrdEncoding(fileName);
  if (encoding != "gzip" && encoding != "gz")
  {
    return std::string();
  }
  constexpr std::uint64_t most = 1032;
  std::uint64_t     headerBytes = 0;
  const std::string data = NrrdDataFile(fileName, headerBytes);
  // Data in several files, or named by a pattern, is left to the reader.
  if (data.find_first_of(" %") != std::string::npos || data == "LIST")
  {
    return std::string();
  }
  struct stat status;
  const std::string & holder = data.empty() ? fileName : data;
  if (stat(holder.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
  {
    return std::string();
  }
  const std::uint64_t fileBytes = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t held = data.empty() ? (fileBytes > headerBytes ? fileBytes - headerBytes : 0) : fileBytes;
  const std::string incomplete = "the file's compressed data is incomplete";
  return io.GetImageSizeInBytes() / most <= held ? std::string() : data.empty() ? incomplete : InDataFile(incomplete, data);
}

/** Why a VTK file holds fewer values than its header declares, stored or written out. */
std::string
CheckVtkDataLength(const std::string & fileName, const itk::ImageIOBase & io)
{
  const auto * vtk = dynamic_cast<const itk::VTKImageIO *>(&io);
  if (vtk == nullptr)
  {
    return std::string();
  }
  if (io.GetFileType() == itk::IOFileEnum::ASCII)
  {
    const std::uint64_t values = io.GetImageSizeInPixels() * io.GetNumberOfComponents();
    const std::uint64_t held = CountTextValues({ fileName }, vtk->GetHeaderSize(), values);
    return held < values ? FewerTextValues(held, values) : std::string();
  }
  return CheckImageDataLength(fileName, vtk->GetHeaderSize() + io.GetImageSizeInBytes(), true);
}

/** True when both names lead to one file. */
bool
SameFile(const std::string & one, const std::string & other)
{
  struct stat first;
  struct stat second;
  return stat(one.c_str(), &first) == 0 && stat(other.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

/** The files of the GE series that the reader found for a file, as it reads them. */
struct GESeriesFiles : itk::IPLCommonImageIO
{
  static itk::IPLFileNameList *
  Of(const itk::IPLCommonImageIO & io)
  {
    return io.*(&GESeriesFiles::m_FilenameList);
  }
};

/** A GE Signa 4.x file holds its pixels after a header of this length; the reader
 * takes them from the end of the file, so in a cut file they would start inside the
 * header. */
constexpr std::uint64_t kSigna4HeaderBytes = 14336;

/** Why a file of the GE 4.x or 5.x series that the reader found for a file holds less
 * than its header and its slice: the reader reads every file of the series. */
std::string
CheckGESeriesLength(const std::string & fileName, const itk::ImageIOBase & io, bool signa4)
{
  const auto *           ipl = dynamic_cast<const itk::IPLCommonImageIO *>(&io);
  itk::IPLFileNameList * files = ipl == nullptr ? nullptr : GESeriesFiles::Of(*ipl);
  if (files == nullptr)
  {
    return std::string();
  }
  const std::uint64_t sliceBytes = static_cast<std::uint64_t>(std::max(0, files->GetXDim())) *
                                   static_cast<std::uint64_t>(std::max(0, files->GetYDim())) * sizeof(std::int16_t);
  for (itk::IPLFileSortInfo * slice : *files)
  {
    const std::string   name = slice->GetImageFileName();
    const std::uint64_t offset =
      signa4 ? kSigna4HeaderBytes : static_cast<std::uint64_t>(std::max(0, slice->GetSliceOffset()));
    const std::string reason = CheckStoredDataLength(name, offset + sliceBytes);
    if (!reason.empty())
    {
      return SameFile(name, fileName) ? reason : InDataFile(reason, name);
    }
  }
  return std::string();
}

/** Why a Bruker 2dseq file holds fewer bytes than its visu_pars declares: the reader
 * reads the whole stored data into a buffer before it rescales it. */
std::string
CheckBrukerDataLength(const std::string & fileName, const itk::ImageIOBase & io)
{
  std::string wordType;
  if (!itk::ExposeMetaData(io.GetMetaDataDictionary(), "VisuCoreWordType", wordType))
  {
    return std::string();
  }
  const std::uint64_t wordBytes = wordType == "_8BIT_SGN_INT" || wordType == "_8BIT_UNSGN_INT" ? 1
                                  : wordType == "_16BIT_SGN_INT"                               ? 2
                                  : wordType == "_32BIT_SGN_INT" || wordType == "_32BIT_FLOAT" ? 4
                                                                                               : 0;
  if (wordBytes == 0)
  {
    return std::string(); // the reader refuses it itself
  }
  return CheckStoredDataLength(fileName, io.GetImageSizeInPixels() * io.GetNumberOfComponents() * wordBytes);
}

/** The data file that the Stimulate reader takes for a header: the one its last
 * stimFileName line names, in the header's folder when the name has none, or else the
 * header's name with .sdt added, or put for its extension when that file does not open. */
std::string
StimulateDataFile(const std::string & header)
{
  const std::string key("stimFileName:");
  std::ifstream     in(header);
  std::string       named;
  for (std::string line; std::getline(in, line);)
  {
    const auto at = line.find(key);
    if (at != std::string::npos)
    {
      named = line.substr(at + key.size());
      named.erase(0, std::min(named.size(), named.find_first_not_of(' ')));
    }
  }
  const auto        slash = header.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : header.substr(0, slash);
  if (!named.empty())
  {
    return named.find('/') == std::string::npos ? folder + "/" + named : named;
  }
  if (std::ifstream(header + ".sdt"))
  {
    return header + ".sdt";
  }
  const auto dot = header.find_last_of('.');
  return (dot == std::string::npos || (slash != std::string::npos && dot < slash) ? header : header.substr(0, dot)) +
         ".sdt";
}
} // namespace

std::string
CheckBeforeReading(const std::string & fileName)
{
  // A directory is left to the readers, which refuse it without blocking.
  struct stat status;
  if (stat(fileName.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
  {
    return std::string();
  }
  const std::string notRegular = WhyNotRegular(fileName, "it");
  if (!notRegular.empty())
  {
    return notRegular;
  }
  std::string              reason;
  std::vector<std::string> dataFiles;
  if (IsMetaImageName(fileName))
  {
    const MetaImageHeader header = ReadMetaImageHeader(fileName);
    reason = header.reason;
    dataFiles = header.dataFiles;
  }
  else
  {
    dataFiles = NrrdDataFiles(fileName, reason);
  }
  if (!reason.empty())
  {
    return reason;
  }
  for (const auto & name : dataFiles)
  {
    const std::string bad = WhyNotRegular(name, "its data file " + name);
    if (!bad.empty())
    {
      return bad;
    }
  }
  for (const auto check : { CheckPngChunks, CheckTiffDirectories, CheckDicomNesting })
  {
    const std::string found = check(fileName);
    if (!found.empty())
    {
      return found;
    }
  }
  return std::string();
}

std::uint64_t
PhysicalMemoryBytes()
{
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageBytes = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageBytes <= 0)
  {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes);
}

std::string
CheckDeclaredImage(const itk::ImageIOBase & io)
{
  if (io.GetComponentType() == itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE)
  {
    return std::string(); // the reader refuses it itself
  }
  if (io.GetNumberOfComponents() == 0)
  {
    return "its header declares pixels of no components";
  }
  long double bytes = static_cast<long double>(io.GetNumberOfComponents()) * io.GetComponentSize();
  for (unsigned int d = 0; d < io.GetNumberOfDimensions(); ++d)
  {
    if (io.GetDimensions(d) == 0)
    {
      return "its header declares an image without pixels";
    }
    bytes *= io.GetDimensions(d);
  }
  // ITK's NRRD library is built without bzip2: it would fail only after allocating the image.
  const std::string encoding =
    std::string(io.GetNameOfClass()) == "NrrdImageIO" ? NrrdEncoding(io.GetFileName()) : std::string();
  if (encoding == "bzip2" || encoding == "bz2")
  {
    return "its data is compressed with bzip2, which ITK's NRRD reader cannot inflate";
  }
  const std::uint64_t memory = PhysicalMemoryBytes();
  if (bytes > static_cast<long double>(memory))
  {
    std::ostringstream reason;
    reason.precision(0);
    reason << "its header declares " << std::fixed << bytes << " bytes of image data, more than the " << memory
           << " bytes of this machine's memory";
    return reason.str();
  }
  return std::string();
}

namespace
{
/** Closes an HDF5 identifier with the function for its kind. */
class Hdf5Id
{
public:
  Hdf5Id(hid_t id, herr_t (*close)(hid_t))
    : m_Id(id)
    , m_Close(close)
  {}
  ~Hdf5Id()
  {
    if (m_Id >= 0)
    {
      m_Close(m_Id);
    }
  }
  Hdf5Id(const Hdf5Id &) = delete;
  Hdf5Id &
  operator=(const Hdf5Id &) = delete;
  hid_t
  Get() const
  {
    return m_Id;
  }

private:
  hid_t m_Id;
  herr_t (*m_Close)(hid_t);
};

/** The path of the dataset that holds an HDF5 file's image, as ITK's HDF5 reader finds
 * it (the first group under /ITKImage) or as MINC 2 keeps it; empty when there is none. */
std::string
Hdf5ImageDataset(hid_t file, bool minc)
{
  if (minc)
  {
    return "/minc-2.0/image/0/image";
  }
  const Hdf5Id group(H5Gopen2(file, "/ITKImage", H5P_DEFAULT), H5Gclose);
  if (group.Get() < 0)
  {
    return std::string();
  }
  const ssize_t length = H5Lget_name_by_idx(group.Get(), ".", H5_INDEX_NAME, H5_ITER_INC, 0, nullptr, 0, H5P_DEFAULT);
  if (length <= 0 || length > 4096)
  {
    return std::string();
  }
  std::string name(static_cast<std::size_t>(length) + 1, '\0');
  if (H5Lget_name_by_idx(group.Get(), ".", H5_INDEX_NAME, H5_ITER_INC, 0, name.data(), name.size(), H5P_DEFAULT) !=
      length)
  {
    return std::string();
  }
  name.resize(static_cast<std::size_t>(length));
  return "/ITKImage/" + name + "/VoxelData";
}

// HDF5 gives its fill value for every part of a dataset its writer never stored: a file
// of a few kilobytes can declare gigabytes of it. The image must be in the file.
std::string
CheckHdf5ImageStored(const std::string & fileName, bool minc)
{
  // The readers report a file that cannot be opened or has no image; HDF5 must not print.
  H5E_auto2_t printer = nullptr;
  void *      printerData = nullptr;
  H5Eget_auto2(H5E_DEFAULT, &printer, &printerData);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  std::string reason;
  {
    const Hdf5Id      file(H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    const std::string path = file.Get() < 0 ? std::string() : Hdf5ImageDataset(file.Get(), minc);
    const Hdf5Id      data(path.empty() ? -1 : H5Dopen2(file.Get(), path.c_str(), H5P_DEFAULT), H5Dclose);
    const Hdf5Id       creation(data.Get() < 0 ? -1 : H5Dget_create_plist(data.Get()), H5Pclose);
    const Hdf5Id       space(data.Get() < 0 ? -1 : H5Dget_space(data.Get()), H5Sclose);
    const int          rank = space.Get() < 0 ? -1 : H5Sget_simple_extent_ndims(space.Get());
    constexpr int      kMaxRank = 32;
    hsize_t            dims[kMaxRank];
    hsize_t            chunk[kMaxRank];
    // Its status tells a compressed dataset from a partly stored one no better than by size:
    // the chunks stored are counted.
    if (creation.Get() >= 0 && rank > 0 && rank <= kMaxRank && H5Sget_simple_extent_dims(space.Get(), dims, nullptr) == rank)
    {
      const H5D_layout_t layout = H5Pget_layout(creation.Get());
      // HDF5 would read what other files, named in this one, hold, or its fill value.
      if (layout == H5D_VIRTUAL || H5Pget_external_count(creation.Get()) > 0)
      {
        reason = "its image data is kept in other files, which are not read";
      }
      hsize_t            stored = 0;
      hsize_t            needed = 1;
      bool               known = false;
      if (layout == H5D_CHUNKED && H5Pget_chunk(creation.Get(), rank, chunk) == rank &&
          H5Dget_num_chunks(data.Get(), space.Get(), &stored) >= 0)
      {
        known = true;
        for (int d = 0; d < rank; ++d)
        {
          needed *= chunk[d] == 0 ? 1 : (dims[d] + chunk[d] - 1) / chunk[d];
        }
      }
      else if (layout == H5D_CONTIGUOUS)
      {
        known = true;
        stored = H5Dget_storage_size(data.Get()) > 0 ? 1 : 0;
      }
      if (reason.empty() && known && stored == 0)
      {
        reason = "its image data was never stored in it";
      }
      else if (reason.empty() && known && stored < needed)
      {
        reason = "it holds only part of its image data";
      }
    }
  }
  H5Eset_auto2(H5E_DEFAULT, printer, printerData);
  return reason;
}
} // namespace

std::string
CheckReadImageFile(const std::string & fileName, const itk::ImageIOBase & io)
{
  const std::uint64_t declared = io.GetImageSizeInBytes();
  if (IsMetaImageName(fileName))
  {
    return CheckMetaImageDataLength(fileName, declared, io.GetImageSizeInPixels() * io.GetNumberOfComponents());
  }
  // Formats stored uncompressed after a header of known length, whose readers take a
  // short file silently.
  const std::string format = io.GetNameOfClass();
  if (format == "GiplImageIO")
  {
    return CheckImageDataLength(fileName, 256 + declared, true);
  }
  if (format == "BioRadImageIO")
  {
    return CheckImageDataLength(fileName, 76 + declared, true);
  }
  if (format == "MRCImageIO")
  {
    const std::uint64_t offset = MrcDataOffset(fileName);
    return offset == 0 ? std::string() : CheckImageDataLength(fileName, offset + declared, true);
  }
  if (format == "VTKImageIO")
  {
    return CheckVtkDataLength(fileName, io);
  }
  if (format == "BMPImageIO")
  {
    return CheckBmpDataLength(fileName);
  }
  if (format == "JPEGImageIO")
  {
    return CheckJpegEnd(fileName);
  }
  if (format == "TIFFImageIO" || format == "LSMImageIO")
  {
    return CheckTiffData(fileName);
  }
  if (format == "GE4ImageIO" || format == "GE5ImageIO")
  {
    return CheckGESeriesLength(fileName, io, format == "GE4ImageIO");
  }
  if (format == "Bruker2dseqImageIO")
  {
    return CheckBrukerDataLength(fileName, io);
  }
  if (format == "JPEG2000ImageIO")
  {
    return CheckJpeg2000Tiles(fileName, 0);
  }
  if (format == "GDCMImageIO")
  {
    return CheckDicomPixelData(fileName);
  }
  if (format == "NrrdImageIO")
  {
    return CheckNrrdCompressedLength(fileName, io);
  }
  if (format == "HDF5ImageIO" || format == "MINCImageIO")
  {
    // MINC 1 is netCDF, whose library reads the part of a variable a file lacks as zeros.
    std::uint64_t begin = 0;
    std::uint64_t bytes = 0;
    if (format == "MINCImageIO" && NetcdfImageExtent(fileName, begin, bytes))
    {
      return CheckStoredDataLength(fileName, begin > UINT64_MAX - bytes ? UINT64_MAX : begin + bytes);
    }
    return CheckHdf5ImageStored(fileName, format == "MINCImageIO");
  }
  if (format == "StimulateImageIO")
  {
    const std::string data = StimulateDataFile(fileName);
    return InDataFile(CheckStoredDataLength(data, io.GetImageSizeInBytes()), data);
  }
  const std::string pairData = format == "NiftiImageIO" ? PairedDataFile(fileName) : std::string();
  if (!pairData.empty())
  {
    return CheckPairDataLength(io, pairData);
  }
  const bool raw = EndsWith(fileName, ".nii");
  if (!raw && !EndsWith(fileName, ".nii.gz"))
  {
    return std::string();
  }
  return CheckNiftiDataLength(fileName, fileName, io, raw);
}

void
RaiseReadFailure(const itk::LightObject & source, const char * what, const std::string & reason)
{
  if (reason.empty())
  {
    return;
  }
  std::ostringstream description;
  description << "ITK ERROR: " << source.GetNameOfClass() << "(" << &source << "): " << what << ": " << reason;
  throw itk::ExceptionObject("Utilities/quarnReadChecks", __LINE__, description.str(), "unknown");
}

void
ReportReadFailure(const itk::ExceptionObject & error, const std::string & fileName)
{
  std::cerr << "Exception caught during reference file reading " << std::endl;
  std::cerr << error << " file " << fileName << std::endl;
}

bool
CheckFileBeforeReading(const std::string & fileName)
{
  if (fileName.size() < 3 || access(fileName.c_str(), R_OK) != 0)
  {
    return true;
  }
  const auto reader = NewWithoutThreadPool<itk::ImageFileReader<itk::Image<float, 2>>>();
  try
  {
    RaiseReadFailure(*reader, "The file cannot be read", CheckBeforeReading(fileName));
  }
  catch (const itk::ExceptionObject & error)
  {
    ReportReadFailure(error, fileName);
    return false;
  }
  return true;
}

namespace
{
/** The reader whose name and address the reports of a probe carry. */
itk::LightObject::Pointer
ProbeSource()
{
  return NewWithoutThreadPool<itk::ImageFileReader<itk::Image<float, 2>>>().GetPointer();
}
} // namespace

std::string
CheckNiftiDataFile(const std::string & fileName, const itk::ImageIOBase & io)
{
  if (std::string(io.GetNameOfClass()) != "NiftiImageIO")
  {
    return std::string();
  }
  std::string uncompressed;
  if (EndsWith(fileName, ".nii.gz"))
  {
    uncompressed = fileName.substr(0, fileName.size() - 3);
  }
  else if (EndsWith(fileName, ".hdr.gz") || EndsWith(fileName, ".img.gz"))
  {
    uncompressed = fileName.substr(0, fileName.size() - 7) + ".img";
  }
  struct stat status;
  if (uncompressed.empty() || lstat(uncompressed.c_str(), &status) != 0)
  {
    return std::string();
  }
  return "the NIfTI library would take its voxels from the file " + uncompressed + " beside it";
}

std::string
CheckScalarPixels(const itk::ImageIOBase & io)
{
  const auto pixel = io.GetPixelType();
  const bool colour = pixel == itk::IOPixelEnum::RGB || pixel == itk::IOPixelEnum::RGBA;
  if (colour || (pixel == itk::IOPixelEnum::SCALAR && io.GetNumberOfComponents() == 1))
  {
    return std::string();
  }
  std::ostringstream reason;
  reason << "its pixels are of type " << itk::ImageIOBase::GetPixelTypeAsString(pixel) << " with "
         << io.GetNumberOfComponents() << " components, where one scalar value is read";
  return reason.str();
}

int
ReaderDimension(const std::string & fileName)
{
  const auto        source = ProbeSource();
  const std::string answer = RunInChild(
    *source,
    [&] {
      // The IO object's initial dimension: no file name is set and no header is read.
      const auto io = itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::FileModeEnum::ReadMode);
      return io.IsNull() ? std::string() : std::to_string(io->GetNumberOfDimensions());
    },
    HeaderBudget(fileName));
  return answer.empty() ? -1 : std::stoi(answer);
}

ReaderMessageWatch::ReaderMessageWatch()
  : m_Tee(std::cerr.rdbuf())
  , m_Stream(&m_Tee)
  , m_Previous(std::cerr.rdbuf(&m_Tee))
  , m_JpegDamageBefore(JpegDamageWarnings())
{
  gdcm::Trace::SetWarningStream(m_Stream);
}

ReaderMessageWatch::~ReaderMessageWatch()
{
  gdcm::Trace::SetWarningStream(std::cerr);
  std::cerr.rdbuf(m_Previous);
  std::cerr << std::flush;
}

std::string
ReaderMessageWatch::Damage() const
{
  const auto saw = [this](const char * text) { return m_Tee.m_Seen.find(text) != std::string::npos; };
  if (saw("Incomplete Pixel Data"))
  {
    return "its pixel data is incomplete";
  }
  if (saw("Uncompress failed") || saw("MET_UncompressStream: ERROR"))
  {
    return "its compressed data does not inflate";
  }
  if (saw("data not read completely") || saw("file stream is fail after read"))
  {
    return "its data could not be read completely";
  }
  if (saw("Requesting too much data. Truncating result"))
  {
    return "its pixel data holds fewer bytes than its rows, columns and frames need";
  }
  if (saw("cannot open slice"))
  {
    return "a data file it names cannot be opened";
  }
  if (JpegDamageWarnings() != m_JpegDamageBefore)
  {
    return "its JPEG data ends early or is corrupt";
  }
  return std::string();
}

ReaderMessageWatch::Tee::int_type
ReaderMessageWatch::Tee::overflow(int_type c)
{
  if (traits_type::eq_int_type(c, traits_type::eof()))
  {
    return traits_type::not_eof(c);
  }
  const char character = traits_type::to_char_type(c);
  Note(&character, 1);
  return m_Target->sputc(character);
}

std::streamsize
ReaderMessageWatch::Tee::xsputn(const char * s, std::streamsize n)
{
  Note(s, n);
  return m_Target->sputn(s, n);
}

void
ReaderMessageWatch::Tee::Note(const char * s, std::streamsize n)
{
  // The messages looked for come early; a reader that prints on and on is not kept.
  if (m_Seen.size() < (1u << 20))
  {
    m_Seen.append(s, static_cast<std::size_t>(n));
  }
}

int
ReaderMessageWatch::Tee::sync()
{
  return m_Target->pubsync();
}

} // namespace Quarn
