// The process's descriptors: the three standard ones, and the limit on how many may
// be open. Every program of ours fills the standard ones first thing.
#pragma once

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that the
// next file or connection opened never takes one of their numbers (a line meant for
// stderr would otherwise go into it). False when /dev/null cannot be opened.
bool descriptors_fill_standard();

// Whether no further descriptor can be opened because the process has reached its
// limit (EMFILE); the limit itself (ulimit -n) in *limit when given.
bool descriptors_at_limit(long* limit);
