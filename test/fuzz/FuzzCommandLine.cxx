// Regrouping and parsing an argument array with Grainer's options registered.
// The input's NUL bytes separate the arguments; the first is the command name.
#include "Grainer.h"
#include "QuarnFuzzSupport.h"
#include "quarnCommandLineParser.h"

#include <sstream>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  quarnfuzz::SilenceStdStreams silence;
  std::vector<std::string>     args = quarnfuzz::SplitArguments(data, size);
  std::vector<char *>          argv;
  for (auto & a : args)
  {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const auto argc = static_cast<unsigned int>(args.size());
  const std::string input(reinterpret_cast<const char *>(data), size);

  auto parser = itk::quarn::CommandLineParser::New();
  parser->SetCommand("Grainer");
  quarn::InitializeCommandLineOptions(parser);

  bool regrouped = true;
  try
  {
    const auto groups = parser->RegroupCommandLineArguments(argc, argv.data());
    QUARN_FUZZ_CHECK(groups.size() <= args.size(), input);
    // What the scan may meet: no delimiter, or a first "[" before a "]" that ends the text.
    for (size_t i = 1; i < groups.size(); ++i)
    {
      const auto & g = groups[i];
      const auto   l = g.find('[');
      const auto   r = g.find(']');
      QUARN_FUZZ_CHECK((l == std::string::npos && r == std::string::npos) ||
                         (l != std::string::npos && r != std::string::npos && l < r && r + 1 == g.size()),
                       input);
    }
  }
  catch (const itk::ExceptionObject &)
  {
    regrouped = false;
  }

  try
  {
    const int result = parser->Parse(argc, argv.data());
    QUARN_FUZZ_CHECK(result == 0 || result == 1, input);
    QUARN_FUZZ_CHECK(regrouped, input);
    for (const char * name : { "image-dimensionality", "input-image", "noise-model", "output", "version", "verbose",
                               "help" })
    {
      const auto option = parser->GetOption(std::string(name));
      QUARN_FUZZ_CHECK(option.IsNotNull(), input);
      const unsigned int n = option->GetNumberOfFunctions();
      QUARN_FUZZ_CHECK((n == 0) == option->GetFunction(0).IsNull(), input);
      for (unsigned int i = 1; result == 0 && i < n; ++i)
      {
        // Older values sit in the same or an earlier stage, never a later one.
        QUARN_FUZZ_CHECK(option->GetFunction(i)->GetStageID() >= option->GetFunction(i - 1)->GetStageID(), input);
        QUARN_FUZZ_CHECK(option->GetFunction(i)->GetArgOrder() < option->GetFunction(i - 1)->GetArgOrder(), input);
      }
    }
    std::ostringstream menu;
    parser->PrintMenu(menu, itk::Indent(5), false);
    parser->Print(menu);
  }
  catch (const itk::ExceptionObject &)
  {
    QUARN_FUZZ_CHECK(!regrouped, input);
  }
  return 0;
}
