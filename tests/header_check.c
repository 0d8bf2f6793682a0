/* The public header compiles as C, on its own. */
#include "korvane.h"

int32_t (KORVANE_CALL *const korvane_header_check[])(const char*, const char*) = {nDeleteSection,
                                                                                 nCreateSection};
