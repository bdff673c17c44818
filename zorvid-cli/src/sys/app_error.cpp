#include "sys/app_error.h"
