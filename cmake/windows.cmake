# Windows settings, for the cross build with mingw-w64 and a native one alike.

# Windows 10 is the oldest system served: the precise clock and the handle
# list for child processes need it or its close predecessors.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# `path` in Windows form: backslash separators. Built on a Unix host, the
# programs run under Wine, which shows the host's root as drive Z:.
function(fdi_windows_path out path)
  if(CMAKE_HOST_UNIX AND path MATCHES "^/")
    set(path "Z:${path}")
  endif()
  string(REPLACE "/" "\\" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# `path` in Windows form as a C string literal body: each backslash written
# twice for the compiler.
function(fdi_windows_path_literal out path)
  fdi_windows_path(path "${path}")
  string(REPLACE "\\" "\\\\" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# The literal for the executable of `target`, or for `given` when that is not
# empty. A program lands in the folder its target names
# (fdi_target_output_dir), below one per configuration with a
# multi-configuration generator.
function(fdi_windows_exe_literal out target given)
  if(given)
    fdi_windows_path_literal(literal "${given}")
  else()
    fdi_target_output_dir(dir ${target})
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    if(CMAKE_CONFIGURATION_TYPES)
      set(dir "${dir}/$<CONFIG>")
    endif()
    fdi_windows_path_literal(literal "${dir}/${name}${CMAKE_EXECUTABLE_SUFFIX}")
  endif()
  set(${out} "${literal}" PARENT_SCOPE)
endfunction()
