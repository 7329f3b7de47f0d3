#include "mpc_internal.h"
