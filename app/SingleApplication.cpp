#include "SingleApplication.h"
