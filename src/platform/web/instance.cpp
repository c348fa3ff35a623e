// One show per folder, in a page: the show's folder is the page's own memory, which
// no other show can reach, so there is nothing to claim.
#include "platform/instance.h"

bool instance_claim_folder() { return true; }
