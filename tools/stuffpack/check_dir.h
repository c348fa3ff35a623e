// `stuffpack check DIR`: a whole show folder, read the way the show reads it.
#pragma once

#include <string>

// Prints where each of the eight assets comes from and what is wrong with it;
// 0 when the show would start in dir, 1 otherwise.
int stuffpack_check_dir(const std::string& dir);
