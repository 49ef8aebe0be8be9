#include "Grainer.h"
#include "ReadWriteData.h"

namespace quarn
{
int
Grainer(std::vector<std::string>, std::ostream *)
{
  return 1;
}
} // namespace quarn
