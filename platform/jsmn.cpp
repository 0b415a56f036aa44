// The one translation unit that compiles jsmn's implementation. Every other
// file includes <jsmn.h> as a plain header: JSMN_HEADER and JSMN_PARENT_LINKS
// are set for the whole build in CMake.
#undef JSMN_HEADER
#include <jsmn.h>
