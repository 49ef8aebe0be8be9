/*
 * Generates a random displacement field one component at a time: normal variates are scattered as
 * impulses over a positive and a negative scalar image, both images are dilated by a ball, and
 * their difference becomes the component. The finished field is smoothed axis by axis,
 * exponentiated and, on request, set to zero on its border. The function templates do the single
 * steps and keep no state; the source class at the end chains them in GenerateData, with geometry,
 * settings and random generator taken from its base classes. Repeating a field needs the seed set
 * before the update, because the draws continue from the generator's current state.
 */
#ifndef quarnExponentialFieldReference_h
#define quarnExponentialFieldReference_h

// The exponential source's dilation and smoothing written with ITK's named
// filters: the reference that the fast kernels must equal voxel for voxel.

#include "itkSimulatedExponentialDisplacementFieldSource.h"

#include "itkAddImageFilter.h"
#include "itkBinaryBallStructuringElement.h"
#include "itkExponentialDisplacementFieldImageFilter.h"
#include "itkGaussianOperator.h"
#include "itkGrayscaleDilateImageFilter.h"
#include "itkImageDuplicator.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIterator.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMultiplyImageFilter.h"
#include "itkVectorNeighborhoodOperatorImageFilter.h"

#include <cstdint>

namespace quarntest
{

template <unsigned int VDimension>
using RealImage = itk::Image<double, VDimension>;

/** A zero image of the field's geometry. */
template <typename TField>
typename RealImage<TField::ImageDimension>::Pointer
MakeImpulseImage(const TField * field)
{
  auto image = RealImage<TField::ImageDimension>::New();
  // Only the size is passed, so the buffer starts at index zero, as does the field that
  // GenerateData builds.
  image->SetRegions(field->GetLargestPossibleRegion().GetSize());
  image->CopyInformation(field);
  image->Allocate(true);
  // Zero stands for no impulse. Impulses are stored as magnitudes, so this background cannot win
  // the maximum over a voxel that an impulse reaches.
  image->FillBuffer(0.0);
  return image;
}

/** Grayscale dilation of an impulse image by the ball of the given radius. */
template <unsigned int VDimension>
typename RealImage<VDimension>::Pointer
DilateWithNamedFilter(const RealImage<VDimension> * impulses, unsigned int radius)
{
  using BallType = itk::BinaryBallStructuringElement<double, VDimension>;
  BallType ball;
  // The radius must be set first, because CreateStructuringElement fills the ball at its current
  // size. Radius 0 is a single voxel and leaves the image unchanged.
  ball.SetRadius(radius);
  ball.CreateStructuringElement();
  auto dilate = itk::GrayscaleDilateImageFilter<RealImage<VDimension>, RealImage<VDimension>, BallType>::New();
  dilate->SetInput(impulses);
  dilate->SetKernel(ball);
  dilate->Update();
  return dilate->GetOutput();
}

/** Component d of the field = dilated positive image minus dilated negative image. */
template <typename TField>
void
WriteDifferenceWithNamedFilters(TField *                                        field,
                                unsigned int                                    d,
                                const RealImage<TField::ImageDimension> *       positive,
                                const RealImage<TField::ImageDimension> *       negative,
                                unsigned int                                    radius)
{
  constexpr unsigned int Dimension = TField::ImageDimension;
  using ImageType = RealImage<Dimension>;
  using BallType = itk::BinaryBallStructuringElement<double, Dimension>;
  // The signs are dilated apart because dilation takes a maximum: in one signed image a positive
  // impulse, or even the zero background, would swallow the negative ones. Where impulses 3 and -5
  // both reach a voxel, the images hold 3 and 5 and the component becomes 3 - 5 = -2.
  BallType ball;
  ball.SetRadius(radius);
  ball.CreateStructuringElement();

  using DilateType = itk::GrayscaleDilateImageFilter<ImageType, ImageType, BallType>;
  auto dilatePositive = DilateType::New();
  dilatePositive->SetInput(positive);
  dilatePositive->SetKernel(ball);
  auto dilateNegative = DilateType::New();
  dilateNegative->SetInput(negative);
  dilateNegative->SetKernel(ball);

  auto negate = itk::MultiplyImageFilter<ImageType, ImageType, ImageType>::New();
  negate->SetInput(dilateNegative->GetOutput());
  negate->SetConstant2(-1.0);
  auto add = itk::AddImageFilter<ImageType, ImageType, ImageType>::New();
  add->SetInput1(dilatePositive->GetOutput());
  add->SetInput2(negate->GetOutput());
  // This one update pulls both dilations and the negation through the pipeline.
  add->Update();

  // The two iterators advance in step and only the first is tested for its end, so both regions
  // must have the same size.
  itk::ImageRegionConstIterator<ImageType> itS(add->GetOutput(), add->GetOutput()->GetRequestedRegion());
  itk::ImageRegionIterator<TField>         itF(field, field->GetRequestedRegion());
  for (itS.GoToBegin(), itF.GoToBegin(); !itS.IsAtEnd(); ++itS, ++itF)
  {
    // The vector is read back before it is written so that the components set by calls for other d
    // survive.
    auto vector = itF.Get();
    vector[d] = static_cast<typename TField::PixelType::ValueType>(itS.Get());
    itF.Set(vector);
  }
}

/** One pass of the vector neighbourhood filter with the given operator. */
template <typename TField, typename TOperator>
typename TField::Pointer
SmoothAlongAxisWithNamedFilter(const TField * input, const TOperator & directionalOperator)
{
  auto smoother = itk::VectorNeighborhoodOperatorImageFilter<TField, TField>::New();
  smoother->SetOperator(directionalOperator);
  smoother->SetInput(input);
  smoother->Update();
  typename TField::Pointer output = smoother->GetOutput();
  // Detaches the result from the smoother, so that updating the next pass does not reach back into
  // this one.
  output->DisconnectPipeline();
  return output;
}

/** The Gaussian operator of the source's smoothing pass along axis k. */
template <unsigned int VDimension>
itk::GaussianOperator<float, VDimension>
SmoothingOperator(unsigned int k, double variance, unsigned int maximumKernelWidth)
{
  itk::GaussianOperator<float, VDimension> gaussian;
  gaussian.SetDirection(k);
  gaussian.SetVariance(variance);
  // The kernel grows until at most 0.001 of its weight is left out or the maximum width stops it.
  // That width limits the reach on each side: with 8, there are at most 17 coefficients. The
  // variance is in voxels, since the operator knows no spacing.
  gaussian.SetMaximumError(0.001);
  gaussian.SetMaximumKernelWidth(maximumKernelWidth);
  // Computes the coefficients from the settings above, so it has to come last.
  gaussian.CreateDirectional();
  return gaussian;
}

/** A source whose generator can be seeded, so that two sources draw the same numbers. */
template <typename TSource>
class Seeded : public TSource
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(Seeded);
  using Self = Seeded;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  void
  SetSeed(uint32_t seed)
  {
    this->m_RandomNumberGenerator->SetSeed(seed);
  }

protected:
  Seeded() = default;
  ~Seeded() override = default;
};

/** The exponential source generated entirely with the named filters: the same
 * draws, dilation by GrayscaleDilateImageFilter, smoothing by
 * VectorNeighborhoodOperatorImageFilter. */
template <typename TOutputImage>
class ReferenceExponentialDisplacementFieldSource
  : public Seeded<itk::SimulatedExponentialDisplacementFieldSource<TOutputImage>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ReferenceExponentialDisplacementFieldSource);
  using Self = ReferenceExponentialDisplacementFieldSource;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

protected:
  ReferenceExponentialDisplacementFieldSource() = default;
  ~ReferenceExponentialDisplacementFieldSource() override = default;

  void
  GenerateData() override
  {
    constexpr unsigned int Dimension = TOutputImage::ImageDimension;
    using FieldType = TOutputImage;
    // Comes before the draws, where an axis of size 0 would make size[k] - 1 wrap around.
    this->VerifyDomainIsNotEmpty();
    const auto size = this->m_OutputSize;

    auto field = FieldType::New();
    field->SetRegions(size);
    field->SetDirection(this->m_OutputDirection);
    field->SetOrigin(this->m_OutputOrigin);
    field->SetSpacing(this->m_OutputSpacing);
    field->Allocate(true);
    typename FieldType::PixelType zeroVector;
    zeroVector.Fill(0.0);
    field->FillBuffer(zeroVector);

    for (unsigned int d = 0; d < Dimension; ++d)
    {
      auto         positive = MakeImpulseImage(field.GetPointer());
      auto         negative = MakeImpulseImage(field.GetPointer());
      const double sigma = this->GetDisplacementNoiseStandardDeviation()[d];
      // Each point takes one integer per axis, axis 0 first, and then one normal variate. Another
      // order, or one extra draw, would change everything that follows for the same seed.
      for (itk::SizeValueType i = 0; i < this->m_NumberOfRandomPoints; ++i)
      {
        typename FieldType::IndexType index;
        for (unsigned int k = 0; k < Dimension; ++k)
        {
          // The upper bound is inclusive: an axis of 8 draws 0 to 7.
          index[k] = this->m_RandomNumberGenerator->GetIntegerVariate(static_cast<uint32_t>(size[k] - 1));
        }
        // The second argument is a variance, hence the square: a deviation of 0.5 passes 0.25.
        const double value = this->m_RandomNumberGenerator->GetNormalVariate(0.0, sigma * sigma);
        if (value > 0.0)
        {
          // A later draw of the same sign at the same voxel replaces the earlier one, even if
          // smaller: 2 and then 1 leaves 1. Draws of opposite sign are both kept, in separate
          // images.
          positive->SetPixel(index, value);
        }
        else
        {
          negative->SetPixel(index, -value);
        }
      }
      WriteDifferenceWithNamedFilters(field.GetPointer(), d, positive.GetPointer(), negative.GetPointer(),
                                      this->GetDilationRadius());
    }

    auto duplicator = itk::ImageDuplicator<FieldType>::New();
    duplicator->SetInputImage(field);
    duplicator->Update();
    typename FieldType::Pointer smoothed = duplicator->GetOutput();

    const double variance = this->GetSmoothingStandardDeviation() * this->GetSmoothingStandardDeviation();
    if (variance > 0.0)
    {
      for (unsigned int k = 0; k < Dimension; ++k)
      {
        const auto width = static_cast<unsigned int>(smoothed->GetRequestedRegion().GetSize()[k]);
        // Each pass smooths the result of the previous one, with the kernel capped by the length
        // of its own axis.
        smoothed = SmoothAlongAxisWithNamedFilter(smoothed.GetPointer(), SmoothingOperator<Dimension>(k, variance, width));
      }
    }

    auto exponentiator = itk::ExponentialDisplacementFieldImageFilter<FieldType, FieldType>::New();
    exponentiator->SetInput(smoothed);
    // Zero steps lets the filter choose the number from the largest vector. Otherwise the number
    // given is the count of squarings: 3 divides the field by 8 and composes it with itself three
    // times.
    exponentiator->SetAutomaticNumberOfIterations(this->GetNumberOfIntegrationSteps() == 0);
    if (this->GetNumberOfIntegrationSteps() != 0)
    {
      exponentiator->SetMaximumNumberOfIterations(this->GetNumberOfIntegrationSteps());
    }
    exponentiator->SetComputeInverse(false);
    exponentiator->Update();
    typename FieldType::Pointer output = exponentiator->GetOutput();
    output->DisconnectPipeline();

    // Applied to the finished field, because smoothing would fill a border cleared earlier from
    // its neighbours.
    if (this->m_EnforceStationaryBoundary)
    {
      itk::ImageRegionIteratorWithIndex<FieldType> it(output, output->GetLargestPossibleRegion());
      for (; !it.IsAtEnd(); ++it)
      {
        for (unsigned int k = 0; k < Dimension; ++k)
        {
          // Being first or last along one axis is enough; on an axis of 8 these are indices 0 and
          // 7. An axis of 1 or 2 voxels is all border, so the whole field becomes zero.
          if (it.GetIndex()[k] == 0 || it.GetIndex()[k] + 1 == static_cast<itk::IndexValueType>(size[k]))
          {
            it.Set(zeroVector);
            break;
          }
        }
      }
    }
    // Replaces the output object instead of filling the existing one, so the output should be
    // fetched after the update.
    this->SetNthOutput(0, output);
  }
};

} // namespace quarntest

#endif
