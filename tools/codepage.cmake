# GBK and Big5 tables of base/kx_codepage.cpp, generated from the system's iconv.
# The generator runs at build time only, so it is built without sanitizers.
add_executable(brivane_gen_codepage ${CMAKE_CURRENT_LIST_DIR}/gen_codepage.cpp)
set_target_properties(brivane_gen_codepage PROPERTIES
  OUTPUT_NAME gen_codepage
  COMPILE_OPTIONS "-Wall;-Wextra;-O1"
  LINK_OPTIONS "")

set(kx_codepage_tables ${CMAKE_BINARY_DIR}/generated/kx_codepage_tables.h)
add_custom_command(
  OUTPUT ${kx_codepage_tables}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND brivane_gen_codepage ${kx_codepage_tables}.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${kx_codepage_tables}.tmp ${kx_codepage_tables}
  DEPENDS brivane_gen_codepage
  COMMENT "Generating the code-page tables"
  VERBATIM)
add_custom_target(brivane_codepage_tables DEPENDS ${kx_codepage_tables})
