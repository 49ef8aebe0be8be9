#ifndef quarnAbortHandler_h
#define quarnAbortHandler_h

namespace Quarn
{
/** Some libraries under the image readers (GDCM among them) stop the process
 * with a failed assertion on certain damaged files. For a command-line run this
 * turns such a stop into an orderly failure: one line on the standard error
 * stream, the removal of an output file that the run had begun, and exit
 * status 1. Called once, by main. */
void
EndOrderlyOnAbort(const char * programName);

/** The output file a write has begun and not yet finished, removed if the
 * process is stopped meanwhile; null clears it. */
void
SetPendingOutputFile(const char * fileName);
} // namespace Quarn

#endif
