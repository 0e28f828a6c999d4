#pragma once
#include <string_view>

namespace sp {

// The one argument that is not a setting: with "--help" or "--version" as
// the first argument, writes `usage`, or `name` and the version, to
// standard output and ends the process with 0 (1 when it cannot be
// written). Anything else returns: a malformed setting takes its default.
void answerHelpOrVersion(int argc, const char* const* argv, std::string_view name, std::string_view usage);

// Run first, before anything opens a descriptor. Makes sure 0, 1 and 2 are
// open, so that nothing the tool opens later takes one of their numbers (a
// closed one gets /dev/null). Ends the process, status 1, with a line when
// standard output was closed, and with `usage` on standard error when it is a
// terminal: the stream is binary and goes to a pipe or a file.
void checkStandardStreams(std::string_view usage);

// Whether standard input has reached its end by now, without reading it:
// nothing waits in it and its writer has gone (a pipe or socket), it is a
// file read to its end, or /dev/null (what a closed one became).
bool inputEnded();

// Holds back SIGTERM, SIGINT and SIGHUP in this thread and every thread it
// starts from now on, so that only endOnSignals() takes them. Call it
// before any thread starts.
void holdEndingSignals();

// Waits for SIGTERM, SIGINT or SIGHUP, then ends the process as the end of
// standard input does (every media unit whole) and dies by that signal.
[[noreturn]] void endOnSignals();

// Blocks until the reader of standard output has gone (a pipe or socket
// whose other end closed), then ends the process quietly with status 0:
// nobody is left to read what we would make, even if we make nothing now.
// Never returns where standard output cannot tell (a file).
void watchOutputReader();

}  // namespace sp
