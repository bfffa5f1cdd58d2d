# dadared_embed_pages(target [EXTRA_ROOTS dir...])
#
# Embeds the page files of every plug-in into `target`. Every file below src/
# (and below each extra root) that lies in a directory named "spa" or "spa_*"
# becomes one string literal of a generated source file, with tables sorted by
# path that platform::EmbeddedDir reads. Paths are relative to the root they
# were found under ("core/webapiendexecutorplugin/spa/app.js"). Files and
# directories whose names begin with "." are left out.
#
# A link to a directory is followed, so pages that share files keep them in
# one folder outside every "spa" tree and link it into each tree that serves
# them: each plug-in serves the shared files under its own URL, and an import
# path in a page is a path in the source tree too.
#
# The file list is globbed with CONFIGURE_DEPENDS, so adding or removing a file
# re-runs the configuration; the source is generated at build time and depends
# on every listed file, so a changed file regenerates it.
set(DADARED_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/embed_generate.cmake)

function(dadared_embed_pages target)
  cmake_parse_arguments(ARG "" "" "EXTRA_ROOTS" ${ARGN})
  set(roots ${PROJECT_SOURCE_DIR}/src ${ARG_EXTRA_ROOTS})

  set(rel_paths "")
  set(abs_paths "")
  foreach(root IN LISTS roots)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS FOLLOW_SYMLINKS LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
    list(FILTER found INCLUDE REGEX "(^|/)spa(_[^/]*)?/")
    list(FILTER found EXCLUDE REGEX "(^|/)\\.")
    foreach(rel IN LISTS found)
      # Names that would break the generated source or CMake lists.
      foreach(bad "\\" "[" "]" "\n")
        string(FIND "${rel}" "${bad}" at)
        if(NOT at EQUAL -1)
          message(FATAL_ERROR "dadared_embed_pages: unsupported character in file name: ${root}/${rel}")
        endif()
      endforeach()
      if(rel IN_LIST rel_paths)
        message(FATAL_ERROR "dadared_embed_pages: ${rel} exists below two roots")
      endif()
      list(APPEND rel_paths ${rel})
      list(APPEND abs_paths ${root}/${rel})
    endforeach()
  endforeach()

  # The generator reads (relative, absolute) pairs sorted by relative path.
  set(sorted ${rel_paths})
  list(SORT sorted)
  set(list_content "set(DADARED_EMBED_ENTRIES\n")
  foreach(rel IN LISTS sorted)
    list(FIND rel_paths ${rel} index)
    list(GET abs_paths ${index} abs)
    string(APPEND list_content "  [==[${rel}]==] [==[${abs}]==]\n")
  endforeach()
  string(APPEND list_content ")\n")

  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/embedded_files_list.cmake)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_files_data.cpp)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${list_content}" @ONLY)

  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DLIST_FILE=${list_file} -DOUTPUT=${output} -P ${DADARED_EMBED_GENERATOR}
    DEPENDS ${DADARED_EMBED_GENERATOR} ${list_file} ${abs_paths}
    COMMENT "Embedding page files"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
