/*
 * Holds the non-template parts of image reading and writing: telling handle names from paths, the
 * table of in-memory images, and the messages by which a reading child describes a file to its
 * parent. Decoders throw std::out_of_range on a malformed message, which ReadImageFile turns into
 * a read failure.
 */
#include "ReadWriteData.h"

#include <cctype>
#include <cstring>

bool
FileIsPointer(const char * name)
{
  if (name[0] == '0' && name[1] == 'x')
  {
    return true;
  }
  // An empty name gets here without reading past its end, as the test above stops at the first
  // character.
  if (std::strlen(name) != 16)
  {
    return false;
  }
  for (const char * c = name; *c != '\0'; ++c)
  {
    if (!std::isxdigit(static_cast<unsigned char>(*c)))
    {
      return false;
    }
  }
  return true;
}

bool
QUARNFileExists(const std::string & path)
{
  if (path.empty())
  {
    return false;
  }
  return itksys::SystemTools::FileExists(path);
}

namespace Quarn
{

ImageHandleTable &
ImageHandleTable::Instance()
{
  static ImageHandleTable table;
  return table;
}

void
ImageHandleTable::Unregister(const std::string & handle)
{
  const std::lock_guard<std::mutex> lock(m_Mutex);
  // Drops only the entry; the slot stays the caller's. An unknown handle is ignored.
  m_Entries.erase(handle);
}

void
UnregisterImageHandle(const std::string & handle)
{
  ImageHandleTable::Instance().Unregister(handle);
}

ImageFileLayout
DecodeLayout(const std::string & bytes, std::size_t pixelBytes)
{
  ByteReader      answer(bytes);
  ImageFileLayout layout;
  layout.elements = answer.Get<std::uint64_t>();
  layout.fileDataBytes = answer.Get<std::uint64_t>();
  layout.ioClass = answer.GetText();
  // The bound keeps elements * pixelBytes from wrapping when callers size mappings with it.
  if (!answer.AtEnd() || layout.elements == 0 || layout.elements > SIZE_MAX / pixelBytes)
  {
    throw std::out_of_range("inconsistent answer");
  }
  return layout;
}

// Field order and widths must match GetNiftiStorage. The compressed flag is not sent, as only
// uncompressed files take this path.
void
PutNiftiStorage(ByteWriter & writer, const NiftiStorage & storage)
{
  writer.Put<std::uint64_t>(storage.offset);
  writer.Put<std::int32_t>(static_cast<std::int32_t>(storage.stored));
  writer.Put<std::uint8_t>(storage.swap ? 1 : 0);
  writer.Put<std::int32_t>(static_cast<std::int32_t>(storage.scaledIn));
  writer.Put<double>(storage.slope);
  writer.Put<double>(storage.intercept);
}

NiftiStorage
GetNiftiStorage(ByteReader & reader)
{
  NiftiStorage storage;
  storage.offset = reader.Get<std::uint64_t>();
  storage.stored = static_cast<itk::IOComponentEnum>(reader.Get<std::int32_t>());
  const auto swap = reader.Get<std::uint8_t>();
  storage.swap = swap == 1;
  storage.scaledIn = static_cast<itk::IOComponentEnum>(reader.Get<std::int32_t>());
  storage.slope = reader.Get<double>();
  storage.intercept = reader.Get<double>();
  // The swap byte must be exactly 0 or 1.
  if (swap > 1 || !SoundNiftiStorage(storage))
  {
    throw std::out_of_range("unsound storage");
  }
  return storage;
}

} // namespace Quarn
