# Every file the program reads by path goes through brisel's bounded reader
# (brisel::platform::read_regular_file, or open_regular_file for a disc image read in parts): no
# stream, stdio or library open of a path of its own, which would wait on a pipe or read a device
# or a huge file whole.
cmake_minimum_required(VERSION 3.25)
# Run as: cmake -DSOURCE_DIR=<repo> -DFOLDERS=<folders> [-DEXCEPT=<file=reason...>] -P check_file_reads.cmake
# EXCEPT: files (relative to the repository) that open a fixed system file (/dev/urandom, /proc,
# /sys), each with the reason after "=".
set(opens "std::ifstream|std::fstream|std::fopen|[^_a-z:]fopen\\(|IMG_Load\\(|chd_open\\(|SDL_IOFromFile\\(|SDL_LoadFile\\(")
set(excepted "")
foreach(entry IN LISTS EXCEPT)
  string(REGEX REPLACE "=.*" "" file "${entry}")
  list(APPEND excepted "${file}")
endforeach()
set(failures "")
set(count 0)
foreach(folder IN LISTS FOLDERS)
  file(GLOB_RECURSE files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.c")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
    math(EXPR count "${count} + 1")
    if(name IN_LIST excepted)
      continue()
    endif()
    file(STRINGS "${file}" lines REGEX "${opens}")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(line MATCHES "^//")
        continue()
      endif()
      list(APPEND failures "${name}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "files opened past the bounded reader (use brisel::platform::read_regular_file):\n  ${text}")
endif()
message(STATUS "${count} files: every read by path goes through the bounded reader")
