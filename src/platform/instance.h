// One show per folder. Two shows started in the same working folder would fight over
// the screen and over sound.dll; the second would take the screen from the first
// before failing. The running show holds a lock on its working folder for its whole
// life, and a show that finds it held refuses before it touches anything.
//
// Linux: flock on a descriptor of the folder itself (no file is made there; the lock
// goes with the process, however it ends). Windows: a named mutex whose name comes
// from the folder's full path, case folded as the file system compares names.
#pragma once

// Takes the working folder's lock, held until the process ends. False, with the
// reason recorded (base/reason.h), when another show holds it. A folder that cannot
// be locked for another cause (no lock support on the file system) is not refused.
bool instance_claim_folder();
