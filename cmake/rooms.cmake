# Each room's headers are included as "<room>/<name>.h". Rather than one
# include directory over all of src/, each room gets an include root of its
# own in the build tree, holding only a link named <room> to its source
# folder; the room's library exposes that root alone. A target then sees the
# headers of the rooms it links and of nothing else, so the build itself
# keeps each room to the rooms below it.

# The include root of `room` (a folder under src/), in `out`.
function(fdi_room_include_root out room)
  set(${out} "${PROJECT_BINARY_DIR}/include/${room}" PARENT_SCOPE)
endfunction()

# Gives `target` the headers of `room` to expose, made at configure time.
function(fdi_room_headers target room)
  fdi_room_include_root(root ${room})
  set(source "${PROJECT_SOURCE_DIR}/src/${room}")
  set(link "${root}/${room}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${source}" "${link}" RESULT failed SYMBOLIC)
  if(failed AND CMAKE_HOST_WIN32)
    # A symbolic link needs a privilege there; a junction does not.
    file(TO_NATIVE_PATH "${source}" native_source)
    file(TO_NATIVE_PATH "${link}" native_link)
    file(REMOVE_RECURSE "${link}")
    execute_process(COMMAND cmd /c mklink /J "${native_link}" "${native_source}"
                    RESULT_VARIABLE failed OUTPUT_QUIET)
  endif()
  if(failed)
    message(FATAL_ERROR "cannot link ${link} to ${source}: ${failed}")
  endif()
  target_include_directories(${target} PUBLIC "${root}")
  # A header reached through the link names itself as src/<room>/..., like
  # the room's sources do.
  target_compile_options(${target} PUBLIC "-fmacro-prefix-map=${link}/=src/${room}/")
endfunction()
