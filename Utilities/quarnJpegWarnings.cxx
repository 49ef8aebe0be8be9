#include "quarnJpegWarnings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <initializer_list>

// jpeglib.h needs the size types first.
#include <jpeglib.h>

namespace Quarn
{
namespace
{
std::atomic<std::uint64_t> g_DamageWarnings{ 0 };

using StdError = jpeg_error_mgr * (*)(jpeg_error_mgr *);
using Emit = void (*)(j_common_ptr, int);

// The texts of the warnings that mean the data is cut or corrupt, the same in libjpeg-turbo
// and in the IJG code GDCM bundles (whose message numbers differ). Extraneous bytes
// before a marker, which honest encoders leave, are not among them.
bool
IsDamage(const char * text)
{
  for (const char * damage : { "Premature end of JPEG file", "premature end of data segment", "bad Huffman code",
                               "bad arithmetic code", "instead of RST" })
  {
    if (std::strstr(text, damage) != nullptr)
    {
      return true;
    }
  }
  return false;
}

/** One JPEG library's jpeg_std_error, found under its name after this program's, and the
 * message function it installs. */
struct Library
{
  StdError stdError{ nullptr };
  Emit     emit{ nullptr };
};

Library
Find(const char * name)
{
  Library library;
  library.stdError = reinterpret_cast<StdError>(dlsym(RTLD_NEXT, name));
  if (library.stdError == nullptr)
  {
    std::fprintf(stderr, "The JPEG library's %s cannot be found.\n", name);
    std::abort();
  }
  jpeg_error_mgr probe{};
  library.emit = library.stdError(&probe)->emit_message;
  return library;
}

template <int VLibrary>
Library &
Slot()
{
  static Library library;
  return library;
}

template <int VLibrary>
void
CountingEmit(j_common_ptr info, int level)
{
  // A negative level is a warning; only decoding ones are counted.
  if (level < 0 && info->is_decompressor && info->err->format_message != nullptr)
  {
    char text[JMSG_LENGTH_MAX] = { 0 };
    info->err->format_message(info, text);
    if (IsDamage(text))
    {
      ++g_DamageWarnings;
    }
  }
  Slot<VLibrary>().emit(info, level);
}

template <int VLibrary>
jpeg_error_mgr *
CountingStdError(jpeg_error_mgr * err, const char * name)
{
  static const bool found = (Slot<VLibrary>() = Find(name), true);
  (void)found;
  Slot<VLibrary>().stdError(err);
  err->emit_message = &CountingEmit<VLibrary>;
  return err;
}
} // namespace

std::uint64_t
JpegDamageWarnings()
{
  return g_DamageWarnings.load();
}

} // namespace Quarn

// Defined in the program, these come before the libraries' own: every decoder's error
// manager then counts its damage warnings.
extern "C" jpeg_error_mgr *
jpeg_std_error(jpeg_error_mgr * err)
{
  return Quarn::CountingStdError<0>(err, "jpeg_std_error");
}

extern "C" jpeg_error_mgr *
gdcmjpeg8_jpeg_std_error(jpeg_error_mgr * err)
{
  return Quarn::CountingStdError<1>(err, "gdcmjpeg8_jpeg_std_error");
}

extern "C" jpeg_error_mgr *
gdcmjpeg12_jpeg_std_error(jpeg_error_mgr * err)
{
  return Quarn::CountingStdError<2>(err, "gdcmjpeg12_jpeg_std_error");
}

extern "C" jpeg_error_mgr *
gdcmjpeg16_jpeg_std_error(jpeg_error_mgr * err)
{
  return Quarn::CountingStdError<3>(err, "gdcmjpeg16_jpeg_std_error");
}
