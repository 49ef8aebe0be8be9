/*
 * Dilates sparse impulses into one component of a vector field, and smooths such a field along one
 * axis. For the dilation, ImpulseSet collects impulses by voxel, StructuringElementRuns reduces
 * the kernel to runs along axis 0, and ImpulseRows chains the impulses by row, so that each output
 * row is painted from just the rows that can reach it. A set must be filled before ImpulseRows is
 * built and must outlive it, because the rows keep a reference to the set and positions in its
 * list. The parallel tasks write disjoint parts of the output and only read what they share, so
 * they need no locks.
 */
#ifndef itkSimulatedExponentialDisplacementFieldKernels_hxx
#define itkSimulatedExponentialDisplacementFieldKernels_hxx

#include "itkSimulatedExponentialDisplacementFieldKernels.h"

#include "itkMacro.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>

namespace itk
{

template <unsigned int VDimension>
ImpulseSet<VDimension>::ImpulseSet(const SizeType & size)
  : m_Size(size)
{}

template <unsigned int VDimension>
void
ImpulseSet<VDimension>::Set(const IndexType & index, double value)
{
  // The key is the voxel's linear offset with axis 0 fastest: in a 10 x 20 image, index (3, 2)
  // gives 2 * 10 + 3 = 23. Indices are not checked here, and one outside the size could share the
  // key of another voxel.
  OffsetValueType linear = 0;
  for (unsigned int k = VDimension; k-- > 0;)
  {
    linear = linear * static_cast<OffsetValueType>(m_Size[k]) + index[k];
  }
  const auto found = m_Slot.find(linear);
  if (found != m_Slot.end())
  {
    m_Impulses[found->second].value = value;
    return;
  }
  // The list's size before the push is the position the new impulse gets.
  m_Slot.emplace(linear, m_Impulses.size());
  m_Impulses.push_back({ index, value });
}

template <unsigned int VDimension>
template <typename TPixel, typename TAllocator>
StructuringElementRuns<VDimension>::StructuringElementRuns(const Neighborhood<TPixel, VDimension, TAllocator> & kernel)
{
  // Elements run along axis 0 fastest, so a run ends where a row ends or an
  // element is inactive.
  bool open = false;
  for (unsigned int i = 0; i < kernel.Size(); ++i)
  {
    const OffsetType offset = kernel.GetOffset(i);
    // Written as a negated comparison, so that negative elements and NaN count as inactive too.
    if (!(kernel[i] > NumericTraits<TPixel>::ZeroValue()))
    {
      open = false;
      continue;
    }
    if (open)
    {
      Run &      last = m_Runs.back();
      OffsetType next = last.start;
      next[0] += last.length;
      // Comparing whole offsets also ends a run at a row's end. In a full 3 x 3 kernel the element
      // after (1, -1) is (-1, 0), not (2, -1), so the kernel gives three runs of length 3.
      if (next == offset)
      {
        ++last.length;
        continue;
      }
    }
    m_Runs.push_back({ offset, 1 });
    open = true;
  }
}

template <unsigned int VDimension>
ImpulseRows<VDimension>::ImpulseRows(const SizeType & size, const ImpulseSet<VDimension> & impulses)
  : m_Size(size)
  , m_Impulses(impulses)
{
  // A row is numbered by its indices on axes 1 and up, axis 1 fastest; axis 0 does not count.
  SizeValueType rows = 1;
  for (unsigned int k = 1; k < VDimension; ++k)
  {
    rows *= size[k];
  }
  m_First.assign(rows, -1);
  const auto & list = impulses.GetImpulses();
  m_Next.assign(list.size(), -1);
  // Going backwards and putting each impulse at the front of its row's chain leaves the chains in
  // list order. If impulses 0 and 2 share a row, 2 becomes its first, then 0 takes that place with
  // 2 as its next.
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(list.size()) - 1; i >= 0; --i)
  {
    OffsetValueType row = 0;
    for (unsigned int k = VDimension; k-- > 1;)
    {
      row = row * static_cast<OffsetValueType>(size[k]) + list[i].index[k];
    }
    m_Next[i] = m_First[row];
    m_First[row] = i;
  }
}

template <unsigned int VDimension>
void
ImpulseRows<VDimension>::PaintRowMaxima(SizeValueType                              row,
                                        double *                                   values,
                                        const StructuringElementRuns<VDimension> & element) const
{
  // Undoes the row numbering: in a 10 x 20 x 5 image, row 43 gives 43 % 20 = 3 on axis 1 and 43 /
  // 20 = 2 on axis 2.
  IndexType here;
  here[0] = 0;
  for (unsigned int k = 1; k < VDimension; ++k)
  {
    here[k] = static_cast<IndexValueType>(row % m_Size[k]);
    row /= m_Size[k];
  }
  const auto   rowLength = static_cast<OffsetValueType>(m_Size[0]);
  const auto & list = m_Impulses.GetImpulses();
  for (const auto & run : element.GetRuns())
  {
    // The run covers this row from the impulses of the row at here - offset.
    OffsetValueType from = 0;
    bool            inside = true;
    for (unsigned int k = VDimension; k-- > 1 && inside;)
    {
      // An impulse at q covers q + offset, so a run starting at (-1, 1) paints row 5 from the
      // impulses of row 4. A source row outside the image holds no impulse, and the run is
      // skipped.
      const OffsetValueType p = here[k] - run.start[k];
      inside = p >= 0 && p < static_cast<OffsetValueType>(m_Size[k]);
      from = from * static_cast<OffsetValueType>(m_Size[k]) + p;
    }
    if (!inside)
    {
      continue;
    }
    for (std::ptrdiff_t i = m_First[from]; i >= 0; i = m_Next[i])
    {
      const double          value = list[i].value;
      // The run is clipped to the row: an impulse at x = 0 with a run of length 3 starting at -1
      // covers -1 to 1 and paints voxels 0 and 1.
      const OffsetValueType first = list[i].index[0] + run.start[0];
      const OffsetValueType end = std::min<OffsetValueType>(first + run.length, rowLength);
      for (OffsetValueType x = std::max<OffsetValueType>(first, 0); x < end; ++x)
      {
        // Taking the maximum makes the result independent of the order of runs and impulses.
        if (value > values[x])
        {
          values[x] = value;
        }
      }
    }
  }
}

template <unsigned int VDimension>
void
PaintImpulseMaxima(double *                                   buffer,
                   const Size<VDimension> &                   size,
                   const ImpulseSet<VDimension> &             impulses,
                   const StructuringElementRuns<VDimension> & element)
{
  // The size must be the one the impulses were set with, because it decides both the row numbers
  // and where each row starts in the buffer.
  const ImpulseRows<VDimension> rows(size, impulses);
  for (SizeValueType row = 0; row < rows.GetNumberOfRows(); ++row)
  {
    rows.PaintRowMaxima(row, buffer + row * size[0], element);
  }
}

template <typename TDisplacementField>
void
WriteDilatedImpulseDifference(TDisplacementField *                                               field,
                              unsigned int                                                       component,
                              const ImpulseSet<TDisplacementField::ImageDimension> &             positive,
                              const ImpulseSet<TDisplacementField::ImageDimension> &             negative,
                              const StructuringElementRuns<TDisplacementField::ImageDimension> & element)
{
  constexpr unsigned int Dimension = TDisplacementField::ImageDimension;
  using ValueType = typename TDisplacementField::PixelType::ValueType;

  const auto size = field->GetBufferedRegion().GetSize();
  // Must come before the division by the row length below.
  if (field->GetBufferedRegion().GetNumberOfPixels() == 0)
  {
    return;
  }
  // Row by row, so that no image-sized buffer of either sign is needed.
  const ImpulseRows<Dimension> positiveRows(size, positive);
  const ImpulseRows<Dimension> negativeRows(size, negative);
  const SizeValueType          rows = positiveRows.GetNumberOfRows();
  const SizeValueType          length = size[0];
  // A unit takes about 16384 voxels, and at least one row: rows of 256 voxels go 64 to a unit.
  // With 100 such rows there are 2 units, the second holding the remaining 36.
  const SizeValueType          rowsPerUnit = std::max<SizeValueType>(1, (1 << 14) / length);
  auto *                       vectors = field->GetBufferPointer();
  MultiThreaderBase::New()->ParallelizeArray(
    0,
    (rows + rowsPerUnit - 1) / rowsPerUnit,
    [&](SizeValueType unit) {
      // Scratch rows belong to the unit, so concurrent units do not share them.
      std::vector<double> dilatedPositive(length);
      std::vector<double> dilatedNegative(length);
      const SizeValueType lastRow = std::min(rows, (unit + 1) * rowsPerUnit);
      for (SizeValueType row = unit * rowsPerUnit; row < lastRow; ++row)
      {
        // Painting only raises values, so both rows must be cleared or the previous row's maxima
        // would remain.
        std::fill(dilatedPositive.begin(), dilatedPositive.end(), 0.0);
        std::fill(dilatedNegative.begin(), dilatedNegative.end(), 0.0);
        positiveRows.PaintRowMaxima(row, dilatedPositive.data(), element);
        negativeRows.PaintRowMaxima(row, dilatedNegative.data(), element);
        auto * target = vectors + row * length;
        for (SizeValueType x = 0; x < length; ++x)
        {
          target[x][component] = static_cast<ValueType>(dilatedPositive[x] - dilatedNegative[x]);
        }
      }
    },
    nullptr);
}

template <typename TDisplacementField, typename TAllocator>
typename TDisplacementField::Pointer
SmoothFieldAlongAxis(
  const TDisplacementField * input,
  const Neighborhood<typename TDisplacementField::PixelType::ValueType, TDisplacementField::ImageDimension, TAllocator> &
               directionalOperator,
  unsigned int axis)
{
  using PixelType = typename TDisplacementField::PixelType;
  using ValueType = typename PixelType::ValueType;
  constexpr unsigned int Dimension = TDisplacementField::ImageDimension;
  constexpr unsigned int Components = PixelType::Dimension;
  // Lets the pixel buffer be walked below as one flat array of component values.
  static_assert(sizeof(PixelType) == Components * sizeof(ValueType), "vector pixels must be packed values");

  // With radius 0 on the other axes, the operator has 2 * radius + 1 elements, and element i
  // belongs to offset i - radius along the axis.
  for (unsigned int k = 0; k < Dimension; ++k)
  {
    if (k != axis && directionalOperator.GetRadius(k) != 0)
    {
      itkGenericExceptionMacro(<< "The smoothing operator reaches off its axis " << axis);
    }
  }
  const auto region = input->GetLargestPossibleRegion();
  // The offsets below count from the start of the whole region, so a partial buffer would be read
  // at wrong places.
  if (input->GetBufferedRegion() != region)
  {
    itkGenericExceptionMacro(<< "The field to smooth is not buffered whole");
  }

  auto output = TDisplacementField::New();
  output->CopyInformation(input);
  output->SetRegions(region);
  output->Allocate();

  const auto          size = region.GetSize();
  const SizeValueType count = region.GetNumberOfPixels();
  // Returns before the divisions by the axis length.
  if (count == 0)
  {
    return output;
  }

  const std::vector<ValueType> weights(directionalOperator.Begin(), directionalOperator.End());
  const auto                   radius = static_cast<OffsetValueType>(directionalOperator.GetRadius(axis));
  const auto                   taps = static_cast<OffsetValueType>(weights.size());
  const auto                   length = static_cast<OffsetValueType>(size[axis]);
  const auto clamp = [length](OffsetValueType p) { return std::min(std::max<OffsetValueType>(p, 0), length - 1); };

  const ValueType * in = reinterpret_cast<const ValueType *>(input->GetBufferPointer());
  ValueType *       out = reinterpret_cast<ValueType *>(output->GetBufferPointer());

  // Each voxel's sum starts at zero and takes the elements in operator order, in
  // the value type, as the filter's inner product does; only the loops around it
  // are arranged for contiguous memory.
  auto threader = MultiThreaderBase::New();
  if (axis == 0)
  {
    // Rows are copied with replicated ends, so that every tap is a shifted
    // contiguous read.
    const OffsetValueType rowValues = length * Components;
    const SizeValueType   rows = count / static_cast<SizeValueType>(length);
    const SizeValueType   rowsPerUnit = std::max<SizeValueType>(1, (1 << 14) / static_cast<SizeValueType>(length));
    threader->ParallelizeArray(
      0,
      (rows + rowsPerUnit - 1) / rowsPerUnit,
      [&](SizeValueType unit) {
        // For 5 voxels and radius 2 the padded row has 9: positions 0 and 1 repeat voxel 0, 7 and
        // 8 repeat voxel 4. Tap i of voxel x then reads position x + i, without clamping in the
        // inner loop.
        std::vector<ValueType> padded((length + 2 * radius) * Components);
        const SizeValueType    lastRow = std::min(rows, (unit + 1) * rowsPerUnit);
        for (SizeValueType row = unit * rowsPerUnit; row < lastRow; ++row)
        {
          const ValueType * source = in + row * rowValues;
          ValueType *       target = out + row * rowValues;
          for (OffsetValueType p = 0; p < length + 2 * radius; ++p)
          {
            std::copy_n(source + clamp(p - radius) * Components, Components, padded.data() + p * Components);
          }
          // Allocate leaves the pixels uninitialized, and the taps are added onto the target.
          std::fill_n(target, rowValues, ValueType{});
          for (OffsetValueType i = 0; i < taps; ++i)
          {
            const ValueType   w = weights[i];
            const ValueType * shifted = padded.data() + i * Components;
            for (OffsetValueType t = 0; t < rowValues; ++t)
            {
              target[t] += w * shifted[t];
            }
          }
        }
      },
      nullptr);
    return output;
  }

  // Along a higher axis the image is [outer][length][inner] with inner contiguous;
  // inner is cut into tiles small enough that the taps of a sweep along the axis
  // stay in cache.
  SizeValueType inner = Components;
  // Counts the values between neighbours on the axis. For a 100 x 50 x 20 field of 3 components
  // and axis 1, inner is 300 and outer is 20.
  for (unsigned int k = 0; k < axis; ++k)
  {
    inner *= size[k];
  }
  const SizeValueType outer = count * Components / (inner * static_cast<SizeValueType>(length));
  const SizeValueType tile = std::min<SizeValueType>(inner, 1024);
  const SizeValueType tiles = (inner + tile - 1) / tile;
  // The axis is cut into sweeps when slabs and tiles alone give fewer than 64 units, but never
  // into more sweeps than it has voxels. In the example above, 20 slabs of one tile get 4 sweeps
  // of up to 13 voxels, 80 units in all.
  const SizeValueType sweeps = std::min<SizeValueType>(
    static_cast<SizeValueType>(length), std::max<SizeValueType>(1, (64 + outer * tiles - 1) / (outer * tiles)));
  const SizeValueType sweepLength = (static_cast<SizeValueType>(length) + sweeps - 1) / sweeps;
  threader->ParallelizeArray(
    0,
    outer * tiles * sweeps,
    [&](SizeValueType unit) {
      // The sweep varies fastest, then the tile, then the slab. In the same example, unit 7 is
      // sweep 3 of slab 1 and handles voxels 39 to 49.
      const SizeValueType sweep = unit % sweeps;
      const SizeValueType tileIndex = (unit / sweeps) % tiles;
      const SizeValueType slab = unit / (sweeps * tiles);
      const SizeValueType begin = tileIndex * tile;
      // The last tile may be narrower: 1500 inner values split into 1024 and 476.
      const SizeValueType width = std::min(tile, inner - begin);
      const auto          xEnd = std::min<OffsetValueType>(length, (sweep + 1) * sweepLength);
      // As sweepLength is rounded up, the last sweeps can start at or past the end, and their loop
      // does not run: length 10 in 7 sweeps of 2 leaves two of them empty.
      for (auto x = static_cast<OffsetValueType>(sweep * sweepLength); x < xEnd; ++x)
      {
        ValueType * target = out + (slab * length + x) * inner + begin;
        std::fill_n(target, width, ValueType{});
        for (OffsetValueType i = 0; i < taps; ++i)
        {
          const ValueType   w = weights[i];
          // Taps may read voxels that another unit handles. That works because the input is a
          // separate image and is not written.
          const ValueType * source = in + (slab * length + clamp(x + i - radius)) * inner + begin;
          for (SizeValueType t = 0; t < width; ++t)
          {
            target[t] += w * source[t];
          }
        }
      }
    },
    nullptr);
  return output;
}

} // end namespace itk

#endif
