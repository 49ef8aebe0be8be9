// The control-point list splitter on any text.
#include "QuarnFuzzSupport.h"
#include "Warplet.h"

#include <algorithm>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const std::string text = quarnfuzz::ArgumentText(data, size);
  const auto        values = quarn::ConvertVector<float>(text);
  // Each 'x' can add one piece, so "1x2x3" allows up to 3 values; fewer are accepted, as pieces
  // may yield none.
  const auto        pieces = static_cast<size_t>(std::count(text.begin(), text.end(), 'x')) + 1;
  QUARN_FUZZ_CHECK(values.size() <= pieces, text);
  return 0;
}
