# Run by CPack once the files are staged, before they are packed: every
# directory of the packages gets 0755. CMake creates the parents of what it
# installs with the umask of whoever builds, so a packager with umask 077
# would otherwise ship /usr, /etc and /var at 0700. The files themselves get
# their modes from the install rules (0644, programs 0755).
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(directories "${CPACK_TEMPORARY_DIRECTORY}")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    list(APPEND directories "${entry}")
  endif()
endforeach()
file(CHMOD ${directories} DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
