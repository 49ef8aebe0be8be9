#ifndef itkFastSpeckleNoiseImageFilter_h
#define itkFastSpeckleNoiseImageFilter_h

#include "itkNoiseBaseImageFilter.h"

namespace itk
{
/** \class FastSpeckleNoiseImageFilter
 * \brief Speckle (multiplicative) noise of the gamma distribution of mean 1, at a
 * cost per pixel that does not grow as the standard deviation shrinks.
 *
 * Each pixel is multiplied by a draw of Gamma(1/sigma^2, sigma^2), the distribution
 * of SpeckleNoiseImageFilter. That filter sums about 1/sigma^2 exponential variates
 * per pixel; this one draws the variate by Marsaglia and Tsang's squeeze and
 * rejection method, which takes about one normal and one uniform variate whatever
 * the shape. A standard deviation of 0 leaves every pixel as it is.
 */
template <class TInputImage, class TOutputImage = TInputImage>
class ITK_TEMPLATE_EXPORT FastSpeckleNoiseImageFilter : public NoiseBaseImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(FastSpeckleNoiseImageFilter);

  using Self = FastSpeckleNoiseImageFilter;
  using Superclass = NoiseBaseImageFilter<TInputImage, TOutputImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(FastSpeckleNoiseImageFilter, NoiseBaseImageFilter);

  using OutputImageType = typename Superclass::OutputImageType;
  using OutputImageRegionType = typename Superclass::OutputImageRegionType;
  using InputImageType = TInputImage;
  using InputImageRegionType = typename InputImageType::RegionType;

  /** The standard deviation of the gamma distribution; defaults to 1.0. */
  itkGetConstMacro(StandardDeviation, double);
  itkSetMacro(StandardDeviation, double);

protected:
  FastSpeckleNoiseImageFilter();
  ~FastSpeckleNoiseImageFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  ThreadedGenerateData(const OutputImageRegionType & outputRegionForThread, ThreadIdType threadId) override;

private:
  double m_StandardDeviation{ 1.0 };
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkFastSpeckleNoiseImageFilter.hxx"
#endif

#endif
