#ifndef quarnReadInChild_h
#define quarnReadInChild_h

#include "itkImportImageContainer.h"
#include "itkLightObject.h"
#include "itkMultiThreaderBase.h"
#include "itkMetaDataDictionary.h"
#include "itkObjectFactoryBase.h"
#include "itkVersion.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mman.h>

namespace Quarn
{

/** What a child that reads a user's file may use beyond what it starts with. */
struct ChildBudget
{
  std::uint64_t memoryBytes{ 0 };
  double        seconds{ 0.0 };
};

/** The budget for finding a reader and reading a header: a fixed allowance, with
 * room for readers (DICOM) that take in the whole file already. */
ChildBudget
HeaderBudget(const std::string & fileName);

/** The budget for reading the pixels into a buffer of imageBytes mapped already: the
 * header's and what the format's reader keeps of its own (the file's data, once more
 * inflated); the time for the file and the image. */
ChildBudget
PixelBudget(const std::string & fileName, const std::string & ioClass, std::uint64_t imageBytes,
            std::uint64_t fileDataBytes);

/** Runs body in a forked child under the budget: the image libraries are not safe on
 * damaged files, so whatever they do there leaves this process as it was. Returns what
 * body returned. A child that dies by a signal, runs out of its budget, throws, or
 * leaves without a complete answer raises a read failure from source ("The file is
 * damaged: ..."); an itk::ExceptionObject thrown in the child is raised again here as
 * it was. What the child prints on std::cout and std::cerr is printed here. */
std::string
RunInChild(const itk::LightObject & source, const std::function<std::string()> & body,
           const ChildBudget & budget);

/** Waits for the children whose answers were taken while they were still leaving: a
 * run ends with none of them left. */
void
AwaitLeavingChildren();

/** The budget a child asks for, by what it has learnt so far (a header), in the middle
 * of its work; throws std::out_of_range when that makes no sense. */
using BudgetForProgress = std::function<ChildBudget(const std::string & progress)>;

/** As above; a child that calls ReportProgress runs on under the budget that widen
 * gives for what it reports, its time counted afresh from then. */
std::string
RunInChild(const itk::LightObject & source, const std::function<std::string()> & body,
           const ChildBudget & budget, const BudgetForProgress & widen);

/** In a child of RunInChild: tells the parent what the child has learnt, and takes the
 * budget that gives (the same function as the parent's widen, computed here too) with
 * extraBytes of address space more for what the child maps. */
void
ReportProgress(const std::string & progress, const ChildBudget & budget, std::uint64_t extraBytes);

/** While alive, process objects made are given ITK's platform threader, which starts
 * threads for each parallel step, rather than the pool threader, unless the
 * ITK_GLOBAL_DEFAULT_THREADER variable chooses: for a program of few parallel steps,
 * whose reading children's forks would otherwise stop and restart the pool's threads. */
class PlatformThreaderWhileAlive
{
public:
  PlatformThreaderWhileAlive()
    : m_Previous(itk::MultiThreaderBase::GetGlobalDefaultThreader())
  {
    if (std::getenv("ITK_GLOBAL_DEFAULT_THREADER") == nullptr)
    {
      itk::MultiThreaderBase::SetGlobalDefaultThreader(itk::MultiThreaderBase::ThreaderEnum::Platform);
    }
  }
  ~PlatformThreaderWhileAlive() { itk::MultiThreaderBase::SetGlobalDefaultThreader(m_Previous); }
  PlatformThreaderWhileAlive(const PlatformThreaderWhileAlive &) = delete;
  PlatformThreaderWhileAlive &
  operator=(const PlatformThreaderWhileAlive &) = delete;

private:
  itk::MultiThreaderBase::ThreaderEnum m_Previous;
};

/** A new object made while ITK's default threader is its platform threader: a process
 * object makes the default threader, and the pool threader starts ITK's thread pool,
 * which joins and restarts all its threads around every fork. Objects that only read
 * in children, or only name a failure, need no pool. */
template <typename T>
typename T::Pointer
NewWithoutThreadPool()
{
  using Threaders = itk::MultiThreaderBase;
  const auto previous = Threaders::GetGlobalDefaultThreader();
  Threaders::SetGlobalDefaultThreader(Threaders::ThreaderEnum::Platform);
  typename T::Pointer made = T::New();
  Threaders::SetGlobalDefaultThreader(previous);
  return made;
}

/** Appends values to a message a child sends back. */
class ByteWriter
{
public:
  template <typename T>
  void
  Put(const T & value)
  {
    m_Bytes.append(reinterpret_cast<const char *>(&value), sizeof(T));
  }
  void
  PutText(const std::string & text)
  {
    Put<std::uint64_t>(text.size());
    m_Bytes += text;
  }
  std::string m_Bytes;
};

/** Takes values from such a message in turn; any read past its end throws. */
class ByteReader
{
public:
  explicit ByteReader(const std::string & bytes)
    : m_Bytes(bytes)
  {}
  template <typename T>
  T
  Get()
  {
    T value;
    std::memcpy(&value, Take(sizeof(T)), sizeof(T));
    return value;
  }
  std::string
  GetText()
  {
    const auto size = Get<std::uint64_t>();
    return std::string(Take(size), size);
  }
  bool
  AtEnd() const
  {
    return m_At == m_Bytes.size();
  }

private:
  const char *
  Take(std::uint64_t bytes);

  const std::string & m_Bytes;
  std::size_t         m_At{ 0 };
};

/** The metadata dictionary's entries of the kinds readers make (texts, numbers, arrays
 * of numbers); entries of other kinds are left out. */
void
PutDictionary(ByteWriter & writer, const itk::MetaDataDictionary & dictionary);
itk::MetaDataDictionary
GetDictionary(ByteReader & reader);

/** \class MappedPixelContainer
 * \brief A pixel container over a shared mapping: in the reading child the first
 * allocation of the image's size is the mapping; in the parent the container owns
 * the mapping and unmaps it on release. */
template <typename TElement>
class MappedPixelContainer : public itk::ImportImageContainer<itk::SizeValueType, TElement>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MappedPixelContainer);

  using Self = MappedPixelContainer;
  using Superclass = itk::ImportImageContainer<itk::SizeValueType, TElement>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(MappedPixelContainer, ImportImageContainer);

  /** The next allocation of this many elements, in this process, is the mapping. */
  static void
  ClaimNextAllocation(TElement * mapping, itk::SizeValueType elements)
  {
    Pending() = { mapping, elements };
    static const bool registered = [] {
      auto factory = Factory::New();
      itk::ObjectFactoryBase::RegisterFactory(factory, itk::ObjectFactoryEnums::InsertionPosition::INSERT_AT_FRONT);
      return true;
    }();
    (void)registered;
  }

  /** Holds the mapping of bytes as its elements, and unmaps it when released. */
  void
  Own(TElement * mapping, itk::SizeValueType elements, std::size_t bytes)
  {
    this->SetImportPointer(mapping, elements, false);
    m_Mapping = mapping;
    m_MappingBytes = bytes;
  }

protected:
  MappedPixelContainer() = default;
  ~MappedPixelContainer() override
  {
    if (this->GetImportPointer() != nullptr && this->GetImportPointer() == m_Claimed)
    {
      this->SetImportPointer(nullptr);
    }
    if (m_Mapping != nullptr)
    {
      munmap(m_Mapping, m_MappingBytes);
    }
  }

  TElement *
  AllocateElements(itk::SizeValueType size, bool useDefaultConstructor) const override
  {
    auto & pending = Pending();
    if (pending.mapping != nullptr && size == pending.elements)
    {
      // A fresh mapping is zeroed already; the base class never frees it.
      TElement * mapping = pending.mapping;
      pending = {};
      m_Claimed = mapping;
      return mapping;
    }
    return Superclass::AllocateElements(size, useDefaultConstructor);
  }

  void
  DeallocateManagedMemory() override
  {
    if (this->GetImportPointer() != nullptr && this->GetImportPointer() == m_Claimed)
    {
      this->SetImportPointer(nullptr);
      return;
    }
    Superclass::DeallocateManagedMemory();
  }

private:
  struct Claim
  {
    TElement *         mapping{ nullptr };
    itk::SizeValueType elements{ 0 };
  };

  static Claim &
  Pending()
  {
    static Claim claim;
    return claim;
  }

  class Factory : public itk::ObjectFactoryBase
  {
  public:
    using Self = Factory;
    using Pointer = itk::SmartPointer<Self>;
    itkFactorylessNewMacro(Self);
    itkTypeMacro(Factory, ObjectFactoryBase);
    const char *
    GetITKSourceVersion() const override
    {
      return ITK_SOURCE_VERSION;
    }
    const char *
    GetDescription() const override
    {
      return "Pixel containers over a shared mapping";
    }

  protected:
    Factory()
    {
      // Named in full: Superclass here would be the factory's own.
      this->RegisterOverride(typeid(itk::ImportImageContainer<itk::SizeValueType, TElement>).name(),
                             typeid(MappedPixelContainer).name(),
                             "Pixel container over a shared mapping", true,
                             itk::CreateObjectFunction<MappedPixelContainer>::New());
    }
  };

  mutable TElement * m_Claimed{ nullptr };
  TElement *         m_Mapping{ nullptr };
  std::size_t        m_MappingBytes{ 0 };
};

} // namespace Quarn

#endif
