// The one definition of the jsmn JSON tokeniser in the library. Every other
// file includes <jsmn.h> as a header only: JSMN_HEADER and JSMN_PARENT_LINKS
// are set for the whole build in CMake.
#undef JSMN_HEADER
#include <jsmn.h>
