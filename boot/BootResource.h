#pragma once
// The image built into boot (the "BOOTFILE" resource). Each executable links one
// generated definition of these; an executable built without an image gets size 0.
#include <cstddef>

extern const unsigned char BootResourceData[];
extern const std::size_t BootResourceSize;
