# The program's art, sound and home pages, drawn at build time into
# resource/ beside the program. The generator shares the layout numbers and
# the skin file names with the application (header-only), so every image is
# sized from the rectangle it is drawn into. Built without sanitizers: it
# only runs during the build.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
add_executable(brivane_gen_skins ${CMAKE_CURRENT_LIST_DIR}/gen_skins.cpp)
target_include_directories(brivane_gen_skins PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(brivane_gen_skins PRIVATE PNG::PNG JPEG::JPEG)
set_target_properties(brivane_gen_skins PROPERTIES
  OUTPUT_NAME gen_skins
  COMPILE_OPTIONS "-Wall;-Wextra;-O1"
  LINK_OPTIONS "")

set(brivane_resource_dir ${CMAKE_BINARY_DIR}/resource)
set(brivane_resource_stamp ${CMAKE_BINARY_DIR}/generated/resource.stamp)
add_custom_command(
  OUTPUT ${brivane_resource_stamp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${brivane_resource_dir} ${CMAKE_BINARY_DIR}/generated
  COMMAND brivane_gen_skins ${brivane_resource_dir}
  COMMAND ${CMAKE_COMMAND} -E touch ${brivane_resource_stamp}
  DEPENDS brivane_gen_skins ${CMAKE_SOURCE_DIR}/ui/app/layout_data.h ${CMAKE_SOURCE_DIR}/ui/app/skin_names.h
  COMMENT "Drawing the skins, sounds and home pages"
  VERBATIM)
add_custom_target(brivane_resources ALL DEPENDS ${brivane_resource_stamp})
