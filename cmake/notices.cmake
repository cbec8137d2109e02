# THIRD_PARTY_NOTICES.txt beside the program: the copyright and licence
# texts of the libraries built into it, as the Debian packages this build
# takes them from state them (the Windows build compiles the same sources).
#
#   velkrin_third_party_notices(<output file> <name>=<Debian package>[=<licence>] ...)
#
# With a licence named, only the file's "Files: *" paragraph and that
# licence's own paragraph are taken (Boost's file lists every source
# file: two megabytes).
function(velkrin_third_party_notices output)
  set(text "Velkrin includes the following third-party software.\n")
  # Narrow enough for the About dialog's pane.
  string(REPEAT "=" 60 rule)
  foreach(entry IN LISTS ARGN)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 package)
    set(copyright "/usr/share/doc/${package}/copyright")
    if(NOT EXISTS "${copyright}")
      message(FATAL_ERROR "the licence of ${name} is missing: ${copyright} (install ${package})")
    endif()
    file(READ "${copyright}" licence)
    list(LENGTH parts count)
    if(count GREATER 2)
      list(GET parts 2 only)
      string(FIND "${licence}" "\n\nFiles: *\n" files_at)
      string(FIND "${licence}" "\n\nLicense: ${only}\n " own_at)
      if(files_at LESS 0 OR own_at LESS 0)
        message(FATAL_ERROR "${copyright} has no \"Files: *\" or \"License: ${only}\" paragraph")
      endif()
      string(SUBSTRING "${licence}" ${files_at} -1 rest)
      string(SUBSTRING "${rest}" 2 -1 rest)
      string(FIND "${rest}" "\n\n" end)
      string(SUBSTRING "${rest}" 0 ${end} files_paragraph)
      math(EXPR own_at "${own_at} + 2")
      string(SUBSTRING "${licence}" ${own_at} -1 own)
      string(FIND "${own}" "\n\n" end)
      string(SUBSTRING "${own}" 0 ${end} own)
      set(licence "${files_paragraph}\n\n${own}\n")
    endif()
    string(APPEND text "\n${rule}\n"
                       "${name} (from the Debian package ${package})\n"
                       "${rule}\n\n"
                       "${licence}")
  endforeach()
  # Copied over only when it changed.
  file(WRITE "${output}.new" "${text}")
  configure_file("${output}.new" "${output}" COPYONLY)
endfunction()
