// The file layer stack: layers, dispatch, the default stack and its bootstrap.
#include "Tessaril/File.h"
