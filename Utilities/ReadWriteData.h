#ifndef ReadWriteData_h
#define ReadWriteData_h

#include "quarnImageIORegistration.h"
#include "quarnMincWorld.h"
#include "quarnNiftiVoxels.h"
#include "quarnReadChecks.h"
#include "quarnTiffDirectories.h"
#include "quarnTiffPages.h"
#include "quarnFileDescriptor.h"
#include "quarnReadInChild.h"
#include "quarnWriteChecks.h"

#include "itkCastImageFilter.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkSmartPointer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

/** True when the name has pointer form: it begins with "0x", or it is exactly
 * 16 hexadecimal digits. Such a name denotes an in-memory image only when it
 * is registered in the hand-over table. */
bool
FileIsPointer(const char * name);

/** True when the path exists and this process may read it. */
bool
QUARNFileExists(const std::string & path);

namespace Quarn
{

/** Slots through which an in-process caller hands images to a tool and takes
 * them back. The caller owns each slot and keeps it alive while registered.
 * A name is never read as an address: only registered handles are looked up. */
class ImageHandleTable
{
public:
  static ImageHandleTable &
  Instance();

  template <typename TImage>
  bool
  Register(const std::string & handle, itk::SmartPointer<TImage> & slot)
  {
    if (!FileIsPointer(handle.c_str()))
    {
      return false;
    }
    const std::lock_guard<std::mutex> lock(m_Mutex);
    m_Entries.insert_or_assign(handle, Entry{ std::type_index(typeid(TImage)), &slot });
    return true;
  }

  void
  Unregister(const std::string & handle);

  /** Reads the slot's image under the table's lock, holding a reference to it. */
  template <typename TImage>
  bool
  Get(const std::string & handle, itk::SmartPointer<TImage> & image)
  {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Entries.find(handle);
    if (it == m_Entries.end() || it->second.type != std::type_index(typeid(TImage)))
    {
      return false;
    }
    image = *static_cast<itk::SmartPointer<TImage> *>(it->second.slot);
    return true;
  }

  /** Stores the image into the slot under the table's lock. */
  template <typename TImage>
  bool
  Put(const std::string & handle, const itk::SmartPointer<TImage> & image)
  {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Entries.find(handle);
    if (it == m_Entries.end() || it->second.type != std::type_index(typeid(TImage)))
    {
      return false;
    }
    *static_cast<itk::SmartPointer<TImage> *>(it->second.slot) = image;
    return true;
  }

private:
  ImageHandleTable() = default;

  struct Entry
  {
    std::type_index type;
    void *          slot;
  };

  std::mutex                    m_Mutex;
  std::map<std::string, Entry> m_Entries;
};

template <typename TImage>
bool
RegisterImageHandle(const std::string & handle, itk::SmartPointer<TImage> & slot)
{
  return ImageHandleTable::Instance().Register(handle, slot);
}

void
UnregisterImageHandle(const std::string & handle);

/** A new image with the information and dictionary of the reader's output, its
 * buffer allocated: what the project's own reads fill in place of the reader. */
template <typename TImage>
itk::SmartPointer<TImage>
AllocateLike(const TImage & information)
{
  auto image = TImage::New();
  image->CopyInformation(&information);
  image->SetRegions(information.GetLargestPossibleRegion());
  image->Allocate();
  image->SetMetaDataDictionary(information.GetMetaDataDictionary());
  return image;
}

/** The image of a TIFF file whose pages ITK 5.2's TIFF reader reads wrong (tiled, or of
 * 32-bit integers: NeedsOwnTiffRead), read through the TIFF library's tile and strip
 * functions with the geometry the reader found; empty for other files. */
template <typename TImage>
itk::SmartPointer<TImage>
ReadTiffImage(const itk::ImageFileReader<TImage> & reader, const itk::ImageIOBase & io, const std::string & fileName)
{
  using PixelType = typename TImage::PixelType;
  if constexpr (!std::is_arithmetic<PixelType>::value)
  {
    return nullptr;
  }
  else
  {
    if (std::string(io.GetNameOfClass()) != "TIFFImageIO" || !NeedsOwnTiffRead(fileName))
    {
      return nullptr;
    }
    const TImage & information = *reader.GetOutput();
    auto           image = AllocateLike(information);
    const auto          size = information.GetLargestPossibleRegion().GetSize();
    const std::uint64_t width = size[0];
    const std::uint64_t height = TImage::ImageDimension > 1 ? size[1] : 1;
    std::uint64_t       pages = 1;
    for (unsigned int d = 2; d < TImage::ImageDimension; ++d)
    {
      pages *= size[d];
    }
    PixelType * pixels = image->GetBufferPointer();
    RaiseReadFailure(reader, "The file is damaged",
                     ReadTiffPages(fileName, pages, width, height, [pixels, width](std::uint64_t at, const double * values) {
                       std::transform(values, values + width, pixels + at, [](double v) { return static_cast<PixelType>(v); });
                     }));
    return image;
  }
}

/** Fills the image of the reader, whose information is read, from the file: plain
 * NIfTI voxels and the TIFF pages ITK's reader reads wrong by the project's own reads,
 * everything else by the reader. */
template <typename TImage>
itk::SmartPointer<TImage>
ReadPixels(itk::ImageFileReader<TImage> & reader, const std::string & fileName)
{
  const itk::ImageIOBase &  io = *reader.GetImageIO();
  itk::SmartPointer<TImage> image;
  bool                      readPlain = false;
  if constexpr (std::is_arithmetic_v<typename TImage::PixelType>)
  {
    // ITK's NIfTI reader reads row by row, or inflates the whole data, into a buffer of
    // its own; plain voxels are read in large reads, or inflated, straight into the image.
    NiftiStorage plain;
    readPlain = PlainNiftiStorage(fileName, io, plain);
    if (readPlain)
    {
      image = AllocateLike(*reader.GetOutput());
      RaiseReadFailure(reader, "The file is damaged",
                       ReadNiftiVoxels(fileName, io, image->GetBufferPointer(),
                                       image->GetLargestPossibleRegion().GetNumberOfPixels()));
    }
  }
  if (!readPlain && (image = ReadTiffImage(reader, io, fileName)).IsNull())
  {
    RaiseReadFailure(reader, "The file cannot be read", CheckNiftiDataFile(fileName, io));
    reader.Update();
    image = reader.GetOutput();
  }
  image->DisconnectPipeline();
  return image;
}

/** Reads the file's image information into the reader, refusing what must not reach
 * a reader and images that cannot be held. */
template <typename TImage>
void
ReadInformation(itk::ImageFileReader<TImage> & reader, const std::string & fileName)
{
  // Before any reader opens the file: a FIFO or a looping TIFF chain would hold it for ever.
  RaiseReadFailure(reader, "The file cannot be read", CheckBeforeReading(fileName));
  reader.UpdateOutputInformation();
  RaiseReadFailure(reader, "The file cannot be read", CheckDeclaredImage(*reader.GetImageIO()));
}

/** What a caller needs of a file's pixels beyond a readable image. */
enum class PixelRequirement
{
  Any,
  OneScalarValue // not vectors, tensors, complex values or frames folded into one value
};

/** What the header of an image file gives for reading its pixels. */
struct ImageFileLayout
{
  std::uint64_t elements{ 0 };      // pixels of the image read
  std::uint64_t fileDataBytes{ 0 }; // of the file's data, as stored
  std::string   ioClass;
};

/** The layout a reading child sent, for pixels of pixelBytes each; throws
 * std::out_of_range when it is not one. */
ImageFileLayout
DecodeLayout(const std::string & bytes, std::size_t pixelBytes);

/** How a reading child's answer hands the pixels over. */
enum class PixelHandOver : char
{
  MemoryFile = 'M',    // read into the shared memory file
  PlainNiftiFile = 'N' // the parent's own read takes them from the file, as the storage sent says
};

/** The storage of an uncompressed NIfTI file, sent by a reading child. */
void
PutNiftiStorage(ByteWriter & writer, const NiftiStorage & storage);

/** The storage a reading child sent; throws std::out_of_range when it is not sound. */
NiftiStorage
GetNiftiStorage(ByteReader & reader);

/** Appends the image's geometry and the dictionary to a reading child's answer. */
template <typename TImage>
void
PutImageGeometry(ByteWriter & answer, const TImage & image, const itk::MetaDataDictionary & dictionary)
{
  const auto & region = image.GetLargestPossibleRegion();
  for (unsigned int d = 0; d < TImage::ImageDimension; ++d)
  {
    answer.Put<std::int64_t>(region.GetIndex(d));
    answer.Put<std::uint64_t>(region.GetSize(d));
    answer.Put<double>(image.GetSpacing()[d]);
    answer.Put<double>(image.GetOrigin()[d]);
    for (unsigned int column = 0; column < TImage::ImageDimension; ++column)
    {
      answer.Put<double>(image.GetDirection()[d][column]);
    }
  }
  PutDictionary(answer, dictionary);
}

/** In a reading child: the layout of the file's image, its header read into the reader. */
template <typename TImage>
std::string
ReadLayoutHere(itk::ImageFileReader<TImage> & reader, const std::string & fileName, PixelRequirement requirement)
{
  ReadInformation(reader, fileName);
  if (requirement == PixelRequirement::OneScalarValue)
  {
    RaiseReadFailure(*reader.GetImageIO(), "The file does not hold a scalar image",
                     CheckScalarPixels(*reader.GetImageIO()));
  }
  ByteWriter answer;
  answer.Put<std::uint64_t>(reader.GetOutput()->GetLargestPossibleRegion().GetNumberOfPixels());
  answer.Put<std::uint64_t>(reader.GetImageIO()->GetImageSizeInBytes());
  answer.PutText(reader.GetImageIO()->GetNameOfClass());
  return answer.m_Bytes;
}

/** In a reading child: the layout of the file's image. */
template <typename TImage>
std::string
ReadLayoutInChild(itk::ImageFileReader<TImage> & reader, const std::string & fileName, PixelRequirement requirement)
{
  const ReaderMessageWatch messages;
  return ReadLayoutHere(reader, fileName, requirement);
}

/** In a reading child, the reader's information read: reads the file's image into the
 * shared pixels of the layout's size, and answers with the image's geometry and
 * dictionary. */
template <typename TImage>
std::string
FillPixelsInChild(itk::ImageFileReader<TImage> & reader, const std::string & fileName,
                  const ReaderMessageWatch & messages, typename TImage::PixelType * pixels, std::uint64_t elements)
{
  using PixelType = typename TImage::PixelType;
  const itk::ImageIOBase & io = *reader.GetImageIO();
  // Cut files that the readers pass silently are reported as read errors, before a
  // reader reads past the end.
  RaiseReadFailure(reader, "The file is damaged", CheckReadImageFile(fileName, io));
  MappedPixelContainer<PixelType>::ClaimNextAllocation(pixels, elements);
  // The reader's output was made before the claim: a container made now is the one
  // that takes the shared pixels, so the reader fills them without a copy.
  reader.GetOutput()->SetPixelContainer(itk::ImportImageContainer<itk::SizeValueType, PixelType>::New());
  const auto image = ReadPixels(reader, fileName);
  // Cut files that the readers pass silently are reported as read errors.
  RaiseReadFailure(reader, "The file is damaged", messages.Damage());
  KeepLeadingDirection(*image, io);
  if (IsMincImageIO(io))
  {
    MirrorWorldXY(*image);
  }
  if (image->GetBufferPointer() != pixels)
  {
    std::copy_n(image->GetBufferPointer(), elements, pixels);
  }

  ByteWriter answer;
  PutImageGeometry(answer, *image, image->GetMetaDataDictionary());
  return answer.m_Bytes;
}

/** In a reading child, the reader's information read from an uncompressed NIfTI file
 * whose voxels the project's own read takes: answers with their storage and the
 * image's geometry and dictionary, for the parent to read them itself. */
template <typename TImage>
std::string
DescribePlainNiftiInChild(itk::ImageFileReader<TImage> & reader, const std::string & fileName,
                          const ReaderMessageWatch & messages, const NiftiStorage & storage)
{
  const itk::ImageIOBase & io = *reader.GetImageIO();
  RaiseReadFailure(reader, "The file is damaged", CheckReadImageFile(fileName, io));
  RaiseReadFailure(reader, "The file is damaged", messages.Damage());
  const TImage & information = *reader.GetOutput();
  auto           image = TImage::New();
  image->CopyInformation(&information);
  image->SetRegions(information.GetLargestPossibleRegion());
  KeepLeadingDirection(*image, io);
  ByteWriter answer;
  answer.Put<char>(static_cast<char>(PixelHandOver::PlainNiftiFile));
  PutNiftiStorage(answer, storage);
  PutImageGeometry(answer, *image, information.GetMetaDataDictionary());
  return answer.m_Bytes;
}

/** In a reading child: reads the file's image into the shared mapping pixels of the
 * layout's size, and answers as FillPixelsInChild. */
template <typename TImage>
std::string
ReadImageInChild(itk::ImageFileReader<TImage> & reader, const std::string & fileName,
                 typename TImage::PixelType * pixels, std::uint64_t elements)
{
  const ReaderMessageWatch messages;
  ReadInformation(reader, fileName);
  if (reader.GetOutput()->GetLargestPossibleRegion().GetNumberOfPixels() != elements)
  {
    RaiseReadFailure(reader, "The file cannot be read", "it changed while it was read");
  }
  return FillPixelsInChild(reader, fileName, messages, pixels, elements);
}

/** In a reading child: the header, reported to the parent for the budget of the pixels;
 * then the pixels, into the shared memory file sized here to hold them. Answers with
 * how the pixels are handed over, then as FillPixelsInChild; or with nothing when the
 * memory file cannot hold the pixels (ulimit -f bounds it), which the parent then maps
 * itself. The voxels of an uncompressed NIfTI file are left to the parent's own read
 * (DescribePlainNiftiInChild): read straight into its buffer, they need no mapping. */
template <typename TImage>
std::string
ReadWholeImageInChild(itk::ImageFileReader<TImage> & reader, const std::string & fileName,
                      PixelRequirement requirement, int memory)
{
  using PixelType = typename TImage::PixelType;
  const ReaderMessageWatch messages;
  const std::string        layoutBytes = ReadLayoutHere(reader, fileName, requirement);
  const ImageFileLayout    layout = DecodeLayout(layoutBytes, sizeof(PixelType));
  const std::size_t        bytes = layout.elements * sizeof(PixelType);
  ReportProgress(layoutBytes, PixelBudget(fileName, layout.ioClass, bytes, layout.fileDataBytes), bytes);
  if constexpr (std::is_arithmetic_v<PixelType>)
  {
    NiftiStorage storage;
    if (PlainNiftiStorage(fileName, *reader.GetImageIO(), storage) && !storage.compressed)
    {
      return DescribePlainNiftiInChild(reader, fileName, messages, storage);
    }
  }
  if (ftruncate(memory, static_cast<off_t>(bytes)) != 0)
  {
    return std::string();
  }
  void * mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, memory, 0);
  if (mapping == MAP_FAILED)
  {
    return std::string();
  }
  return static_cast<char>(PixelHandOver::MemoryFile) +
         FillPixelsInChild(reader, fileName, messages, static_cast<PixelType *>(mapping), layout.elements);
}

/** The image a reading child answered with, over the pixel container that holds what
 * it read. */
template <typename TImage>
itk::SmartPointer<TImage>
ImageFromChild(ByteReader & answer, itk::ImportImageContainer<itk::SizeValueType, typename TImage::PixelType> * pixels)
{
  typename TImage::RegionType    region;
  typename TImage::SpacingType   spacing;
  typename TImage::PointType     origin;
  typename TImage::DirectionType direction;
  for (unsigned int d = 0; d < TImage::ImageDimension; ++d)
  {
    region.SetIndex(d, answer.Get<std::int64_t>());
    region.SetSize(d, answer.Get<std::uint64_t>());
    spacing[d] = answer.Get<double>();
    origin[d] = answer.Get<double>();
    for (unsigned int column = 0; column < TImage::ImageDimension; ++column)
    {
      direction[d][column] = answer.Get<double>();
    }
  }
  auto image = TImage::New();
  image->SetMetaDataDictionary(GetDictionary(answer));
  if (!answer.AtEnd() || region.GetNumberOfPixels() != pixels->Size())
  {
    throw std::out_of_range("inconsistent answer");
  }
  image->SetRegions(region);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->SetDirection(direction);
  image->SetPixelContainer(pixels);
  return image;
}

/** Where the pixels of a read are mapped. */
enum class PixelMapping
{
  SharedWithChild, // zeroed, for a child to fill
  MemoryFile,      // the memory file a child filled
  Private          // for this process's own read
};

/** The pixels of bytes in a new mapping in a container that owns it. The memory file's
 * pages, filled already, are mapped at once: one by one, on first touch, they took a
 * third of the time of filling them. A private mapping is given huge pages where the
 * system grants them on request: a first touch of each small page costs more than the
 * read that fills it. */
template <typename TPixel>
typename MappedPixelContainer<TPixel>::Pointer
MapPixels(const itk::LightObject & source, std::uint64_t elements, PixelMapping kind, int memory = -1)
{
  constexpr std::size_t hugePage = std::size_t{ 1 } << 21;
  std::size_t           bytes = elements * sizeof(TPixel);
  void *                mapping = MAP_FAILED;
  switch (kind)
  {
    case PixelMapping::SharedWithChild:
      mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      break;
    case PixelMapping::MemoryFile:
      mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memory, 0);
      break;
    case PixelMapping::Private:
      // Whole huge pages, which the kernel then aligns.
      bytes = bytes <= SIZE_MAX - hugePage ? (bytes + hugePage - 1) / hugePage * hugePage : bytes;
      mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapping != MAP_FAILED)
      {
        madvise(mapping, bytes, MADV_HUGEPAGE);
      }
      break;
  }
  if (mapping == MAP_FAILED)
  {
    std::ostringstream reason;
    reason << "no memory for its " << bytes << " bytes of pixels";
    RaiseReadFailure(source, "The file cannot be read", reason.str());
  }
  auto pixels = MappedPixelContainer<TPixel>::New();
  pixels->Own(static_cast<TPixel *>(mapping), elements, bytes);
  return pixels;
}

/** The image of an uncompressed NIfTI file whose reading child answered with the
 * storage of its voxels (DescribePlainNiftiInChild): read here by the project's own
 * read, in a few large reads straight into a private buffer. */
template <typename TImage>
itk::SmartPointer<TImage>
ReadPlainNiftiHere(const itk::LightObject & source, const std::string & fileName, ByteReader & answer,
                   std::uint64_t elements)
{
  using PixelType = typename TImage::PixelType;
  if constexpr (std::is_arithmetic_v<PixelType>)
  {
    const NiftiStorage storage = GetNiftiStorage(answer);
    const auto         pixels = MapPixels<PixelType>(source, elements, PixelMapping::Private);
    const auto         image = ImageFromChild<TImage>(answer, pixels);
    RaiseReadFailure(source, "The file is damaged",
                     ReadNiftiVoxels(fileName, storage, pixels->GetImportPointer(), elements));
    return image;
  }
  else
  {
    throw std::out_of_range("no plain voxels");
  }
}

/** Reads the file's image in a child process (RunInChild): its header, then its pixels
 * into a shared memory file the image returned maps, or, for an uncompressed NIfTI
 * file, by the project's own read here. Where the memory file cannot be sized, the
 * pixels are read in a second child into a zeroed shared mapping made here. */
template <typename TImage>
itk::SmartPointer<TImage>
ReadImageFile(itk::ImageFileReader<TImage> & reader, const std::string & fileName,
              PixelRequirement requirement = PixelRequirement::Any)
{
  using PixelType = typename TImage::PixelType;
  const auto damaged = [&reader] {
    RaiseReadFailure(reader, "The file is damaged", "the image library ended without reading it");
  };
  ImageFileLayout layout;
  bool            haveLayout = false;
  {
    const FileDescriptor memory(memfd_create("quarn-pixels", MFD_CLOEXEC));
    if (memory.Get() >= 0)
    {
      const std::string answer = RunInChild(
        reader, [&] { return ReadWholeImageInChild(reader, fileName, requirement, memory.Get()); },
        HeaderBudget(fileName), [&](const std::string & progress) {
          layout = DecodeLayout(progress, sizeof(PixelType));
          haveLayout = true;
          return PixelBudget(fileName, layout.ioClass, layout.elements * sizeof(PixelType), layout.fileDataBytes);
        });
      if (!haveLayout)
      {
        damaged();
      }
      if (!answer.empty())
      {
        try
        {
          ByteReader answerReader(answer);
          const auto handOver = static_cast<PixelHandOver>(answerReader.Get<char>());
          if (handOver == PixelHandOver::PlainNiftiFile)
          {
            return ReadPlainNiftiHere<TImage>(reader, fileName, answerReader, layout.elements);
          }
          struct stat status;
          if (handOver != PixelHandOver::MemoryFile || fstat(memory.Get(), &status) != 0 ||
              static_cast<std::uint64_t>(status.st_size) != layout.elements * sizeof(PixelType))
          {
            damaged();
          }
          return ImageFromChild<TImage>(answerReader,
                                        MapPixels<PixelType>(reader, layout.elements, PixelMapping::MemoryFile, memory.Get()));
        }
        catch (const std::out_of_range &)
        {
          damaged();
        }
      }
    }
  }
  if (!haveLayout)
  {
    const std::string layoutBytes =
      RunInChild(reader, [&] { return ReadLayoutInChild(reader, fileName, requirement); }, HeaderBudget(fileName));
    try
    {
      layout = DecodeLayout(layoutBytes, sizeof(PixelType));
    }
    catch (const std::out_of_range &)
    {
      damaged();
    }
  }
  const auto        pixels = MapPixels<PixelType>(reader, layout.elements, PixelMapping::SharedWithChild);
  const std::string answer =
    RunInChild(reader,
               [&] { return ReadImageInChild(reader, fileName, pixels->GetImportPointer(), layout.elements); },
               PixelBudget(fileName, layout.ioClass, layout.elements * sizeof(PixelType), layout.fileDataBytes));
  try
  {
    ByteReader answerReader(answer);
    return ImageFromChild<TImage>(answerReader, pixels);
  }
  catch (const std::out_of_range &)
  {
    damaged();
  }
  return nullptr;
}

/** Reads an image from a file, or copies it from a registered slot. Reports its own
 * failures on the standard error stream and leaves target empty. */
template <typename TImage>
void
LoadImage(itk::SmartPointer<TImage> & target, const char * name, PixelRequirement requirement = PixelRequirement::Any)
{
  const std::string fileName(name);
  if (fileName.size() < 3)
  {
    target = nullptr;
    return;
  }

  if (FileIsPointer(name))
  {
    itk::SmartPointer<TImage> handed;
    if (ImageHandleTable::Instance().Get(fileName, handed))
    {
      target = nullptr;
      if (handed.IsNull())
      {
        return;
      }
      // The tool works on a copy, never on the caller's image object: never in place,
      // which would take the caller's pixel buffer out of the slot.
      using CasterType = itk::CastImageFilter<TImage, TImage>;
      auto caster = CasterType::New();
      caster->InPlaceOff();
      caster->SetInput(handed);
      caster->UpdateLargestPossibleRegion();
      target = caster->GetOutput();
      return;
    }
  }

  if (!QUARNFileExists(fileName))
  {
    std::cerr << " file " << fileName << " does not exist . " << std::endl;
    target = nullptr;
    return;
  }

  // The reader only reads in children: made without ITK's thread pool, the forks
  // that run it need not stop and restart the pool's threads.
  auto reader = NewWithoutThreadPool<itk::ImageFileReader<TImage>>();
  reader->SetFileName(fileName);
  try
  {
    target = ReadImageFile(*reader, fileName, requirement);
  }
  catch (const itk::ExceptionObject & e)
  {
    ReportReadFailure(e, fileName);
    target = nullptr;
  }
}

/** Writes the image into files under the given name with compression requested:
 * the one step of a write that makes the file(s). Every file the writer opened is
 * closed before it returns. */
template <typename TImage>
void
WriteImageFiles(itk::ImageFileWriter<TImage> * writer, const TImage * image, const std::string & fileName)
{
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->SetUseCompression(true);
  HDF5WriteWatch watch;
  std::string    unfinished;
  try
  {
    writer->Update();
  }
  catch (...)
  {
    watch.FlushOpenedFiles(writer->GetImageIO());
    writer->SetImageIO(nullptr);
    watch.CheckClosed();
    throw;
  }
  unfinished = watch.FlushOpenedFiles(writer->GetImageIO());
  // Releasing the image IO closes what it still holds open (HDF5 does that only then).
  writer->SetImageIO(nullptr);
  watch.CheckClosed();
  if (!unfinished.empty())
  {
    std::ostringstream description;
    description << "ITK ERROR: " << writer->GetNameOfClass() << "(" << writer << "): Cannot write the file "
                << fileName << ": " << unfinished;
    throw itk::ExceptionObject("Utilities/ReadWriteData", __LINE__, description.str(), "unknown");
  }
}

/** Writes an image with compression requested, or stores it into a registered slot.
 * Errors of the writer pass to the caller. A file write is all or nothing: the
 * files are made and checked aside, then moved into place. */
template <typename TImage>
bool
WriteImage(itk::SmartPointer<TImage> image, const char * name)
{
  const std::string fileName(name);
  if (fileName.size() < 3)
  {
    return false;
  }

  if (FileIsPointer(name) && ImageHandleTable::Instance().Put(fileName, image))
  {
    return true;
  }

  image = ImageForWriting(image, fileName);
  using WriterType = itk::ImageFileWriter<TImage>;
  auto writer = WriterType::New();
  writer->SetFileName(fileName);
  if (image.IsNull())
  {
    std::cerr << "Image is nullptr." << std::endl;
    throw std::exception();
  }

  // Some of ITK 5.2's writers (NIfTI, MetaImage, GIPL) only print when the file cannot
  // be created or filled, so the write is checked before and after it is moved in.
  const auto raise = [&](const std::string & reason) {
    std::ostringstream description;
    description << "ITK ERROR: " << writer->GetNameOfClass() << "(" << writer.GetPointer() << "): Cannot write the file "
                << fileName << ": " << reason;
    throw itk::ExceptionObject("Utilities/ReadWriteData", __LINE__, description.str(), "unknown");
  };
  StagedOutput      output(fileName);
  const std::string unready = output.Prepare();
  if (!unready.empty())
  {
    raise(unready);
  }

  // A gzip-compressed file is written uncompressed and checked, then deflated on all
  // cores: the writers compress in one thread.
  const std::string plain = UncompressedName(output.StagedName());
  const std::string written = plain.empty() ? output.StagedName() : plain;
  std::string       incomplete;
  try
  {
    WriteImageFiles(writer.GetPointer(), image.GetPointer(), written);
    incomplete = ForgetWrittenDataPath(written);
    if (plain.empty())
    {
      // The disk takes the files while they are read back.
      output.StartWriteback();
    }
    const auto & region = image->GetLargestPossibleRegion();
    std::vector<itk::SizeValueType> size(region.GetSize().m_InternalArray,
                                         region.GetSize().m_InternalArray + TImage::ImageDimension);
    if (incomplete.empty())
    {
      incomplete = CheckWrittenFile(written, size, region.GetNumberOfPixels() * sizeof(typename TImage::PixelType));
    }
    if (incomplete.empty() && !plain.empty())
    {
      incomplete = CompressWrittenFiles(written);
    }
  }
  catch (itk::ExceptionObject & e)
  {
    // The writer named the staged file; the user knows only the name given.
    std::string         description = e.GetDescription();
    const std::string & staged = output.StagedName();
    for (auto at = description.find(written); !plain.empty() && at != std::string::npos;
         at = description.find(written, at + staged.size()))
    {
      if (description.compare(at, staged.size(), staged) != 0)
      {
        description.replace(at, written.size(), staged);
      }
    }
    e.SetDescription(output.WriterFailure(description));
    throw;
  }
  if (incomplete.empty())
  {
    incomplete = output.Publish();
  }
  if (!incomplete.empty())
  {
    raise(output.WithCause(incomplete));
  }
  return true;
}

} // namespace Quarn

#endif
