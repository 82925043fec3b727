// Response building (placeholder).
#include "respond.h"
