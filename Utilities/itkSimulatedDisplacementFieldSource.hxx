/*
 * Holds the domain of a random displacement field, gives it to the output image and refuses
 * domains or jobs that cannot be processed. The domain members, set one by one or copied from an
 * image, reach the output in GenerateOutputInformation, which the pipeline runs before
 * GenerateData. Pixel generation is empty here, so a derived source overrides it and calls the
 * verification methods before it draws anything. The memory check adds the job's estimate to what
 * the process holds and compares the sum with limits read from the operating system, all in
 * double.
 */
#ifndef itkSimulatedDisplacementFieldSource_hxx
#define itkSimulatedDisplacementFieldSource_hxx

#include "itkSimulatedDisplacementFieldSource.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

namespace itk
{

template <typename TOutputImage>
SimulatedDisplacementFieldSource<TOutputImage>::SimulatedDisplacementFieldSource()
{
  // Size 0 stands for a domain not set yet, which VerifyDomainIsNotEmpty rejects.
  m_OutputSize.Fill(0);
  m_OutputSpacing.Fill(1.0);
  m_OutputOrigin.Fill(0.0);
  m_OutputDirection.SetIdentity();

  // ITK 5.2 keeps the generator's hash private; its clock seeding hashes the
  // calendar time with the processor time plus a process-wide call count, so two
  // sources made within one clock tick still get different seeds.
  m_RandomNumberGenerator = RandomizerType::New();
  m_RandomNumberGenerator->SetSeed();
}

template <typename TOutputImage>
void
SimulatedDisplacementFieldSource<TOutputImage>::SetDisplacementFieldDomainFromImage(const RealImageType * image)
{
  if (image == nullptr)
  {
    itkExceptionMacro("No image was given to take the displacement field domain from.");
  }
  const DirectionType direction = image->GetDirection();
  // Only the size of the requested region is taken; its start index is not used, and the output's
  // regions start at index 0.
  const SizeType      size = image->GetRequestedRegion().GetSize();
  const SpacingType   spacing = image->GetSpacing();
  const OriginType    origin = image->GetOrigin();

  // Modified is called only on a real change, so that passing the same domain again does not make
  // the pipeline draw a new field.
  if (origin != m_OutputOrigin || spacing != m_OutputSpacing || size != m_OutputSize ||
      direction != m_OutputDirection)
  {
    m_OutputOrigin = origin;
    m_OutputSpacing = spacing;
    m_OutputSize = size;
    m_OutputDirection = direction;
    this->Modified();
  }
}

template <typename TOutputImage>
void
SimulatedDisplacementFieldSource<TOutputImage>::GenerateOutputInformation()
{
  Superclass::GenerateOutputInformation();

  DisplacementFieldType * output = this->GetOutput();
  if (output == nullptr)
  {
    return;
  }
  output->SetRegions(m_OutputSize);
  output->SetSpacing(m_OutputSpacing);
  output->SetOrigin(m_OutputOrigin);
  output->SetDirection(m_OutputDirection);
}

// Replaces the superclass's threaded generation with nothing: the base can be created on its own,
// but allocates and fills no pixels.
template <typename TOutputImage>
void
SimulatedDisplacementFieldSource<TOutputImage>::GenerateData()
{}

template <typename TOutputImage>
void
SimulatedDisplacementFieldSource<TOutputImage>::VerifyDomainIsNotEmpty() const
{
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // One empty axis is enough to throw. Positions are drawn from 0 to size - 1, which for size 0
    // would be a range down to -1.
    if (m_OutputSize[d] == 0)
    {
      itkExceptionMacro("The displacement field domain is empty (size " << m_OutputSize << ").");
    }
  }
}

namespace SimulatedDisplacementFieldSourceMemory
{
/** Resident and virtual size of this process now, in bytes. */
inline void
CurrentUse(double & resident, double & virtualSize)
{
  // Both stay 0 when the file cannot be read, and the check then weighs the job's own need alone.
  resident = 0.0;
  virtualSize = 0.0;
  std::ifstream statm("/proc/self/statm");
  double        pages = 0.0;
  double        residentPages = 0.0;
  if (statm >> pages >> residentPages)
  {
    // The file counts in pages: 25000 resident pages of 4096 bytes are 102400000 bytes.
    const double pageSize = static_cast<double>(sysconf(_SC_PAGE_SIZE));
    virtualSize = pages * pageSize;
    resident = residentPages * pageSize;
  }
}

/** The most resident memory the process may hold: the machine's memory, or less when
 * its control group sets a limit. */
inline double
ResidentLimit()
{
  double limit = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
  std::ifstream groups("/proc/self/cgroup");
  std::string   line;
  while (std::getline(groups, line))
  {
    // The line of the unified cgroup hierarchy starts with 0:: and ends with the group's path, so
    // 0::/a/b leads to /sys/fs/cgroup/a/b/memory.max.
    if (line.rfind("0::", 0) == 0)
    {
      std::ifstream maximum("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
      double        bytes = 0.0;
      // A group without a limit holds the word max here, which does not parse as a number, so the
      // machine's memory stays the limit.
      if (maximum >> bytes && bytes > 0.0)
      {
        limit = std::min(limit, bytes);
      }
    }
  }
  return limit;
}

/** The address-space limit of the process, infinite when none is set. */
inline double
AddressSpaceLimit()
{
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
  {
    return std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(limit.rlim_cur);
}
} // namespace SimulatedDisplacementFieldSourceMemory

template <typename TOutputImage>
void
SimulatedDisplacementFieldSource<TOutputImage>::VerifyMemoryCanBeHeld(const std::string & job,
                                                                      double              resident,
                                                                      double              untouched) const
{
  // A job that cannot be held is refused here rather than left to fail an allocation
  // after minutes, or to be killed by the system.
  namespace Memory = SimulatedDisplacementFieldSourceMemory;
  double heldResident = 0.0;
  double heldVirtual = 0.0;
  Memory::CurrentUse(heldResident, heldVirtual);
  const double residentLimit = Memory::ResidentLimit();
  const double addressLimit = Memory::AddressSpaceLimit();
  // Untouched bytes count only against the address space, since pages never written take no
  // physical memory. A sum equal to its limit still passes.
  const bool   beyondResident = heldResident + resident > residentLimit;
  if (beyondResident || heldVirtual + resident + untouched > addressLimit)
  {
    std::ostringstream message;
    message.precision(3);
    // When both limits are exceeded, the message gives the resident figures.
    message << job << " would need about "
            << (beyondResident ? heldResident + resident : heldVirtual + resident + untouched) / 1e9
            << " GB of memory, more than the " << (beyondResident ? residentLimit : addressLimit) / 1e9
            << " GB this process may use.";
    itkExceptionMacro(<< message.str());
  }
}

template <typename TOutputImage>
double
SimulatedDisplacementFieldSource<TOutputImage>::GetNumberOfDomainVoxels() const
{
  double voxels = 1.0;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    voxels *= static_cast<double>(m_OutputSize[d]);
  }
  // Above 2^53 the count may be rounded, which is close enough for an estimate.
  return voxels;
}

template <typename TOutputImage>
void
SimulatedDisplacementFieldSource<TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  os << indent << "Enforce stationary boundary: " << (m_EnforceStationaryBoundary ? "true" : "false") << std::endl;
  os << indent << "Displacement field domain:" << std::endl;
  os << indent << "  Origin: " << m_OutputOrigin << std::endl;
  os << indent << "  Spacing: " << m_OutputSpacing << std::endl;
  os << indent << "  Size: " << m_OutputSize << std::endl;
  os << indent << "  Direction: " << m_OutputDirection << std::endl;
}

} // end namespace itk

#endif
