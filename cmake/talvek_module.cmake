# talvek_add_extension(<package dir> <module> <source>): builds one pybind11 extension module that
# links the framework core and installs it into <package dir> of the wheel, finding the core by a
# path relative to itself.
function(talvek_add_extension package_dir module source)
  string(REPLACE "/" "_" target "${package_dir}_${module}")
  pybind11_add_module(${target} MODULE ${source})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${module})
  target_link_libraries(${target} PRIVATE talvek_core)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # Relative path from the module's folder up to the package root, then down into talvek/.
  string(REGEX REPLACE "[^/]+" ".." up "${package_dir}")
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "$ORIGIN/${up}/talvek"
    BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${target} LIBRARY DESTINATION ${package_dir})
endfunction()

# talvek_add_module(<folder> <module>): a library module talvek_alg/<folder>/<module>.cpp.
function(talvek_add_module folder module)
  talvek_add_extension(talvek_alg/${folder} ${module}
    ${CMAKE_SOURCE_DIR}/src/talvek_alg/${folder}/${module}.cpp)
endfunction()
