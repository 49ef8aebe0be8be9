/*
 * Passes the arguments after the program name to Grainer, or none when argc is 0.
 */
#include "Grainer.h"
#include "quarnAbortHandler.h"

#include <iostream>

int
main(int argc, char * argv[])
{
  Quarn::EndOrderlyOnAbort("Grainer");
  Quarn::RemoveOutputOnStoppingSignals();
  return quarn::Grainer(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), &std::cout);
}
