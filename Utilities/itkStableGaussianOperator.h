#ifndef itkStableGaussianOperator_h
#define itkStableGaussianOperator_h

#include "itkGaussianOperator.h"

#include <vector>

namespace itk
{
/** \class StableGaussianOperator
 * \brief GaussianOperator whose kernel stays finite at any variance.
 *
 * GaussianOperator builds the discrete Gaussian kernel e^-t I_n(t) from modified
 * Bessel functions I_n(t) and the factor e^-t taken apart; above a variance of about
 * 709 I_n(t) overflows a double and every coefficient becomes NaN. Wherever
 * GaussianOperator's coefficients are finite this operator takes them unchanged, so
 * a filter run with it gives the same output bit for bit. Elsewhere it computes the
 * same kernel with the factor folded into the Bessel function, by the uniform
 * asymptotic expansion of I_n(t), and truncates and normalises it by the same rule
 * (maximum error, maximum kernel width).
 */
template <typename TPixel, unsigned int VDimension = 2, typename TAllocator = NeighborhoodAllocator<TPixel>>
class ITK_TEMPLATE_EXPORT StableGaussianOperator : public GaussianOperator<TPixel, VDimension, TAllocator>
{
public:
  using Self = StableGaussianOperator;
  using Superclass = GaussianOperator<TPixel, VDimension, TAllocator>;

  // No type macro of its own: the warnings of GaussianOperator's loop keep naming
  // GaussianOperator, as the smoothing printed them before this operator took its place.

  /** The whole kernel computed by the expansion, centre in the middle, whatever the
   * variance; accurate to double rounding for variances above a few hundred. */
  std::vector<double>
  GenerateLargeVarianceCoefficients();

protected:
  using CoefficientVector = typename Superclass::CoefficientVector;

  CoefficientVector
  GenerateCoefficients() override;
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkStableGaussianOperator.hxx"
#endif

#endif
