#ifndef itkSimulatedBSplineDisplacementFieldSource_hxx
#define itkSimulatedBSplineDisplacementFieldSource_hxx

#include "itkSimulatedBSplineDisplacementFieldSource.h"

#include "itkContinuousIndex.h"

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
