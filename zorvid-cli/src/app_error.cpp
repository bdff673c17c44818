#include "app_error.h"
