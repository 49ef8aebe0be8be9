#ifndef itkSimulatedBSplineDisplacementFieldSource_h
#define itkSimulatedBSplineDisplacementFieldSource_h

#include "itkSimulatedDisplacementFieldSource.h"

#include "itkDefaultStaticMeshTraits.h"
#include "itkDisplacementFieldToBSplineImageFilter.h"
#include "itkFixedArray.h"
#include "itkPointSet.h"

namespace itk
{
/** \class SimulatedBSplineDisplacementFieldSource
 * \brief Random smooth displacement field fitted by B-splines.
 *
 * Scatters random points uniformly over the domain, gives each a normally
 * distributed displacement and fits a multilevel B-spline field to them. A drawn
 * displacement beyond the largest float raises an itk::RangeError before the fit.
 */
template <typename TOutputImage>
class ITK_TEMPLATE_EXPORT SimulatedBSplineDisplacementFieldSource : public SimulatedDisplacementFieldSource<TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SimulatedBSplineDisplacementFieldSource);

  using Self = SimulatedBSplineDisplacementFieldSource;
  using Superclass = SimulatedDisplacementFieldSource<TOutputImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(SimulatedBSplineDisplacementFieldSource, SimulatedDisplacementFieldSource);

  static constexpr unsigned int ImageDimension = TOutputImage::ImageDimension;

  using typename Superclass::DisplacementFieldType;
  using typename Superclass::VectorType;
  using typename Superclass::RealType;
  using typename Superclass::RealImageType;
  using typename Superclass::SizeType;

  using PointSetType =
    PointSet<VectorType, ImageDimension, DefaultStaticMeshTraits<VectorType, ImageDimension, ImageDimension, float, float, VectorType>>;
  using BSplineFilterType = DisplacementFieldToBSplineImageFilter<DisplacementFieldType, PointSetType, DisplacementFieldType>;

  using ArrayType = FixedArray<unsigned int, ImageDimension>;
  using RealArrayType = FixedArray<RealType, ImageDimension>;

  itkSetMacro(SplineOrder, unsigned int);
  itkGetConstMacro(SplineOrder, unsigned int);

  itkSetMacro(NumberOfControlPoints, ArrayType);
  itkGetConstMacro(NumberOfControlPoints, ArrayType);

  itkSetMacro(NumberOfFittingLevels, ArrayType);
  itkGetConstMacro(NumberOfFittingLevels, ArrayType);

  itkSetMacro(DisplacementNoiseStandardDeviation, RealArrayType);
  itkGetConstMacro(DisplacementNoiseStandardDeviation, RealArrayType);

  /** The memory, in bytes, that the fit adds at its peak to what the process already
   * holds, for the current settings; 0 when the fit will refuse the settings itself. */
  double
  EstimateFitMemory() const;

protected:
  SimulatedBSplineDisplacementFieldSource();
  ~SimulatedBSplineDisplacementFieldSource() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  GenerateData() override;

  /** Refuses, before anything is drawn, settings whose spans the fit cannot count and a
   * fit that cannot be held in the memory this process may use. */
  void
  VerifyFitCanBeHeld() const;

private:
  unsigned int  m_SplineOrder{ 3 };
  ArrayType     m_NumberOfControlPoints{};
  ArrayType     m_NumberOfFittingLevels{};
  RealArrayType m_DisplacementNoiseStandardDeviation{};
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkSimulatedBSplineDisplacementFieldSource.hxx"
#endif

#endif
