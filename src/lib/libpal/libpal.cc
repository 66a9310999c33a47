#include "libpal/libpal.h"

int pl_init() { return 0; }
int pl_exit() { return 0; }
