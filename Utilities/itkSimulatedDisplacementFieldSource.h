#ifndef itkSimulatedDisplacementFieldSource_h
#define itkSimulatedDisplacementFieldSource_h

#include "itkImage.h"
#include "itkImageSource.h"
#include "itkMersenneTwisterRandomVariateGenerator.h"

#include <cstdint>
#include <string>

namespace itk
{
/** \class SimulatedDisplacementFieldSource
 * \brief Base of the random displacement-field sources.
 *
 * Holds the domain of the field (size, spacing, origin, direction), the number of
 * random points, the stationary-boundary flag and a random number generator of its
 * own, seeded from the clock at construction. It gives the output the domain's
 * geometry; the derived sources generate the pixels.
 */
template <typename TOutputImage>
class ITK_TEMPLATE_EXPORT SimulatedDisplacementFieldSource : public ImageSource<TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SimulatedDisplacementFieldSource);

  using Self = SimulatedDisplacementFieldSource;
  using Superclass = ImageSource<TOutputImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(SimulatedDisplacementFieldSource, ImageSource);

  static constexpr unsigned int ImageDimension = TOutputImage::ImageDimension;

  using DisplacementFieldType = TOutputImage;
  using DisplacementFieldPointer = typename DisplacementFieldType::Pointer;
  using PixelType = typename DisplacementFieldType::PixelType;
  using VectorType = PixelType;
  using RealType = double;
  using RealImageType = Image<RealType, ImageDimension>;

  using SizeType = typename DisplacementFieldType::SizeType;
  using SpacingType = typename DisplacementFieldType::SpacingType;
  using OriginType = typename DisplacementFieldType::PointType;
  using DirectionType = typename DisplacementFieldType::DirectionType;
  using RegionType = typename DisplacementFieldType::RegionType;
  using IndexType = typename DisplacementFieldType::IndexType;

  using RandomizerType = Statistics::MersenneTwisterRandomVariateGenerator;
  using RandomizerPointer = typename RandomizerType::Pointer;
  using RandomizerSeedType = uint32_t;

  itkSetMacro(OutputSize, SizeType);
  itkGetConstReferenceMacro(OutputSize, SizeType);

  itkSetMacro(OutputSpacing, SpacingType);
  itkGetConstReferenceMacro(OutputSpacing, SpacingType);

  itkSetMacro(OutputOrigin, OriginType);
  itkGetConstReferenceMacro(OutputOrigin, OriginType);

  itkSetMacro(OutputDirection, DirectionType);
  itkGetConstReferenceMacro(OutputDirection, DirectionType);

  itkSetMacro(NumberOfRandomPoints, SizeValueType);
  itkGetConstMacro(NumberOfRandomPoints, SizeValueType);

  itkBooleanMacro(EnforceStationaryBoundary);
  itkSetMacro(EnforceStationaryBoundary, bool);
  itkGetConstMacro(EnforceStationaryBoundary, bool);

  itkGetConstMacro(RandomizerInitializationSeed, RandomizerSeedType);

  /** Copies origin, spacing, requested-region size and direction of the image. */
  void
  SetDisplacementFieldDomainFromImage(const RealImageType * image);

protected:
  SimulatedDisplacementFieldSource();
  ~SimulatedDisplacementFieldSource() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  GenerateOutputInformation() override;

  void
  GenerateData() override;

  /** Throws when an axis has no sample, before anything is drawn. */
  void
  VerifyDomainIsNotEmpty() const;

  /** Throws, naming the job, when adding resident bytes to what the process holds
   * goes beyond the machine's memory or its control group's limit, or when adding
   * them and untouched (allocated, never written) bytes goes beyond its address-space
   * limit. */
  void
  VerifyMemoryCanBeHeld(const std::string & job, double resident, double untouched) const;

  /** The number of pixels of the domain, in floating point so that it cannot wrap. */
  double
  GetNumberOfDomainVoxels() const;

  SizeType      m_OutputSize{};
  SpacingType   m_OutputSpacing{};
  OriginType    m_OutputOrigin{};
  DirectionType m_OutputDirection{};

  RandomizerPointer  m_RandomNumberGenerator{};
  RandomizerSeedType m_RandomizerInitializationSeed{ 0 };

  bool          m_EnforceStationaryBoundary{ true };
  SizeValueType m_NumberOfRandomPoints{ 100 };
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkSimulatedDisplacementFieldSource.hxx"
#endif

#endif
