#ifndef quarnAbortHandler_h
#define quarnAbortHandler_h

namespace Quarn
{
/** Some libraries under the image readers (GDCM among them) stop the process
 * with a failed assertion on certain damaged files. For a command-line run this
 * turns such a stop into an orderly failure: one line on the standard error
 * stream, the removal of the output that the run had begun, and exit status 1.
 * Called once, by main. */
void
EndOrderlyOnAbort(const char * programName);

/** SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGALRM, SIGUSR1 and SIGUSR2
 * remove the output that the run had begun, then end the process as the signal
 * does by default (so its status tells the signal). Signals that the process
 * ignores stay ignored. SIGXFSZ is ignored, so that a write past the file-size
 * limit fails as on a full disk. Called once, by main. */
void
RemoveOutputOnStoppingSignals();

/** Between these two calls (which nest) a stopping signal waits: it takes effect
 * once the last hold is released, so a staged output is never moved in half. */
void
HoldStoppingSignals();
void
ReleaseStoppingSignals();

/** The folder holding an output whose write has begun and not yet finished,
 * removed with its files if the process is stopped meanwhile; null clears it.
 * A library's stop meanwhile is reported naming the output, as the user gave it. */
void
SetStagingFolder(const char * folder, const char * outputName = nullptr);
} // namespace Quarn

#endif
