// Parse entry (placeholder).
#include "parse.h"
