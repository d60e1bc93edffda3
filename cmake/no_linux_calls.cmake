# Fails when any of the given archives or objects calls a function only Linux
# has: the portable POSIX build must reach none of them, and an #ifdef that
# still selects one would otherwise go unnoticed until a build on another
# system.
#   cmake -DNM=nm -DFILES="a.a|b.o" -P no_linux_calls.cmake
cmake_minimum_required(VERSION 3.25)

set(linux_only
  accept4 close_range copy_file_range dup3 epoll_create epoll_create1 epoll_ctl epoll_pwait
  epoll_wait eventfd eventfd_read eventfd_write getauxval getrandom gettid inotify_add_watch
  inotify_init inotify_init1 landlock_add_rule landlock_create_ruleset landlock_restrict_self
  memfd_create mount mremap openat2 pidfd_getfd pidfd_open pidfd_send_signal pipe2
  posix_spawn_file_actions_addchdir_np posix_spawn_file_actions_addclosefrom_np ppoll prctl
  pthread_setname_np renameat2 sched_getaffinity __sched_cpucount sendfile setns sigabbrev_np
  sigdescr_np signalfd splice statx tee vmsplice syscall timerfd_create timerfd_settime umount2 unshare)
string(REPLACE "|" ";" FILES "${FILES}")
set(found "")
foreach(file IN LISTS FILES)
  execute_process(COMMAND "${NM}" -u --format=just-symbols "${file}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "${NM} ${file}: ${error}")
  endif()
  string(REGEX REPLACE "\n" ";" symbols "${symbols}")
  foreach(symbol IN LISTS symbols)
    # A versioned reference (name@GLIBC_2.x) names the same call.
    string(REGEX REPLACE "@.*" "" symbol "${symbol}")
    if(symbol IN_LIST linux_only)
      get_filename_component(name "${file}" NAME)
      list(APPEND found "${name}: ${symbol}")
    endif()
  endforeach()
endforeach()
if(found)
  list(REMOVE_DUPLICATES found)
  list(JOIN found "\n  " lines)
  message(FATAL_ERROR "Linux-only calls in the portable build:\n  ${lines}")
endif()
list(LENGTH FILES count)
message(STATUS "no Linux-only call in ${count} files")
