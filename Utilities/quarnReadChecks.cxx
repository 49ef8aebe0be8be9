#include "quarnReadChecks.h"
#include "quarnWriteChecks.h"

#include "gdcmTrace.h"
#include "itk_zlib.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace Quarn
{

namespace
{
bool
EndsWith(const std::string & text, const std::string & suffix)
{
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace

namespace
{
// Where the data of a NIfTI-1 file ends, from its header (read through zlib,
// which takes plain files as they are); false when the header is not one.
bool
NiftiDataEnd(const std::string & fileName, std::uint64_t & end)
{
  gzFile file = gzopen(fileName.c_str(), "rb");
  if (file == nullptr)
  {
    return false;
  }
  unsigned char header[348];
  const int     got = gzread(file, header, sizeof(header));
  gzclose(file);
  if (got != static_cast<int>(sizeof(header)))
  {
    return false;
  }
  const auto word = [&](int at, int bytes, bool swap) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
    {
      const int from = swap ? at + i : at + bytes - 1 - i;
      value = (value << 8) | header[from];
    }
    return value;
  };
  bool swap = false; // true: big-endian
  if (word(0, 4, false) == 348)
  {
    swap = false;
  }
  else if (word(0, 4, true) == 348)
  {
    swap = true;
  }
  else
  {
    return false;
  }
  const auto  dims = static_cast<std::int16_t>(word(40, 2, swap));
  const auto  bitpix = static_cast<std::int16_t>(word(72, 2, swap));
  std::uint32_t offsetBits = word(108, 4, swap);
  float       offset = 0.0f;
  std::memcpy(&offset, &offsetBits, sizeof(offset));
  if (dims < 1 || dims > 7 || bitpix <= 0 || bitpix % 8 != 0 || !(offset >= 0.0f && offset < 1e12f))
  {
    return false;
  }
  std::uint64_t bytes = static_cast<std::uint64_t>(bitpix / 8);
  for (int d = 1; d <= dims; ++d)
  {
    const auto n = static_cast<std::int16_t>(word(40 + 2 * d, 2, swap));
    if (n < 1)
    {
      return false;
    }
    if (bytes > (std::uint64_t{ 1 } << 48) / static_cast<std::uint64_t>(n))
    {
      return false;
    }
    bytes *= static_cast<std::uint64_t>(n);
  }
  end = static_cast<std::uint64_t>(offset) + bytes;
  return true;
}

// Why a MetaImage file (.mha, or .mhd with its data file) holds fewer data bytes
// than its header gives; MetaIO inflates a cut compressed block silently.
std::string
CheckMetaImageDataLength(const std::string & fileName)
{
  std::ifstream in(fileName, std::ios::binary);
  std::string   line;
  std::uint64_t headerBytes = 0;
  bool          compressed = false;
  std::uint64_t compressedSize = 0;
  std::uint64_t pixels = 1;
  std::uint64_t channels = 1;
  std::uint64_t elementBytes = 0;
  std::string   dataFile;
  for (int lines = 0; lines < 200 && std::getline(in, line); ++lines)
  {
    headerBytes += line.size() + 1;
    const auto equals = line.find('=');
    if (equals == std::string::npos)
    {
      return std::string();
    }
    std::istringstream key(line.substr(0, equals));
    std::string        name;
    key >> name;
    std::istringstream value(line.substr(equals + 1));
    if (name == "CompressedData")
    {
      std::string flag;
      value >> flag;
      compressed = (flag == "True" || flag == "true");
    }
    else if (name == "CompressedDataSize")
    {
      value >> compressedSize;
    }
    else if (name == "DimSize")
    {
      std::uint64_t n = 0;
      while (value >> n)
      {
        if (n == 0 || pixels > (std::uint64_t{ 1 } << 48) / n)
        {
          return std::string();
        }
        pixels *= n;
      }
    }
    else if (name == "ElementNumberOfChannels")
    {
      value >> channels;
    }
    else if (name == "ElementType")
    {
      std::string type;
      value >> type;
      static const std::map<std::string, std::uint64_t> sizes = {
        { "MET_UCHAR", 1 }, { "MET_CHAR", 1 },  { "MET_USHORT", 2 }, { "MET_SHORT", 2 },
        { "MET_UINT", 4 },  { "MET_INT", 4 },   { "MET_FLOAT", 4 },  { "MET_DOUBLE", 8 },
      };
      const auto found = sizes.find(type);
      elementBytes = found == sizes.end() ? 0 : found->second;
    }
    else if (name == "ElementDataFile")
    {
      value >> dataFile;
      break;
    }
  }
  if (dataFile.empty() || dataFile == "LIST" || dataFile.find('%') != std::string::npos)
  {
    return std::string();
  }
  const std::uint64_t needed = compressed ? compressedSize : pixels * channels * elementBytes;
  if (needed == 0 || channels == 0)
  {
    return std::string();
  }
  std::string dataPath = fileName;
  if (dataFile != "LOCAL")
  {
    const auto slash = fileName.find_last_of('/');
    dataPath = dataFile[0] == '/' || slash == std::string::npos ? dataFile : fileName.substr(0, slash + 1) + dataFile;
    headerBytes = 0;
  }
  struct stat status;
  if (stat(dataPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
  {
    return std::string();
  }
  const auto fileBytes = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t dataBytes = fileBytes > headerBytes ? fileBytes - headerBytes : 0;
  if (dataBytes < needed)
  {
    std::ostringstream reason;
    reason << "its data holds " << dataBytes << " bytes, fewer than the " << needed << " bytes its header gives";
    return reason.str();
  }
  return std::string();
}
} // namespace

std::string
CheckReadImageFile(const std::string & fileName)
{
  if (EndsWith(fileName, ".mha") || EndsWith(fileName, ".mhd"))
  {
    return CheckMetaImageDataLength(fileName);
  }
  const bool raw = EndsWith(fileName, ".nii");
  if (!raw && !EndsWith(fileName, ".nii.gz"))
  {
    return std::string();
  }
  std::uint64_t end = 0;
  if (!NiftiDataEnd(fileName, end))
  {
    return std::string();
  }
  return CheckImageDataLength(fileName, end, raw);
}


DicomWarningWatch::DicomWarningWatch()
{
  gdcm::Trace::SetWarningStream(m_Warnings);
}

DicomWarningWatch::~DicomWarningWatch()
{
  gdcm::Trace::SetWarningStream(std::cerr);
  std::cerr << m_Warnings.str() << std::flush;
}

bool
DicomWarningWatch::SawIncompletePixelData() const
{
  return m_Warnings.str().find("Incomplete Pixel Data") != std::string::npos;
}

} // namespace Quarn
