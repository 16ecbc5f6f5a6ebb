#include "ShowUpdateDialog.h"
