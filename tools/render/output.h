// The files a render writes whole (the video, the log): each is made as a temporary
// file beside its name (".NAME.XXXXXX", created exclusively, held under a lock while
// the render runs) and renamed over the name only once complete and checked. A
// render that fails or is interrupted leaves the earlier file as it was.
#pragma once

#include <string>

enum OutputFile { kOutputVideo, kOutputLog, kOutputCount };

// Makes the temporary file for path. Refuses (false, with error) when path is a
// folder, when the folder takes no new file, or when another render is writing the
// same name; temporary files of that name that no render holds (left by a killed
// run) are removed. The descriptor of the temporary file is `fd` (owned here).
bool output_claim(OutputFile which, const std::string& path, int& fd, std::string& error);
bool output_claimed(OutputFile which);
// The temporary file's path, for a writer that opens it by name.
std::string output_temporary(OutputFile which);
// Puts the temporary file in place of path. False with error when the temporary
// file is no longer the one made (it was replaced) or the rename failed.
bool output_commit(OutputFile which, std::string& error);
// Removes every temporary file not committed. Safe to call more than once.
void output_discard();
