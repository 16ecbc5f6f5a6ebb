#include "LogHandler.h"
