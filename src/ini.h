// A small reader of INI files: the whole file is parsed at ini_open, then
// sections and keys are located and values read. Read-only.
#pragma once

#include <cstddef>

struct ini_t;
typedef ini_t* ini_fd_t;

constexpr const char* INI_READ = "r";

// None (nullptr) when the name is empty, the file cannot be read, holds a NUL
// byte before its end, or is 4 GiB or larger.
ini_fd_t ini_open(const char* name, const char* mode, const char* comment);
int ini_locateHeading(ini_fd_t fd, const char* heading);
int ini_locateKey(ini_fd_t fd, const char* key);
int ini_readString(ini_fd_t fd, char* str, size_t size);
int ini_readInt(ini_fd_t fd, int* value);
void ini_close(ini_fd_t fd);
