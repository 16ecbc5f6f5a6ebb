#include "ReqUtil.h"
