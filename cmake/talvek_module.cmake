# talvek_add_extension(<package dir> <module> <source>): builds one pybind11 extension module that
# links the framework core and its Python face and installs it into <package dir> of the wheel,
# finding the core by a path relative to itself.
#
# pybind11's headers are most of every module's compile time, and every extension compiles with the
# same flags, so they share one precompiled talvek/python.hpp: the first extension added builds it,
# the others reuse it.
function(talvek_add_extension package_dir module source)
  string(REPLACE "/" "_" target "${package_dir}_${module}")
  pybind11_add_module(${target} MODULE ${source})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${module})
  target_link_libraries(${target} PRIVATE talvek_python)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # CMake's per-target <target>_EXPORTS define would make each module's flags differ; nothing reads it.
  set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
  get_property(header_owner GLOBAL PROPERTY TALVEK_PRECOMPILED_HEADER_OWNER)
  if(header_owner)
    target_precompile_headers(${target} REUSE_FROM ${header_owner})
  else()
    target_precompile_headers(${target} PRIVATE <talvek/python.hpp>)
    set_property(GLOBAL PROPERTY TALVEK_PRECOMPILED_HEADER_OWNER ${target})
  endif()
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
