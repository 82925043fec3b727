// CGI gateway (placeholder).
#include "cgi.h"
