/*
 * Sets up abort and signal handling, then runs Warplet and returns its exit status.
 */
#include "Warplet.h"
#include "quarnAbortHandler.h"

#include <iostream>

int
main(int argc, char * argv[])
{
  Quarn::EndOrderlyOnAbort("Warplet");
  Quarn::RemoveOutputOnStoppingSignals();
  return quarn::Warplet(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), &std::cout);
}
