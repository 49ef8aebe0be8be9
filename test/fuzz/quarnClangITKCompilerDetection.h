// Force-included ahead of every translation unit of the clang fuzz build.
// Debian's generated itk_compiler_detection.h knows only GCC and stops with
// "Unsupported compiler" under clang; taking its include guard first and giving
// the macros ITK's headers read lets clang++ compile against them unchanged.
#ifndef quarnClangITKCompilerDetection_h
#define quarnClangITKCompilerDetection_h

#if defined(__cplusplus) && defined(__clang__)

#  define ITK_COMPILER_DETECTION_H

#  define ITK_COMPILER_IS_Clang 1
#  define ITK_COMPILER_IS_AppleClang 0
#  define ITK_COMPILER_IS_GNU 0
#  define ITK_COMPILER_IS_MSVC 0

// The C++11/14 language features that ITK asks about are all in clang 14 at -std=c++17.
#  define ITK_COMPILER_CXX_ALIGNAS 1
#  define ITK_COMPILER_CXX_ALIGNOF 1
#  define ITK_COMPILER_CXX_ATTRIBUTE_DEPRECATED 1
#  define ITK_COMPILER_CXX_CONSTEXPR 1
#  define ITK_COMPILER_CXX_DELETED_FUNCTIONS 1
#  define ITK_COMPILER_CXX_EXTERN_TEMPLATES 1
#  define ITK_COMPILER_CXX_FINAL 1
#  define ITK_COMPILER_CXX_NOEXCEPT 1
#  define ITK_COMPILER_CXX_NULLPTR 1
#  define ITK_COMPILER_CXX_OVERRIDE 1
#  define ITK_COMPILER_CXX_STATIC_ASSERT 1
#  define ITK_COMPILER_CXX_THREAD_LOCAL 1

#  define ITK_ALIGNAS(X) alignas(X)
#  define ITK_ALIGNOF(X) alignof(X)
#  ifndef ITK_DEPRECATED
#    define ITK_DEPRECATED [[deprecated]]
#    define ITK_DEPRECATED_MSG(MSG) [[deprecated(MSG)]]
#  endif
#  define ITK_CONSTEXPR constexpr
#  define ITK_DELETED_FUNCTION = delete
#  define ITK_EXTERN_TEMPLATE extern
#  define ITK_FINAL final
#  define ITK_NOEXCEPT noexcept
#  define ITK_NOEXCEPT_EXPR(X) noexcept(X)
#  define ITK_NULLPTR nullptr
#  define ITK_OVERRIDE override
#  define ITK_STATIC_ASSERT(X) static_assert(X, #X)
#  define ITK_STATIC_ASSERT_MSG(X, MSG) static_assert(X, MSG)
#  define ITK_THREAD_LOCAL thread_local

#endif

#endif
