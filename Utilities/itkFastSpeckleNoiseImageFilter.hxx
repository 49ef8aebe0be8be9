/*
 * Multiplies input pixels by gamma variates and clamps each product to the output pixel type. The
 * constructor selects fixed regions per thread, so ThreadedGenerateData handles one region with
 * its own generator, seeded from the filter's seed and the region's start index. The gamma
 * constants are computed once per region and reused by the draw lambda. As each generator is
 * consumed in scanline order, the noise depends on how the output is split as well as on the seed.
 */
#ifndef itkFastSpeckleNoiseImageFilter_hxx
#define itkFastSpeckleNoiseImageFilter_hxx

#include "itkFastSpeckleNoiseImageFilter.h"

#include "itkImageScanlineIterator.h"
#include "itkMersenneTwisterRandomVariateGenerator.h"
#include "itkTotalProgressReporter.h"

#include <cmath>

namespace itk
{

template <class TInputImage, class TOutputImage>
FastSpeckleNoiseImageFilter<TInputImage, TOutputImage>::FastSpeckleNoiseImageFilter()
{
  // Fixed regions per thread, each seeded from its start, as the other noise filters do.
  this->DynamicMultiThreadingOff();
  this->ThreaderUpdateProgressOff();
}

template <class TInputImage, class TOutputImage>
void
FastSpeckleNoiseImageFilter<TInputImage, TOutputImage>::ThreadedGenerateData(
  const OutputImageRegionType & outputRegionForThread,
  ThreadIdType)
{
  const InputImageType * inputPtr = this->GetInput();
  OutputImageType *      outputPtr = this->GetOutput(0);

  IndexValueType indSeed = 0;
  for (unsigned int d = 0; d < TOutputImage::ImageDimension; ++d)
  {
    indSeed += outputRegionForThread.GetIndex(d);
  }
  auto rand = Statistics::MersenneTwisterRandomVariateGenerator::New();
  rand->Initialize(Self::Hash(this->GetSeed(), static_cast<uint32_t>(indSeed)));

  InputImageRegionType inputRegionForThread;
  this->CallCopyOutputRegionToInputRegion(inputRegionForThread, outputRegionForThread);
  ImageScanlineConstIterator<TInputImage> inputIt(inputPtr, inputRegionForThread);
  ImageScanlineIterator<TOutputImage>     outputIt(outputPtr, outputRegionForThread);

  TotalProgressReporter progress(this, outputPtr->GetRequestedRegion().GetNumberOfPixels());

  // Gamma(k, theta) with k = 1/theta has mean 1 and variance theta.
  const double theta = m_StandardDeviation * m_StandardDeviation;
  // A deviation of 0.5 gives theta 0.25 and k 4; a deviation of 0 makes k infinite, so draw must
  // not be called then.
  const double k = 1.0 / theta;
  // Below shape 1 the draw is one of shape k + 1 times U^(1/k).
  const double shape = k < 1.0 ? k + 1.0 : k;
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);

  const auto draw = [&]() {
    while (true)
    {
      double x;
      double v;
      // Redraw until v is positive, because the acceptance test takes its logarithm.
      do
      {
        x = rand->GetNormalVariate(0.0, 1.0);
        v = 1.0 + c * x;
      } while (v <= 0.0);
      v = v * v * v;
      const double u = 1.0 - rand->GetVariateWithOpenUpperRange(); // in (0, 1]
      const double x2 = x * x;
      // The polynomial test accepts cheaply; the exact test with logarithms runs only when it
      // fails.
      if (u < 1.0 - 0.0331 * x2 * x2 || std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v)))
      {
        double gamma = d * v;
        // With a deviation of 2, k is 0.25: the variate drawn at shape 1.25 is multiplied by U^4,
        // then by theta 4.
        if (k < 1.0)
        {
          gamma *= std::pow(1.0 - rand->GetVariateWithOpenUpperRange(), 1.0 / k);
        }
        return gamma * theta;
      }
    }
  };

  while (!inputIt.IsAtEnd())
  {
    while (!inputIt.IsAtEndOfLine())
    {
      const double in = inputIt.Get();
      outputIt.Set(Self::ClampCast(theta == 0.0 ? in : draw() * in));
      ++inputIt;
      ++outputIt;
    }
    // Increments stay within a line, so both iterators must change lines together.
    inputIt.NextLine();
    outputIt.NextLine();
    progress.Completed(outputRegionForThread.GetSize()[0]);
  }
}

template <class TInputImage, class TOutputImage>
void
FastSpeckleNoiseImageFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  os << indent << "StandardDeviation: " << m_StandardDeviation << std::endl;
}
} // end namespace itk

#endif
