#include "Grainer.h"

#include <iostream>

int
main(int argc, char * argv[])
{
  return quarn::Grainer(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), &std::cout);
}
