# cw_dist(<target> <path in dist/>)
#
# Names where a built file goes in the distribution folder. The build writes
# dist-manifest.txt (one "<dist path>\t<built file>" line per entry) and
# scripts/assemble-dist.sh copies the files from it into dist/.
function(cw_dist target dist_path)
  set_property(GLOBAL APPEND PROPERTY CW_DIST_ENTRIES "${dist_path}\t$<TARGET_FILE:${target}>\n")
endfunction()

# cw_dist_file(<file> <path in dist/>): the same for a file the build makes
# or the tree holds (not a target).
function(cw_dist_file file dist_path)
  set_property(GLOBAL APPEND PROPERTY CW_DIST_ENTRIES "${dist_path}\t${file}\n")
endfunction()

# Called once at the end of the top-level list file.
function(cw_write_dist_manifest)
  get_property(entries GLOBAL PROPERTY CW_DIST_ENTRIES)
  string(REPLACE ";" "" content "${entries}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/dist-manifest.txt CONTENT "${content}")
endfunction()
