# Replaces each line "<!--#include NAME-->" of IN by the file NAME beside
# it and writes OUT: cmake -DIN=<page> -DOUT=<file> -P assemble_page.cmake
get_filename_component(dir "${IN}" DIRECTORY)
file(READ "${IN}" text)
string(REGEX MATCHALL "<!--#include [^ ]+-->" includes "${text}")
foreach(inc IN LISTS includes)
  string(REGEX REPLACE "<!--#include ([^ ]+)-->" "\\1" name "${inc}")
  file(READ "${dir}/${name}" part)
  string(REPLACE "${inc}" "${part}" text "${text}")
endforeach()
file(WRITE "${OUT}" "${text}")
