# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<symbol> -P EmbedBytes.cmake: writes a C++ unit that
# defines `extern const unsigned char NAME[]` with the file's bytes and `NAME##Size`.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes
       "${bytes}")
# Aligned as the file's own readers (ELF headers, say) would have it in memory.
file(WRITE ${OUT}.tmp "#include <cstddef>\n\nextern const unsigned char ${NAME}[];\n"
     "alignas(16) const unsigned char ${NAME}[] = {\n${bytes}};\n"
     "extern const size_t ${NAME}Size = ${size};\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
