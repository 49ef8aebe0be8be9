// Splitting one value text into a name and bracket parameters.
#include "QuarnFuzzSupport.h"
#include "quarnCommandLineOption.h"

// Each input gets a fresh option, so functions stored by one run cannot upset the counts checked
// in the next.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const std::string text = quarnfuzz::ArgumentText(data, size);
  auto              option = itk::quarn::CommandLineOption::New();
  option->AddFunction(text, '[', ']', 7);

  QUARN_FUZZ_CHECK(option->GetNumberOfFunctions() == 1, text);
  const auto value = option->GetFunction(0);
  QUARN_FUZZ_CHECK(value.IsNotNull() && option->GetFunction(1).IsNull(), text);
  QUARN_FUZZ_CHECK(value->GetArgOrder() == 7, text);

  const auto left = text.find('[');
  // Only the presence of both delimiters counts, not their order: "a[b" must stay whole as a name,
  // while "]a[" goes to the other branch with the name "]a" and at least one parameter.
  if (left == std::string::npos || text.find(']') == std::string::npos)
  {
    QUARN_FUZZ_CHECK(value->GetName() == text, text);
    QUARN_FUZZ_CHECK(value->GetNumberOfParameters() == 0, text);
  }
  else
  {
    QUARN_FUZZ_CHECK(value->GetName() == text.substr(0, left), text);
    QUARN_FUZZ_CHECK(value->GetNumberOfParameters() >= 1, text);
    // Every parameter is a piece of the text after the first left delimiter.
    const std::string tail = text.substr(left + 1);
    for (unsigned int i = 0; i < value->GetNumberOfParameters(); ++i)
    {
      // An empty parameter passes too, since find places an empty string at position 0.
      QUARN_FUZZ_CHECK(tail.find(value->GetParameter(i)) != std::string::npos, text);
    }
  }
  // Asking one past the last parameter must give an empty string, also when there are none.
  QUARN_FUZZ_CHECK(value->GetParameter(value->GetNumberOfParameters()).empty(), text);
  return 0;
}
