// Checks a file before it may be selected as the service library: an ELF
// shared object for this machine that exports call_iotmain. The file is read,
// never loaded.
#pragma once

// 1 when HOST_FILE passes; otherwise 0 with the reason in WHY (CAP bytes).
int elf_library_check(const char* host_file, char* why, int cap);
