# CLI11 and nlohmann-json are header-only. The MinGW build must not see the
# host's /usr/include (it would pull in glibc headers), so both get a folder
# of their own in the build tree that holds only them.
set(QM462_THIRD_PARTY ${CMAKE_BINARY_DIR}/third-party)
foreach(dir CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps.sh")
  endif()
  file(MAKE_DIRECTORY ${QM462_THIRD_PARTY})
  file(CREATE_LINK /usr/include/${dir} ${QM462_THIRD_PARTY}/${dir} SYMBOLIC)
endforeach()
add_library(qm462_third_party INTERFACE)
target_include_directories(qm462_third_party SYSTEM INTERFACE ${QM462_THIRD_PARTY})
