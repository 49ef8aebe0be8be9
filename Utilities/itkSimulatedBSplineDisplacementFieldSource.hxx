#ifndef itkSimulatedBSplineDisplacementFieldSource_hxx
#define itkSimulatedBSplineDisplacementFieldSource_hxx

#include "itkSimulatedBSplineDisplacementFieldSource.h"

#include "itkContinuousIndex.h"
#include "itkMultiThreaderBase.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace itk
{

template <typename TOutputImage>
SimulatedBSplineDisplacementFieldSource<TOutputImage>::SimulatedBSplineDisplacementFieldSource()
{
  m_NumberOfControlPoints.Fill(4);
  m_NumberOfFittingLevels.Fill(1);
  m_DisplacementNoiseStandardDeviation.Fill(1.0);
}

template <typename TOutputImage>
void
SimulatedBSplineDisplacementFieldSource<TOutputImage>::GenerateData()
{
  this->VerifyDomainIsNotEmpty();
  this->VerifyFitCanBeHeld();

  auto bspliner = BSplineFilterType::New();
  bspliner->SetEstimateInverse(false);
  bspliner->SetEnforceStationaryBoundary(this->m_EnforceStationaryBoundary);
  bspliner->SetSplineOrder(m_SplineOrder);
  bspliner->SetNumberOfFittingLevels(m_NumberOfFittingLevels);
  bspliner->SetNumberOfControlPoints(m_NumberOfControlPoints);
  bspliner->SetBSplineDomain(this->m_OutputOrigin, this->m_OutputSpacing, this->m_OutputSize, this->m_OutputDirection);

  // ITK 5.2's fitter dereferences the missing point-data container of an empty
  // point set; raise the error it would give instead.
  if (this->m_NumberOfRandomPoints == 0)
  {
    std::ostringstream message;
    message << "ITK ERROR: " << bspliner->GetNameOfClass() << "(" << bspliner.GetPointer() << "): "
            << "No points were found.  Check that one or both inputs (displacement field/point set) are set.";
    throw ExceptionObject(__FILE__, __LINE__, message.str(), ITK_LOCATION);
  }

  auto pointSet = PointSetType::New();
  pointSet->Initialize();

  const DisplacementFieldType * output = this->GetOutput();
  for (SizeValueType i = 0; i < this->m_NumberOfRandomPoints; ++i)
  {
    ContinuousIndex<double, ImageDimension> cidx;
    VectorType                              displacement;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      cidx[d] = this->m_RandomNumberGenerator->GetUniformVariate(0.0, static_cast<double>(this->m_OutputSize[d]) - 1.0);
      const RealType sigma = m_DisplacementNoiseStandardDeviation[d];
      displacement[d] =
        static_cast<typename VectorType::ValueType>(this->m_RandomNumberGenerator->GetNormalVariate(0.0, sigma * sigma));
    }
    typename DisplacementFieldType::PointType physical;
    output->TransformContinuousIndexToPhysicalPoint(cidx, physical);

    typename PointSetType::PointType point;
    point.CastFrom(physical);

    pointSet->SetPoint(i, point);
    pointSet->SetPointData(i, displacement);
  }

  bspliner->SetPointSet(pointSet); // its input 2
  bspliner->Update();

  this->SetNthOutput(0, bspliner->GetOutput());
}

namespace SimulatedBSplineDisplacementFieldSourceMemory
{
/** Resident and virtual size of this process now, in bytes. */
inline void
CurrentUse(double & resident, double & virtualSize)
{
  resident = 0.0;
  virtualSize = 0.0;
  std::ifstream statm("/proc/self/statm");
  double        pages = 0.0;
  double        residentPages = 0.0;
  if (statm >> pages >> residentPages)
  {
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
    if (line.rfind("0::", 0) == 0)
    {
      std::ifstream maximum("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
      double        bytes = 0.0;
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
} // namespace SimulatedBSplineDisplacementFieldSourceMemory

template <typename TOutputImage>
double
SimulatedBSplineDisplacementFieldSource<TOutputImage>::EstimateFitMemory() const
{
  // Peak resident memory of the fit, from the allocations of ITK 5.2's fitter: per
  // work unit a weight and a delta lattice of the finest level (float, 1 + D values
  // per control point); per running thread a copy of the control points while the
  // field is sampled; the control points, their refinement and a copy; the sampled
  // field; and the points, their data and weights in our point set, the fitter's
  // copy (with the domain's border voxels as points when the boundary is stationary)
  // and its two residual lists. Measured as the peak resident size that
  // /usr/bin/time -f %M reports for Warplet runs that write nothing (an output name
  // of one character), against the resident size before the fit plus this figure:
  // with 15 threads (60 work units) the figure is 1.02 to 1.08 times the peak over
  // 2-D 512^2 domains (levels 1-12, control points 4-1000, 10^3 to 10^6 points) and
  // 3-D 64^3 to 256^3 domains (levels 1-7, control points 4-100); with 1 and 4
  // threads 0.98 to 1.33 times.
  double lattice = 1.0;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    if (m_NumberOfFittingLevels[d] == 0 || m_NumberOfControlPoints[d] <= m_SplineOrder)
    {
      return 0.0;
    }
    lattice *= double(m_NumberOfControlPoints[d] - m_SplineOrder) * std::ldexp(1.0, int(m_NumberOfFittingLevels[d]) - 1) +
               double(m_SplineOrder);
  }
  double voxels = 1.0;
  double inner = 1.0;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    voxels *= double(this->m_OutputSize[d]);
    inner *= this->m_OutputSize[d] > 2 ? double(this->m_OutputSize[d] - 2) : 0.0;
  }
  const double points = double(this->m_NumberOfRandomPoints) + (this->m_EnforceStationaryBoundary ? voxels - inner : 0.0);

  const auto   threader = MultiThreaderBase::New();
  const double workUnits = threader->GetNumberOfWorkUnits();
  const double threads = std::min(workUnits, double(threader->GetMaximumNumberOfThreads()));
  constexpr double D = ImageDimension;
  constexpr double valueBytes = sizeof(float);
  return valueBytes * lattice * (workUnits * (1.0 + D) + threads * D + 3.0 * D) + valueBytes * D * voxels +
         points * (6.0 * D * valueBytes + 2.0 * valueBytes);
}

template <typename TOutputImage>
void
SimulatedBSplineDisplacementFieldSource<TOutputImage>::VerifyFitCanBeHeld() const
{
  // The fit counts each axis's control points, (control points - order) doubled per
  // level after the first plus the order, in 32 bits; past that its shifts and sizes
  // are undefined.
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    const uint64_t levels = m_NumberOfFittingLevels[d];
    if (levels > 0 && m_NumberOfControlPoints[d] > m_SplineOrder &&
        (levels > 32 ||
         (uint64_t{ m_NumberOfControlPoints[d] - m_SplineOrder } << (levels - 1)) + m_SplineOrder > UINT32_MAX))
    {
      itkExceptionMacro("The numbers of fitting levels " << m_NumberOfFittingLevels << " and control points "
                                                         << m_NumberOfControlPoints
                                                         << " ask for more B-spline control points per axis than the "
                                                            "fit can count.");
    }
  }

  // A fit that cannot be held is refused here rather than left to fail an allocation
  // after minutes, or to be killed by the system.
  namespace Memory = SimulatedBSplineDisplacementFieldSourceMemory;
  const double fit = this->EstimateFitMemory();
  double       resident = 0.0;
  double       virtualSize = 0.0;
  Memory::CurrentUse(resident, virtualSize);
  // The fitter also allocates, and never touches, a field of the domain's size.
  double voxels = 1.0;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    voxels *= double(this->m_OutputSize[d]);
  }
  const double untouched = sizeof(VectorType) * voxels;
  const double residentLimit = Memory::ResidentLimit();
  const double addressLimit = Memory::AddressSpaceLimit();
  const bool   beyondResident = resident + fit > residentLimit;
  if (beyondResident || virtualSize + fit + untouched > addressLimit)
  {
    std::ostringstream message;
    message.precision(3);
    message << "The B-spline fit of " << this->m_NumberOfRandomPoints << " points with " << m_NumberOfFittingLevels
            << " fitting levels and " << m_NumberOfControlPoints << " control points would need about "
            << (beyondResident ? resident + fit : virtualSize + fit + untouched) / 1e9 << " GB of memory, more than the "
            << (beyondResident ? residentLimit : addressLimit) / 1e9 << " GB this process may use.";
    itkExceptionMacro(<< message.str());
  }
}

template <typename TOutputImage>
void
SimulatedBSplineDisplacementFieldSource<TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  os << indent << "Spline order: " << m_SplineOrder << std::endl;
  os << indent << "Number of fitting levels: " << m_NumberOfFittingLevels << std::endl;
  os << indent << "Number of control points: " << m_NumberOfControlPoints << std::endl;
  os << indent << "Displacement noise standard deviation: " << m_DisplacementNoiseStandardDeviation << std::endl;
}

} // end namespace itk

#endif
