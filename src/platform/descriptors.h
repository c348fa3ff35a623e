// The process's descriptors: the three standard ones, and the limit on how many may
// be open. Every program of ours fills the standard ones first thing.
#pragma once

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that the
// next file or connection opened never takes one of their numbers (a line meant for
// stderr would otherwise go into it). False when /dev/null cannot be opened.
bool descriptors_fill_standard();

// How many more descriptors the process could open, counted up to most: fewer than
// most means the limit is that close.
int descriptors_free(int most);
// What to add to a failure for want of descriptors, naming the limit the user can
// raise: " (the limit on open descriptors, ulimit -n, is 7)".
const char* descriptors_limit_note();
