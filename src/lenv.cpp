#include "lenv.h"
