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
void
PaintImpulseMaxima(double *                                   buffer,
                   const Size<VDimension> &                   size,
                   const ImpulseSet<VDimension> &             impulses,
                   const StructuringElementRuns<VDimension> & element)
{
  const auto rowLength = static_cast<OffsetValueType>(size[0]);
  for (const auto & impulse : impulses.GetImpulses())
  {
    const double value = impulse.value;
    for (const auto & run : element.GetRuns())
    {
      OffsetValueType row = 0;
      bool            inside = true;
      for (unsigned int k = VDimension - 1; k >= 1 && inside; --k)
      {
        const OffsetValueType p = impulse.index[k] + run.start[k];
        inside = p >= 0 && p < static_cast<OffsetValueType>(size[k]);
        row = row * static_cast<OffsetValueType>(size[k]) + p;
      }
      if (!inside)
      {
        continue;
      }
      const OffsetValueType first = impulse.index[0] + run.start[0];
      const OffsetValueType begin = std::max<OffsetValueType>(first, 0);
      const OffsetValueType end = std::min<OffsetValueType>(first + run.length, rowLength);
      double *              voxel = buffer + row * rowLength;
      for (OffsetValueType x = begin; x < end; ++x)
      {
        if (value > voxel[x])
        {
          voxel[x] = value;
        }
      }
    }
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
  using ValueType = typename TDisplacementField::PixelType::ValueType;

  const auto          size = field->GetBufferedRegion().GetSize();
  const SizeValueType count = field->GetBufferedRegion().GetNumberOfPixels();
  if (count == 0)
  {
    return;
  }
  std::vector<double> dilatedPositive(count, 0.0);
  std::vector<double> dilatedNegative(count, 0.0);
  PaintImpulseMaxima(dilatedPositive.data(), size, positive, element);
  PaintImpulseMaxima(dilatedNegative.data(), size, negative, element);

  auto *                  vectors = field->GetBufferPointer();
  constexpr SizeValueType chunk = 1 << 16;
  MultiThreaderBase::New()->ParallelizeArray(
    0,
    (count + chunk - 1) / chunk,
    [&](SizeValueType c) {
      const SizeValueType end = std::min(count, (c + 1) * chunk);
      for (SizeValueType v = c * chunk; v < end; ++v)
      {
        vectors[v][component] = static_cast<ValueType>(dilatedPositive[v] - dilatedNegative[v]);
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
  static_assert(sizeof(PixelType) == Components * sizeof(ValueType), "vector pixels must be packed values");

  for (unsigned int k = 0; k < Dimension; ++k)
  {
    if (k != axis && directionalOperator.GetRadius(k) != 0)
    {
      itkGenericExceptionMacro(<< "The smoothing operator reaches off its axis " << axis);
    }
  }
  const auto region = input->GetLargestPossibleRegion();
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
  for (unsigned int k = 0; k < axis; ++k)
  {
    inner *= size[k];
  }
  const SizeValueType outer = count * Components / (inner * static_cast<SizeValueType>(length));
  const SizeValueType tile = std::min<SizeValueType>(inner, 1024);
  const SizeValueType tiles = (inner + tile - 1) / tile;
  const SizeValueType sweeps = std::min<SizeValueType>(
    static_cast<SizeValueType>(length), std::max<SizeValueType>(1, (64 + outer * tiles - 1) / (outer * tiles)));
  const SizeValueType sweepLength = (static_cast<SizeValueType>(length) + sweeps - 1) / sweeps;
  threader->ParallelizeArray(
    0,
    outer * tiles * sweeps,
    [&](SizeValueType unit) {
      const SizeValueType sweep = unit % sweeps;
      const SizeValueType tileIndex = (unit / sweeps) % tiles;
      const SizeValueType slab = unit / (sweeps * tiles);
      const SizeValueType begin = tileIndex * tile;
      const SizeValueType width = std::min(tile, inner - begin);
      const auto          xEnd = std::min<OffsetValueType>(length, (sweep + 1) * sweepLength);
      for (auto x = static_cast<OffsetValueType>(sweep * sweepLength); x < xEnd; ++x)
      {
        ValueType * target = out + (slab * length + x) * inner + begin;
        std::fill_n(target, width, ValueType{});
        for (OffsetValueType i = 0; i < taps; ++i)
        {
          const ValueType   w = weights[i];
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
