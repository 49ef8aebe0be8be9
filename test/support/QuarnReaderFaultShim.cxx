// Preloaded by tests: makes the NIfTI library fail in the ways no small file provokes
// reliably, chosen by a word in the file's name. Other files read as usual.
#include "itkMacro.h"

#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" void *
nifti_image_read(const char * name, int readData)
{
  if (std::strstr(name, "hang") != nullptr)
  {
    for (volatile unsigned long spin = 0;; spin = spin + 1)
    {
    }
  }
  if (std::strstr(name, "memory") != nullptr)
  {
    // Grows until an allocation fails; stops at 4 GB where nothing limits it.
    std::vector<std::unique_ptr<char[]>> held;
    for (int i = 0; i < 64; ++i)
    {
      held.emplace_back(new char[64u << 20]);
      std::memset(held.back().get(), 1, 64u << 20);
    }
  }
  if (std::strstr(name, "length") != nullptr)
  {
    throw std::length_error("vector::_M_default_append");
  }
  if (std::strstr(name, "unnamed") != nullptr)
  {
    throw 17;
  }
  using Read = void * (*)(const char *, int);
  static const auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "nifti_image_read"));
  return real(name, readData);
}

// The image library's own exception while readers are asked whether they read the file.
extern "C" int
is_nifti_file(const char * name)
{
  if (std::strstr(name, "probe") != nullptr)
  {
    itkGenericExceptionMacro("No directories found in TIFF file.");
  }
  using Probe = int (*)(const char *);
  static const auto real = reinterpret_cast<Probe>(dlsym(RTLD_NEXT, "is_nifti_file"));
  return real(name);
}
