#ifndef itkStableGaussianOperator_hxx
#define itkStableGaussianOperator_hxx

#include "itkStableGaussianOperator.h"

#include "itkMath.h"

#include <algorithm>
#include <cmath>

namespace itk
{

template <typename TPixel, unsigned int VDimension, typename TAllocator>
auto
StableGaussianOperator<TPixel, VDimension, TAllocator>::GenerateCoefficients() -> CoefficientVector
{
  CoefficientVector coefficients = Superclass::GenerateCoefficients();
  if (std::all_of(coefficients.begin(), coefficients.end(), [](double c) { return std::isfinite(c); }))
  {
    return coefficients;
  }
  const std::vector<double> stable = this->GenerateLargeVarianceCoefficients();
  return CoefficientVector(stable.begin(), stable.end());
}

template <typename TPixel, unsigned int VDimension, typename TAllocator>
std::vector<double>
StableGaussianOperator<TPixel, VDimension, TAllocator>::GenerateLargeVarianceCoefficients()
{
  const double t = this->GetVariance();

  // e^-t I_n(t) * sqrt(2 pi t), from the uniform expansion of I_n(t) in s = sqrt(n^2 + t^2):
  //   I_n(t) ~ e^(s - n asinh(n/t)) / sqrt(2 pi s) * (1 + u1(p)/s + u2(p)/s^2 + u3(p)/s^3), p = n/s,
  // whose next term is below 1e-12 of the first once t exceeds a few hundred. s - t is
  // taken as n^2/(s + t), so that nothing cancels.
  const auto scaled = [t](double n) {
    const double q = n / t;
    const double s = std::isinf(t) ? t : t * std::sqrt(1.0 + q * q);
    const double p2 = std::isinf(t) ? 0.0 : (n / s) * (n / s);
    const double u1 = (3.0 - 5.0 * p2) / 24.0;
    const double u2 = (81.0 + p2 * (-462.0 + p2 * 385.0)) / 1152.0;
    const double u3 = (30375.0 + p2 * (-369603.0 + p2 * (765765.0 - p2 * 425425.0))) / 414720.0;
    const double series = 1.0 + (u1 + (u2 + u3 / s) / s) / s;
    const double exponent = n * n / (s + t) - n * std::asinh(q);
    return std::exp(exponent) * series / std::sqrt(std::sqrt(1.0 + q * q));
  };

  // GaussianOperator's loop: grow the half kernel until it holds 1 - maximum error of
  // the weight, a coefficient vanishes, or it is wider than the maximum width. The
  // half kernel here carries the factor sqrt(2 pi t), and so does the bound.
  const double        bound = (1.0 - this->GetMaximumError()) * std::sqrt(2.0 * Math::pi * t);
  std::vector<double> half{ scaled(0.0), scaled(1.0) };
  double              sum = half[0] + 2.0 * half[1];
  for (unsigned int i = 2; sum < bound; ++i)
  {
    half.push_back(scaled(i));
    sum += 2.0 * half[i];
    if (half[i] <= 0.0)
    {
      break;
    }
    if (half.size() > this->GetMaximumKernelWidth())
    {
      itkWarningMacro("Kernel size has exceeded the specified maximum width of "
                      << this->GetMaximumKernelWidth() << " and has been truncated to " << half.size()
                      << " elements.  You can raise the maximum width using the SetMaximumKernelWidth method.");
      break;
    }
  }

  std::vector<double> coefficients(2 * half.size() - 1);
  const std::size_t   centre = half.size() - 1;
  for (std::size_t i = 0; i < half.size(); ++i)
  {
    coefficients[centre + i] = coefficients[centre - i] = half[i] / sum;
  }
  return coefficients;
}

} // end namespace itk

#endif
