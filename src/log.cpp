// Log sink (placeholder).
#include "log.h"
