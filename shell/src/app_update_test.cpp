#include "app_update.h"
