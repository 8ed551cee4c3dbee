# Writes a C++ source that defines BootResourceData/BootResourceSize with the
# bytes of IMAGE (no IMAGE, or an empty one: size 0).
#   cmake -DIMAGE=<file or empty> -DOUT=<source> -P EmbedImage.cmake
set(bytes "")
set(size 0)
if(IMAGE)
  if(NOT EXISTS "${IMAGE}")
    message(FATAL_ERROR "boot image ${IMAGE} does not exist")
  endif()
  file(SIZE "${IMAGE}" size)
  if(size GREATER 0)
    file(READ "${IMAGE}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # 16 bytes to a line
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
  endif()
endif()
file(WRITE "${OUT}.tmp"
"// Generated from ${IMAGE} by EmbedImage.cmake; do not edit.
#include \"boot/BootResource.h\"

alignas(8) const unsigned char BootResourceData[] = {
${bytes}
0x00  // never empty
};
const std::size_t BootResourceSize = ${size};
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
