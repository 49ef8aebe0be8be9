#ifndef itkSimulatedBSplineDisplacementFieldSource_hxx
#define itkSimulatedBSplineDisplacementFieldSource_hxx

#include "itkSimulatedBSplineDisplacementFieldSource.h"

#include "itkContinuousIndex.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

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

  auto pointSet = PointSetType::New();
  pointSet->Initialize();

  const DisplacementFieldType * output = this->GetOutput();
  const auto                    lastIndex = [this](unsigned int d) { return double(this->m_OutputSize[d]) - 1.0; };
  SizeValueType                 fitted = 0;
  for (SizeValueType i = 0; i < this->m_NumberOfRandomPoints; ++i)
  {
    ContinuousIndex<double, ImageDimension> cidx;
    VectorType                              displacement;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      cidx[d] = this->m_RandomNumberGenerator->GetUniformVariate(0.0, lastIndex(d));
      const RealType sigma = m_DisplacementNoiseStandardDeviation[d];
      displacement[d] =
        static_cast<typename VectorType::ValueType>(this->m_RandomNumberGenerator->GetNormalVariate(0.0, sigma * sigma));
      // Near the largest float a draw can round to infinity, and the fit would still
      // give a finite but meaningless field.
      if (!std::isfinite(displacement[d]))
      {
        itkSpecializedMessageExceptionMacro(RangeError,
                                            << this->GetNameOfClass() << "(" << this << "): A displacement drawn with "
                                            << "noise standard deviation " << m_DisplacementNoiseStandardDeviation
                                            << " is beyond the largest 32-bit float.");
      }
    }
    typename DisplacementFieldType::PointType physical;
    output->TransformContinuousIndexToPhysicalPoint(cidx, physical);

    typename PointSetType::PointType point;
    point.CastFrom(physical);

    pointSet->SetPoint(i, point);
    pointSet->SetPointData(i, displacement);

    // The fitter places each point from its 32-bit coordinates, and with a stationary
    // boundary drops those within half a sample of the edge.
    physical.CastFrom(point);
    bool taken = output->TransformPhysicalPointToContinuousIndex(physical, cidx);
    for (unsigned int d = 0; d < ImageDimension && taken && this->m_EnforceStationaryBoundary; ++d)
    {
      taken = cidx[d] >= 0.5 && cidx[d] <= lastIndex(d) - 0.5;
    }
    fitted += taken ? 1 : 0;
  }

  // ITK 5.2's fitter counts the border voxels it adds for a stationary boundary as
  // points, so it would fit zeros alone rather than raise its error; and it
  // dereferences the missing point-data container of an empty point set.
  if (fitted == 0)
  {
    std::ostringstream message;
    message << "ITK ERROR: " << bspliner->GetNameOfClass() << "(" << bspliner.GetPointer() << "): "
            << "No points were found.  Check that one or both inputs (displacement field/point set) are set.";
    throw ExceptionObject(__FILE__, __LINE__, message.str(), ITK_LOCATION);
  }
  // The fit would divide the axis into spans of zero length and name that spacing
  // rather than the domain's.
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    if (this->m_OutputSize[d] < 2)
    {
      itkExceptionMacro("The B-spline fit needs at least 2 samples along every axis of the domain, not size "
                        << this->m_OutputSize << ".");
    }
  }

  bspliner->SetPointSet(pointSet); // its input 2
  bspliner->Update();

  this->SetNthOutput(0, bspliner->GetOutput());
}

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
  const double voxels = this->GetNumberOfDomainVoxels();
  double       inner = 1.0;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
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

  // The fitter also allocates, and never touches, a field of the domain's size.
  std::ostringstream job;
  job << "The B-spline fit of " << this->m_NumberOfRandomPoints << " points with " << m_NumberOfFittingLevels
      << " fitting levels and " << m_NumberOfControlPoints << " control points";
  this->VerifyMemoryCanBeHeld(job.str(), this->EstimateFitMemory(), sizeof(VectorType) * this->GetNumberOfDomainVoxels());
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
