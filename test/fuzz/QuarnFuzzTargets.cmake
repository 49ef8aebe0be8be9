# The fuzz targets and the libraries each one needs; shared by the fuzz build and
# the replay tests.
set(QUARN_FUZZ_TARGETS
  FuzzCommandLine
  FuzzConvert
  FuzzAddFunction
  FuzzBreakUpString
  FuzzConvertVector
  FuzzMGHReader
  FuzzReadPath)
set(QUARN_FUZZ_LIBS_FuzzCommandLine QuarnGrainerTool)
set(QUARN_FUZZ_LIBS_FuzzConvert QuarnFoundation)
set(QUARN_FUZZ_LIBS_FuzzAddFunction QuarnFoundation)
set(QUARN_FUZZ_LIBS_FuzzBreakUpString QuarnFoundation)
set(QUARN_FUZZ_LIBS_FuzzConvertVector QuarnWarpletTool)
set(QUARN_FUZZ_LIBS_FuzzMGHReader QuarnFoundation)
set(QUARN_FUZZ_LIBS_FuzzReadPath QuarnFoundation)
