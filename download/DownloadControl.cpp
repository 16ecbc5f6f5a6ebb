#include "DownloadControl.h"
