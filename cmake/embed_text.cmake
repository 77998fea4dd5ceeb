# cmake -DIN=file -DOUT=header.h -DNAME=identifier -P embed_text.cmake
# Writes `static const char NAME[] = "...";` holding the bytes of IN (text files).
file(READ "${IN}" text)
string(REPLACE "\\" "\\\\" text "${text}")
string(REPLACE "\"" "\\\"" text "${text}")
string(REPLACE "\r" "" text "${text}")
string(REPLACE "\n" "\\n\"\n    \"" text "${text}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\n#pragma once\nstatic const char ${NAME}[] =\n    \"${text}\";\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
