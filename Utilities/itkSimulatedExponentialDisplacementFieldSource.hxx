#ifndef itkSimulatedExponentialDisplacementFieldSource_hxx
#define itkSimulatedExponentialDisplacementFieldSource_hxx

#include "itkSimulatedExponentialDisplacementFieldSource.h"

#include "itkBinaryBallStructuringElement.h"
#include "itkExponentialDisplacementFieldImageFilter.h"
#include "itkStableGaussianOperator.h"
#include "itkImageDuplicator.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkSimulatedExponentialDisplacementFieldKernels.h"

#include <cmath>
#include <sstream>

namespace itk
{

template <typename TOutputImage>
SimulatedExponentialDisplacementFieldSource<TOutputImage>::SimulatedExponentialDisplacementFieldSource()
{
  m_DisplacementNoiseStandardDeviation.Fill(1.0);
}

template <typename TOutputImage>
void
SimulatedExponentialDisplacementFieldSource<TOutputImage>::GenerateData()
{
  this->VerifyDomainIsNotEmpty();
  this->VerifyGenerationCanBeHeld();

  const SizeType     size = this->m_OutputSize;
  const SizeValueType numberOfImpulses = this->m_NumberOfRandomPoints;

  // 1. The impulse field, zero everywhere.
  auto field = DisplacementFieldType::New();
  field->SetRegions(size);
  field->SetDirection(this->m_OutputDirection);
  field->SetOrigin(this->m_OutputOrigin);
  field->SetSpacing(this->m_OutputSpacing);
  field->Allocate(true);
  VectorType zeroVector;
  zeroVector.Fill(0.0);
  field->FillBuffer(zeroVector);

  // 2. One component at a time: random impulses, split by sign so that the
  // dilation takes the largest magnitude of each sign.
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // 2.1 Positive and negative impulses, kept as lists of voxels rather than
    // as images: a later impulse on a voxel replaces the earlier one all the same.
    ImpulseSet<ImageDimension> positiveImpulses(size);
    ImpulseSet<ImageDimension> negativeImpulses(size);

    // 2.2 Draws: D index variates (axis 0 first), then the value.
    const RealType sigma = m_DisplacementNoiseStandardDeviation[d];
    const RealType variance = sigma * sigma;
    for (SizeValueType i = 0; i < numberOfImpulses; ++i)
    {
      IndexType index;
      for (unsigned int k = 0; k < ImageDimension; ++k)
      {
        const auto upper = static_cast<uint32_t>(size[k] - 1);
        index[k] = static_cast<IndexValueType>(this->m_RandomNumberGenerator->GetIntegerVariate(upper));
      }
      const RealType value = this->m_RandomNumberGenerator->GetNormalVariate(0.0, variance);
      if (value > 0.0)
      {
        positiveImpulses.Set(index, value);
      }
      else
      {
        negativeImpulses.Set(index, -value);
      }
    }

    // 2.3 - 2.7 Widen the impulses into balls, take the difference and store it
    // as component d of the field.
    {
      // Painting the ball of the dilation filter's own structuring element around
      // each impulse gives the filter's output voxel for voxel at a fraction of
      // its cost.
      BinaryBallStructuringElement<RealType, ImageDimension> ball;
      ball.SetRadius(m_DilationRadius);
      ball.CreateStructuringElement();
      WriteDilatedImpulseDifference(
        field.GetPointer(), d, positiveImpulses, negativeImpulses, StructuringElementRuns<ImageDimension>(ball));
    }
  }

  // 3. The smoothing input is a copy; the impulse field stays as it is.
  using DuplicatorType = ImageDuplicator<DisplacementFieldType>;
  DisplacementFieldPointer smoothed;
  {
    auto duplicator = DuplicatorType::New();
    duplicator->SetInputImage(field);
    duplicator->Update();
    smoothed = duplicator->GetOutput();
  }
  field = nullptr;

  // 4. Separable Gaussian smoothing, one pass per axis.
  const RealType smoothingVariance = m_SmoothingStandardDeviation * m_SmoothingStandardDeviation;
  if (smoothingVariance > 0.0)
  {
    // The separable pass repeats the vector neighbourhood filter's arithmetic
    // with the same operator, so its output is that filter's, voxel for voxel.
    using GaussianType = StableGaussianOperator<float, ImageDimension>;
    GaussianType gaussian;
    for (unsigned int k = 0; k < ImageDimension; ++k)
    {
      gaussian.SetDirection(k);
      gaussian.SetVariance(smoothingVariance);
      gaussian.SetMaximumError(0.001);
      gaussian.SetMaximumKernelWidth(static_cast<unsigned int>(smoothed->GetRequestedRegion().GetSize()[k]));
      gaussian.CreateDirectional();
      try
      {
        smoothed = SmoothFieldAlongAxis(smoothed.GetPointer(), gaussian, k);
      }
      catch (const ExceptionObject & exc)
      {
        std::ostringstream message;
        message << "ITK ERROR: " << this->GetNameOfClass() << "(" << this << "): "
                << "Caught exception: " << exc.what();
        throw ExceptionObject("Utilities/itkSimulatedExponentialDisplacementFieldSource", 171, message.str(), "unknown");
      }
    }
  }

  // 5. Exponentiation.
  DisplacementFieldPointer exponentiated;
  {
    using ExponentiatorType = ExponentialDisplacementFieldImageFilter<DisplacementFieldType, DisplacementFieldType>;
    auto exponentiator = ExponentiatorType::New();
    exponentiator->SetInput(smoothed);
    if (m_NumberOfIntegrationSteps == 0)
    {
      exponentiator->SetAutomaticNumberOfIterations(true);
    }
    else
    {
      exponentiator->SetAutomaticNumberOfIterations(false);
      exponentiator->SetMaximumNumberOfIterations(m_NumberOfIntegrationSteps);
    }
    exponentiator->SetComputeInverse(false);
    exponentiated = exponentiator->GetOutput();
    exponentiated->Update();
    exponentiated->DisconnectPipeline();
  }
  smoothed = nullptr;

  // 6. The output is a copy of the exponentiated field.
  DisplacementFieldPointer output;
  {
    auto duplicator = DuplicatorType::New();
    duplicator->SetInputImage(exponentiated);
    duplicator->Update();
    output = duplicator->GetOutput();
  }
  exponentiated = nullptr;

  // 7. Zero on the border, after the exponentiation so the border is exact.
  if (this->m_EnforceStationaryBoundary)
  {
    const RegionType region = output->GetLargestPossibleRegion();
    const IndexType  first = region.GetIndex();
    ImageRegionIteratorWithIndex<DisplacementFieldType> it(output, region);
    for (it.GoToBegin(); !it.IsAtEnd(); ++it)
    {
      const IndexType index = it.GetIndex();
      for (unsigned int k = 0; k < ImageDimension; ++k)
      {
        const IndexValueType last = first[k] + static_cast<IndexValueType>(region.GetSize()[k]) - 1;
        if (index[k] == first[k] || index[k] == last)
        {
          it.Set(zeroVector);
          break;
        }
      }
    }
  }

  // 8.
  this->SetNthOutput(0, output);
}

template <typename TOutputImage>
double
SimulatedExponentialDisplacementFieldSource<TOutputImage>::EstimateGenerationMemory() const
{
  // Four fields at once while ITK's exponentiation composes (its input, its output and
  // two warped fields), above the impulses of one component: their expected number of
  // distinct voxels, each an entry of a list (1.5 entries on average as it grows), a
  // hash node and bucket, and a link, with a row head per row and sign; the heap often
  // keeps the impulses' memory after they are released. Against the peak resident size
  // that /usr/bin/time -f %M reports for generations that write nothing, the resident
  // size before plus this figure is 0.88 to 1.20 times the peak over 2-D and 3-D
  // domains with 1 and 15 threads (bench/warplet.sh memory); below 1 only where the
  // threads' own few MiB weigh on a small domain.
  const double voxels = this->GetNumberOfDomainVoxels();
  if (voxels == 0.0)
  {
    return 0.0;
  }
  const double field = sizeof(VectorType) * voxels;
  const double impulses =
    2.0 * voxels * -std::expm1(-double(this->m_NumberOfRandomPoints) / (2.0 * voxels));
  const double entryBytes = 1.5 * sizeof(typename ImpulseSet<ImageDimension>::Impulse) + 40.0;
  const double rows = voxels / double(this->m_OutputSize[0]);
  return 4.0 * field + impulses * entryBytes + 2.0 * sizeof(std::ptrdiff_t) * rows;
}

template <typename TOutputImage>
void
SimulatedExponentialDisplacementFieldSource<TOutputImage>::VerifyGenerationCanBeHeld() const
{
  std::ostringstream job;
  job << "The exponential field of " << this->m_NumberOfRandomPoints << " impulses per component over a domain of size "
      << this->m_OutputSize;
  this->VerifyMemoryCanBeHeld(job.str(), this->EstimateGenerationMemory(), 0.0);
}

template <typename TOutputImage>
void
SimulatedExponentialDisplacementFieldSource<TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  os << indent << "Number of compositions: " << m_NumberOfIntegrationSteps << std::endl;
  os << indent << "Gradient step: " << m_GradientStep << std::endl;
  os << indent << "Dilation radius: " << m_DilationRadius << std::endl;
  os << indent << "Displacement noise standard deviation: " << m_DisplacementNoiseStandardDeviation << std::endl;
  os << indent << "Smoothing standard deviation: " << m_SmoothingStandardDeviation << std::endl;
}

} // end namespace itk

#endif
