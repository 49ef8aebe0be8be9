#ifndef quarnExponentialFieldReference_h
#define quarnExponentialFieldReference_h

// The exponential source's dilation and smoothing written with ITK's named
// filters: the reference that the fast kernels must equal voxel for voxel.

#include "itkAddImageFilter.h"
#include "itkBinaryBallStructuringElement.h"
#include "itkGaussianOperator.h"
#include "itkGrayscaleDilateImageFilter.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIterator.h"
#include "itkMultiplyImageFilter.h"
#include "itkVectorNeighborhoodOperatorImageFilter.h"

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
  image->SetRegions(field->GetLargestPossibleRegion().GetSize());
  image->CopyInformation(field);
  image->Allocate(true);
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
  add->Update();

  itk::ImageRegionConstIterator<ImageType> itS(add->GetOutput(), add->GetOutput()->GetRequestedRegion());
  itk::ImageRegionIterator<TField>         itF(field, field->GetRequestedRegion());
  for (itS.GoToBegin(), itF.GoToBegin(); !itS.IsAtEnd(); ++itS, ++itF)
  {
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
  gaussian.SetMaximumError(0.001);
  gaussian.SetMaximumKernelWidth(maximumKernelWidth);
  gaussian.CreateDirectional();
  return gaussian;
}

} // namespace quarntest

#endif
