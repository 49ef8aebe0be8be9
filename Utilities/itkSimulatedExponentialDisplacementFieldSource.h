#ifndef itkSimulatedExponentialDisplacementFieldSource_h
#define itkSimulatedExponentialDisplacementFieldSource_h

#include "itkSimulatedDisplacementFieldSource.h"

#include "itkFixedArray.h"

namespace itk
{
/** \class SimulatedExponentialDisplacementFieldSource
 * \brief Random displacement field as the exponential of a smoothed impulse field.
 *
 * Each vector component gets random normally distributed impulses, widened into
 * balls by grayscale dilation (positive and negative impulses apart, so that
 * overlapping balls take the largest value rather than a sum). The vector field
 * is smoothed with a separable Gaussian, exponentiated, and optionally set to
 * zero on the border of the domain.
 */
template <typename TOutputImage>
class ITK_TEMPLATE_EXPORT SimulatedExponentialDisplacementFieldSource
  : public SimulatedDisplacementFieldSource<TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SimulatedExponentialDisplacementFieldSource);

  using Self = SimulatedExponentialDisplacementFieldSource;
  using Superclass = SimulatedDisplacementFieldSource<TOutputImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(SimulatedExponentialDisplacementFieldSource, SimulatedDisplacementFieldSource);

  static constexpr unsigned int ImageDimension = TOutputImage::ImageDimension;

  using typename Superclass::DisplacementFieldType;
  using typename Superclass::DisplacementFieldPointer;
  using typename Superclass::VectorType;
  using typename Superclass::RealType;
  using typename Superclass::RealImageType;
  using typename Superclass::SizeType;
  using typename Superclass::IndexType;
  using typename Superclass::RegionType;

  using RealArrayType = FixedArray<RealType, ImageDimension>;

  itkSetMacro(NumberOfIntegrationSteps, unsigned int);
  itkGetConstMacro(NumberOfIntegrationSteps, unsigned int);

  itkSetMacro(DilationRadius, unsigned int);
  itkGetConstMacro(DilationRadius, unsigned int);

  itkSetMacro(DisplacementNoiseStandardDeviation, RealArrayType);
  itkGetConstMacro(DisplacementNoiseStandardDeviation, RealArrayType);

  itkSetMacro(SmoothingStandardDeviation, RealType);
  itkGetConstMacro(SmoothingStandardDeviation, RealType);

  /** The memory, in bytes, that the generation adds at its peak to what the process
   * already holds, for the current settings. */
  double
  EstimateGenerationMemory() const;

protected:
  SimulatedExponentialDisplacementFieldSource();
  ~SimulatedExponentialDisplacementFieldSource() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  GenerateData() override;

  /** Refuses, before anything is drawn, a generation that cannot be held in the
   * memory this process may use. */
  void
  VerifyGenerationCanBeHeld() const;

private:
  unsigned int  m_NumberOfIntegrationSteps{ 0 };
  RealType      m_GradientStep{ 0.1 };
  unsigned int  m_DilationRadius{ 5 };
  RealArrayType m_DisplacementNoiseStandardDeviation{};
  RealType      m_SmoothingStandardDeviation{ 1.0 };
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkSimulatedExponentialDisplacementFieldSource.hxx"
#endif

#endif
