#ifndef itkSimulatedExponentialDisplacementFieldKernels_h
#define itkSimulatedExponentialDisplacementFieldKernels_h

#include "itkImage.h"
#include "itkIndex.h"
#include "itkNeighborhood.h"
#include "itkOffset.h"
#include "itkSize.h"

#include <unordered_map>
#include <vector>

namespace itk
{
/** \class ImpulseSet
 * \brief The impulses of one sign of a vector component, by voxel.
 *
 * Setting a voxel that already holds an impulse replaces its value, as writing a
 * pixel of an impulse image would; the impulses keep the order of their first
 * setting. Only the few drawn voxels are stored, never a whole image.
 */
template <unsigned int VDimension>
class ITK_TEMPLATE_EXPORT ImpulseSet
{
public:
  using IndexType = Index<VDimension>;
  using SizeType = Size<VDimension>;

  struct Impulse
  {
    IndexType index;
    double    value;
  };

  explicit ImpulseSet(const SizeType & size);

  void
  Set(const IndexType & index, double value);

  const std::vector<Impulse> &
  GetImpulses() const
  {
    return m_Impulses;
  }

private:
  SizeType                                    m_Size;
  std::vector<Impulse>                        m_Impulses{};
  std::unordered_map<OffsetValueType, size_t> m_Slot{};
};

/** \class StructuringElementRuns
 * \brief The active elements of a structuring element as runs along axis 0.
 *
 * Taken element by element from the kernel itself, so that painting covers exactly
 * the voxels that the grayscale dilation filter looks at.
 */
template <unsigned int VDimension>
class ITK_TEMPLATE_EXPORT StructuringElementRuns
{
public:
  using OffsetType = Offset<VDimension>;

  struct Run
  {
    OffsetType      start; // offset of the run's first element
    OffsetValueType length;
  };

  template <typename TPixel, typename TAllocator>
  explicit StructuringElementRuns(const Neighborhood<TPixel, VDimension, TAllocator> & kernel);

  const std::vector<Run> &
  GetRuns() const
  {
    return m_Runs;
  }

private:
  std::vector<Run> m_Runs{};
};

/** \class ImpulseRows
 * \brief The impulses of a set grouped by the row along axis 0 that holds them.
 *
 * Lets each row of an image find the impulses whose neighbourhood reaches it by
 * looking up only the rows that the structuring element's runs come from.
 */
template <unsigned int VDimension>
class ITK_TEMPLATE_EXPORT ImpulseRows
{
public:
  using SizeType = Size<VDimension>;
  using IndexType = Index<VDimension>;

  ImpulseRows(const SizeType & size, const ImpulseSet<VDimension> & impulses);

  SizeValueType
  GetNumberOfRows() const
  {
    return m_First.size();
  }

  /** Sets each voxel of row (its values along axis 0) to the largest of its value
   * and the values of the impulses whose neighbourhood covers it, the
   * neighbourhood clipped at the border. */
  void
  PaintRowMaxima(SizeValueType row, double * values, const StructuringElementRuns<VDimension> & element) const;

private:
  SizeType                          m_Size;
  const ImpulseSet<VDimension> &    m_Impulses;
  std::vector<std::ptrdiff_t>       m_First{}; // per row, the first impulse in it, or -1
  std::vector<std::ptrdiff_t>       m_Next{};  // per impulse, the next one in its row, or -1
};

/** Sets every voxel of buffer (laid out in the order of an image of the given size)
 * to the largest of its value and the values of the impulses whose neighbourhood
 * covers it, clipped at the border. On a buffer of zeros and impulses of
 * non-negative values this is the grayscale dilation of the impulse image, which
 * takes the largest value over the in-image voxels only. */
template <unsigned int VDimension>
void
PaintImpulseMaxima(double *                                   buffer,
                   const Size<VDimension> &                   size,
                   const ImpulseSet<VDimension> &             impulses,
                   const StructuringElementRuns<VDimension> & element);

/** Writes component of every field vector: the dilated positive impulses minus the
 * dilated negative impulse magnitudes, computed in double and converted to the
 * field's value type. The other components are left as they are. */
template <typename TDisplacementField>
void
WriteDilatedImpulseDifference(TDisplacementField *                                             field,
                              unsigned int                                                     component,
                              const ImpulseSet<TDisplacementField::ImageDimension> &           positive,
                              const ImpulseSet<TDisplacementField::ImageDimension> &           negative,
                              const StructuringElementRuns<TDisplacementField::ImageDimension> & element);

/** One pass of a directional operator (radius 0 off its axis) over every vector
 * component along one axis, into a new image of the input's geometry. Each voxel
 * is the sum, from the operator's first element to its last and in the vector's
 * value type, of element times the input voxel, the input index clamped to the
 * image: the arithmetic of VectorNeighborhoodOperatorImageFilter with its
 * zero-flux Neumann border, spread over ITK's thread pool. */
template <typename TDisplacementField, typename TAllocator>
typename TDisplacementField::Pointer
SmoothFieldAlongAxis(
  const TDisplacementField * input,
  const Neighborhood<typename TDisplacementField::PixelType::ValueType, TDisplacementField::ImageDimension, TAllocator> &
               directionalOperator,
  unsigned int axis);

} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkSimulatedExponentialDisplacementFieldKernels.hxx"
#endif

#endif
