#ifndef ReadWriteData_h
#define ReadWriteData_h

#include "quarnImageIORegistration.h"
#include "quarnMincWorld.h"
#include "quarnReadChecks.h"
#include "quarnWriteChecks.h"

#include "itkCastImageFilter.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkSmartPointer.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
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

/** Reads an image from a file, or copies it from a registered slot. Reports its own
 * failures on the standard error stream and leaves target empty. */
template <typename TImage>
void
LoadImage(itk::SmartPointer<TImage> & target, const char * name)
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

  using ReaderType = itk::ImageFileReader<TImage>;
  auto reader = ReaderType::New();
  reader->SetFileName(fileName);
  try
  {
    const ReaderMessageWatch messages;
    // Before any reader opens the file: a FIFO or a looping TIFF chain would hold it for ever.
    RaiseReadFailure(*reader, "The file cannot be read", CheckBeforeReading(fileName));
    reader->UpdateOutputInformation();
    const itk::ImageIOBase & io = *reader->GetImageIO();
    RaiseReadFailure(*reader, "The file cannot be read", CheckDeclaredImage(io));
    reader->Update();
    // Cut files that the readers pass silently are reported as read errors.
    const std::string shortData = CheckReadImageFile(fileName, io);
    RaiseReadFailure(*reader, "The file is damaged", shortData.empty() ? messages.Damage() : shortData);
    target = reader->GetOutput();
    target->DisconnectPipeline();
    KeepLeadingDirection(*target, io);
    if (IsMincImageIO(io))
    {
      MirrorWorldXY(*target);
    }
  }
  catch (const itk::ExceptionObject & e)
  {
    ReportReadFailure(e, fileName);
    target = nullptr;
    return;
  }
}

/** Writes an image with compression requested, or stores it into a registered slot.
 * Errors of the writer pass to the caller. */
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

  // Some of ITK 5.2's writers (NIfTI, MetaImage) only print when the file cannot be
  // created or filled, so the write is checked before and after, and a file it
  // left half-written is removed rather than reported as a success.
  const auto raise = [&](const std::string & reason) {
    std::ostringstream description;
    description << "ITK ERROR: " << writer->GetNameOfClass() << "(" << writer.GetPointer() << "): Cannot write the file "
                << fileName << ": " << reason;
    throw itk::ExceptionObject("Utilities/ReadWriteData", __LINE__, description.str(), "unknown");
  };
  const std::string unwritable = WhyNotWritable(fileName);
  if (!unwritable.empty())
  {
    raise(unwritable);
  }

  const OutputFileGuard guard(fileName);
  std::string           incomplete;
  try
  {
    writer->SetInput(image);
    writer->SetUseCompression(true);
    writer->Update();
    const auto & region = image->GetLargestPossibleRegion();
    std::vector<itk::SizeValueType> size(region.GetSize().m_InternalArray,
                                         region.GetSize().m_InternalArray + TImage::ImageDimension);
    incomplete = CheckWrittenFile(fileName, size, region.GetNumberOfPixels() * sizeof(typename TImage::PixelType));
  }
  catch (...)
  {
    guard.RemoveIfTouched();
    throw;
  }
  if (!incomplete.empty())
  {
    guard.RemoveIfTouched();
    raise(incomplete);
  }
  return true;
}

} // namespace Quarn

#endif
