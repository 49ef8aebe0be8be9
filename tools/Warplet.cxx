#include "Warplet.h"
#include "ReadWriteData.h"

namespace quarn
{
int
Warplet(std::vector<std::string>, std::ostream *)
{
  return 1;
}
} // namespace quarn
