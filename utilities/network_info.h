// DVUNetworkInfo lives beside the environment facts; this header names it on its own.
#pragma once

#include "utilities/app_environment_util.h"
