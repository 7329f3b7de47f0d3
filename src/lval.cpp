#include "lval.h"
