#ifndef itkSimulatedDisplacementFieldSource_hxx
#define itkSimulatedDisplacementFieldSource_hxx

#include "itkSimulatedDisplacementFieldSource.h"

namespace itk
{

template <typename TOutputImage>
SimulatedDisplacementFieldSource<TOutputImage>::SimulatedDisplacementFieldSource()
{
  m_OutputSize.Fill(0);
  m_OutputSpacing.Fill(1.0);
  m_OutputOrigin.Fill(0.0);
  m_OutputDirection.SetIdentity();

  // ITK 5.2 keeps the generator's hash private; its clock seeding hashes the
  // calendar time with the processor time plus a process-wide call count, so two
  // sources made within one clock tick still get different seeds.
  m_RandomNumberGenerator = RandomizerType::New();
  m_RandomNumberGenerator->SetSeed();
}

template <typename TOutputImage>
void
SimulatedDisplacementFieldSource<TOutputImage>::SetDisplacementFieldDomainFromImage(const RealImageType * image)
{
  if (image == nullptr)
  {
    itkExceptionMacro("No image was given to take the displacement field domain from.");
  }
  const DirectionType direction = image->GetDirection();
  const SizeType      size = image->GetRequestedRegion().GetSize();
  const SpacingType   spacing = image->GetSpacing();
  const OriginType    origin = image->GetOrigin();

  if (origin != m_OutputOrigin || spacing != m_OutputSpacing || size != m_OutputSize ||
      direction != m_OutputDirection)
  {
    m_OutputOrigin = origin;
    m_OutputSpacing = spacing;
    m_OutputSize = size;
    m_OutputDirection = direction;
    this->Modified();
  }
}

template <typename TOutputImage>
void
SimulatedDisplacementFieldSource<TOutputImage>::GenerateOutputInformation()
{
  Superclass::GenerateOutputInformation();

  DisplacementFieldType * output = this->GetOutput();
  if (output == nullptr)
  {
    return;
  }
  output->SetRegions(m_OutputSize);
  output->SetSpacing(m_OutputSpacing);
  output->SetOrigin(m_OutputOrigin);
  output->SetDirection(m_OutputDirection);
}

template <typename TOutputImage>
void
SimulatedDisplacementFieldSource<TOutputImage>::GenerateData()
{}

template <typename TOutputImage>
void
SimulatedDisplacementFieldSource<TOutputImage>::VerifyDomainIsNotEmpty() const
{
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    if (m_OutputSize[d] == 0)
    {
      itkExceptionMacro("The displacement field domain is empty (size " << m_OutputSize << ").");
    }
  }
}

template <typename TOutputImage>
void
SimulatedDisplacementFieldSource<TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  os << indent << "Enforce stationary boundary: " << (m_EnforceStationaryBoundary ? "true" : "false") << std::endl;
  os << indent << "Displacement field domain:" << std::endl;
  os << indent << "  Origin: " << m_OutputOrigin << std::endl;
  os << indent << "  Spacing: " << m_OutputSpacing << std::endl;
  os << indent << "  Size: " << m_OutputSize << std::endl;
  os << indent << "  Direction: " << m_OutputDirection << std::endl;
}

} // end namespace itk

#endif
